#include "objects.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

size_t bench_parse_oid(const char *s, unsigned long *out, size_t max) {
  size_t n = 0;
  if (*s == '.') s++;
  while (*s) {
    char *end;
    unsigned long v = strtoul(s, &end, 10);
    if (end == s || n == max) return 0;
    out[n++] = v;
    if (*end == '.') end++;
    else if (*end) return 0;
    s = end;
  }
  return n;
}

long bench_load_objects(const char *path, const unsigned long *base, size_t base_len,
                        struct bench_object **out) {
  FILE *f = fopen(path, "r");
  if (!f) {
    perror(path);
    return -1;
  }
  size_t cap = 1024, n = 0;
  struct bench_object *objs = calloc(cap, sizeof *objs);
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    char *tab1 = strchr(line, '\t');
    char *tab2 = tab1 ? strchr(tab1 + 1, '\t') : NULL;
    if (!tab2) {
      fprintf(stderr, "%s: bad line: %s\n", path, line);
      fclose(f);
      return -1;
    }
    *tab1 = *tab2 = 0;
    if (n == cap) {
      cap *= 2;
      objs = realloc(objs, cap * sizeof *objs);
    }
    struct bench_object *o = &objs[n];
    memset(o, 0, sizeof *o);
    memcpy(o->oid, base, base_len * sizeof *base);
    size_t rel = bench_parse_oid(line, o->oid + base_len, BENCH_MAX_OID - base_len);
    if (!rel) {
      fprintf(stderr, "%s: bad OID: %s\n", path, line);
      fclose(f);
      return -1;
    }
    o->len = base_len + rel;
    o->is_text = tab1[1] == 's';
    o->is_unsigned = tab1[1] == 'u';
    if (o->is_text) {
      o->text = strdup(tab2 + 1);
      o->text_len = strlen(o->text);
    } else {
      o->integer = strtol(tab2 + 1, NULL, 10);
    }
    n++;
  }
  fclose(f);
  *out = objs;
  return (long)n;
}
