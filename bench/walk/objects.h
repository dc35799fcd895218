/* The bench objects (gen_data.py's objects.tsv) under one base OID, sorted,
 * for the C subagent and the latency client. */
#ifndef BENCH_WALK_OBJECTS_H
#define BENCH_WALK_OBJECTS_H

#include <stddef.h>

#define BENCH_MAX_OID 32

struct bench_object {
  unsigned long oid[BENCH_MAX_OID];
  size_t len;
  int is_text;
  int is_unsigned; /* Unsigned32 (Gauge32 on the wire) */
  long integer;
  char *text;
  size_t text_len;
};

/* Parses a dotted OID ("1.3.6" or ".1.3.6"); returns its length or 0. */
size_t bench_parse_oid(const char *s, unsigned long *out, size_t max);

/* Reads objects.tsv, each OID prefixed with the base, in file order (which
 * is OID order). Returns the number of objects, or -1 with a message. */
long bench_load_objects(const char *path, const unsigned long *base, size_t base_len,
                        struct bench_object **out);

#endif
