/* Sequential GET or GETNEXT latency against one source: `count` requests
 * from one SNMP session, each timed around the library's synchronous call.
 * Request i asks for field 1 + i % 10 of row 1 + (i * 37) % rows (GETNEXT
 * starts just before that object), and the answer's OID is checked.
 * Prints "median=<us> min=<us> max=<us> p90=<us> errors=<n>".
 *
 *   latency_client <host:port> <base OID> get|getnext <count> <rows>
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "objects.h"

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: latency_client <host:port> <base OID> get|getnext <count> <rows>\n");
    return 2;
  }
  unsigned long base[BENCH_MAX_OID];
  size_t base_len = bench_parse_oid(argv[2], base, BENCH_MAX_OID - 4);
  int next = strcmp(argv[3], "getnext") == 0;
  int count = atoi(argv[4]), rows = atoi(argv[5]);
  if (!base_len || count <= 0 || rows <= 0) {
    fprintf(stderr, "latency_client: bad arguments\n");
    return 2;
  }

  init_snmp("latency_client");
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = argv[1];
  s.version = SNMP_VERSION_2c;
  s.community = (u_char *)"public";
  s.community_len = strlen("public");
  s.timeout = 5000000;
  s.retries = 0;
  void *sp = snmp_sess_open(&s);
  if (!sp) {
    fprintf(stderr, "latency_client: cannot open session\n");
    return 1;
  }

  double *us = calloc(count, sizeof *us);
  int errors = 0;
  for (int i = 0; i < count; i++) {
    oid want[BENCH_MAX_OID], ask[BENCH_MAX_OID];
    for (size_t k = 0; k < base_len; k++) want[k] = ask[k] = base[k];
    unsigned long field = 1 + i % 10, row = 1 + (unsigned long)(i * 37) % rows;
    want[base_len] = ask[base_len] = field;
    want[base_len + 1] = row;
    ask[base_len + 1] = next ? row - 1 : row;
    netsnmp_pdu *pdu = snmp_pdu_create(next ? SNMP_MSG_GETNEXT : SNMP_MSG_GET);
    snmp_add_null_var(pdu, ask, base_len + 2);
    netsnmp_pdu *resp = NULL;
    double t0 = now_us();
    int status = snmp_sess_synch_response(sp, pdu, &resp);
    us[i] = now_us() - t0;
    if (status != STAT_SUCCESS || !resp || resp->errstat != SNMP_ERR_NOERROR || !resp->variables ||
        resp->variables->type == SNMP_NOSUCHOBJECT || resp->variables->type == SNMP_NOSUCHINSTANCE ||
        resp->variables->type == SNMP_ENDOFMIBVIEW ||
        snmp_oid_compare(resp->variables->name, resp->variables->name_length, want, base_len + 2) != 0) {
      errors++;
    }
    if (resp) snmp_free_pdu(resp);
  }
  snmp_sess_close(sp);
  qsort(us, count, sizeof *us, cmp_double);
  printf("median=%.1f min=%.1f max=%.1f p90=%.1f errors=%d\n", us[count / 2], us[0], us[count - 1],
         us[count * 9 / 10], errors);
  return 0;
}
