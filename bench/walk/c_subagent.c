/* The C competitor: an AgentX subagent on net-snmp's agent library that
 * serves the bench objects under one base OID from a sorted array, answering
 * GET and GETNEXT by binary search.
 *
 *   c_subagent <agentx socket> <base OID> <objects.tsv>
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <signal.h>

#include "objects.h"

static struct bench_object *objects;
static long count;
static volatile sig_atomic_t stop;

static int compare(const oid *a, size_t alen, const unsigned long *b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return alen == blen ? 0 : (alen < blen ? -1 : 1);
}

/* The first object whose OID is >= name (strictly > when after is set). */
static long lower_bound(const oid *name, size_t len, int after) {
  long lo = 0, hi = count;
  while (lo < hi) {
    long mid = lo + (hi - lo) / 2;
    int c = compare(name, len, objects[mid].oid, objects[mid].len);
    if (c > 0 || (after && c == 0)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

static void set_value(netsnmp_variable_list *var, const struct bench_object *o) {
  if (o->is_text) {
    snmp_set_var_typed_value(var, ASN_OCTET_STR, o->text, o->text_len);
  } else if (o->is_unsigned) {
    snmp_set_var_typed_integer(var, ASN_UNSIGNED, o->integer);
  } else {
    snmp_set_var_typed_integer(var, ASN_INTEGER, o->integer);
  }
}

static int handle(netsnmp_mib_handler *handler, netsnmp_handler_registration *reg,
                  netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
  (void)handler;
  (void)reg;
  for (netsnmp_request_info *r = requests; r; r = r->next) {
    if (r->processed) continue;
    netsnmp_variable_list *var = r->requestvb;
    if (reqinfo->mode == MODE_GET) {
      long i = lower_bound(var->name, var->name_length, 0);
      if (i < count && compare(var->name, var->name_length, objects[i].oid, objects[i].len) == 0) {
        set_value(var, &objects[i]);
      } else {
        netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
      }
    } else if (reqinfo->mode == MODE_GETNEXT) {
      long i = lower_bound(var->name, var->name_length, 1);
      if (i < count) {
        oid name[BENCH_MAX_OID];
        for (size_t k = 0; k < objects[i].len; k++) name[k] = objects[i].oid[k];
        snmp_set_var_objid(var, name, objects[i].len);
        set_value(var, &objects[i]);
      }
      /* Past the last object: left unanswered, the library says end of view. */
    }
  }
  return SNMP_ERR_NOERROR;
}

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: c_subagent <agentx socket> <base OID> <objects.tsv>\n");
    return 2;
  }
  unsigned long base[BENCH_MAX_OID];
  size_t base_len = bench_parse_oid(argv[2], base, BENCH_MAX_OID - 4);
  if (!base_len) {
    fprintf(stderr, "c_subagent: bad base OID %s\n", argv[2]);
    return 2;
  }
  count = bench_load_objects(argv[3], base, base_len, &objects);
  if (count < 0) return 1;

  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, argv[1]);
  init_agent("c_subagent");

  oid root[BENCH_MAX_OID];
  for (size_t k = 0; k < base_len; k++) root[k] = base[k];
  netsnmp_handler_registration *reg =
      netsnmp_create_handler_registration("c_subagent", handle, root, base_len, HANDLER_CAN_RONLY);
  if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
    fprintf(stderr, "c_subagent: registration failed\n");
    return 1;
  }
  init_snmp("c_subagent");

  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  while (!stop) agent_check_and_process(1);
  snmp_shutdown("c_subagent");
  return 0;
}
