/*
 * Host checker of the block decoder: opens each archive named on the command line and
 * drives every export the way the page does (exact-size buffers, the two-call text
 * protocol, integer decodes and zone maps), plus out-of-range arguments and short
 * buffers. Built with sanitizers, it is how the tests run the decoder over real,
 * truncated, bit-flipped and hand-made archives.
 *
 *   qz7_block_check [--quiet] FILE...
 *
 * Prints one JSON object per file: {"h": handle} when the archive does not open, else
 * the counts, column types and per row group and column the text decode result and its
 * cells (hex), the same of the JSON texts (qz7q_decode_json), the integer decode result
 * and values, and the zone map. --quiet prints
 * only the handle and the counts, for runs over many damaged files.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qz7_block.h"

static int quiet;

static void hex(const uint8_t *p, int32_t n) {
  putchar('"');
  for (int32_t i = 0; i < n; i++) printf("%02x", p[i]);
  putchar('"');
}

typedef int32_t (*text_decode)(int32_t, int32_t, int32_t, int32_t *, int32_t, uint8_t *, int32_t, int32_t *);

/* Text, as the page's decodeColumn does it (the two-call protocol), printed under the
   keys result and cells. */
static void text_cells(text_decode decode, const char *result, const char *cells_key, int32_t h, int32_t g,
                       int32_t c, int32_t rows) {
  int32_t *offsets = malloc(4 * ((size_t)rows + 1));
  int32_t *needed = malloc(4);
  uint8_t *chars = NULL;
  int32_t r = decode(h, g, c, offsets, rows + 1, NULL, 0, needed);
  if (r == QZ7Q_NEED_ROOM) {
    int32_t s = *needed;
    chars = malloc(s > 0 ? (size_t)s : 1);
    r = decode(h, g, c, offsets, rows + 1, chars, s, needed);
  }
  /* A short offsets area and a short character buffer must be refused. */
  if (rows > 0) decode(h, g, c, offsets, rows, chars, 0, needed);
  if (!quiet) {
    printf("\"%s\": %d, \"%s\": [", result, r, cells_key);
    for (int32_t i = 0; i < r; i++) {
      if (i) printf(", ");
      hex(chars ? chars + offsets[i] : (const uint8_t *)"", chars ? offsets[i + 1] - offsets[i] : 0);
    }
    printf("]");
  }
  free(chars);
  free(offsets);
  free(needed);
}

static void column(int32_t h, int32_t g, int32_t c, int32_t rows) {
  if (!quiet) printf("{");
  text_cells(qz7q_decode_text, "text", "cells", h, g, c, rows);
  if (!quiet) printf(", ");
  text_cells(qz7q_decode_json, "json", "json_cells", h, g, c, rows);

  int64_t *values = malloc(8 * (rows > 0 ? (size_t)rows : 1));
  int32_t k = qz7q_decode_int(h, g, c, values, rows);
  if (!quiet) {
    printf(", \"int\": %d, \"ints\": [", k);
    for (int32_t i = 0; i < k; i++) printf(i ? ", %" PRId64 : "%" PRId64, values[i]);
    printf("]");
  }
  free(values);

  int64_t *zone = malloc(16);
  int z = qz7q_zonemap_int(h, g, c, zone, zone + 1);
  if (!quiet) {
    if (z) printf(", \"zone\": [%" PRId64 ", %" PRId64 "]}", zone[0], zone[1]);
    else printf(", \"zone\": null}");
  }
  free(zone);
}

static void check(const char *path) {
  int32_t h = qz7q_open(path);
  printf("{\"h\": %d", h);
  if (h <= 0) {
    printf("}\n");
    return;
  }
  int32_t ncols = qz7q_ncols(h), nrg = qz7q_nrowgroups(h);
  printf(", \"ncols\": %d, \"nrg\": %d, \"total\": %d, \"verbatim_rows\": %d", ncols, nrg, qz7q_total_rows(h),
         qz7q_verbatim_rows(h));
  if (quiet) {
    printf("}\n");
  }
  if (!quiet) {
    printf(", \"types\": [");
    for (int32_t c = 0; c < ncols; c++) printf(c ? ", %d" : "%d", qz7q_coltype(h, c));
    printf("], \"groups\": [");
  }
  for (int32_t g = 0; g < nrg; g++) {
    int32_t rows = qz7q_rows_in_group(h, g);
    if (!quiet) printf("%s{\"rows\": %d, \"cols\": [", g ? ", " : "", rows);
    for (int32_t c = 0; c < ncols; c++) {
      if (!quiet && c) printf(", ");
      column(h, g, c, rows > 0 ? rows : 0);
    }
    if (!quiet) printf("]}");
  }
  /* Arguments out of range give negative results or 0, never a crash. */
  int64_t m[2];
  int32_t off[2], need;
  uint8_t ch[1];
  if (qz7q_coltype(h, ncols) >= 0 || qz7q_coltype(h, -1) >= 0 || qz7q_rows_in_group(h, nrg) >= 0 ||
      qz7q_decode_text(h, nrg, 0, off, 2, ch, 1, &need) >= 0 ||
      qz7q_decode_text(h, 0, ncols, off, 2, ch, 1, &need) >= 0 ||
      qz7q_decode_int(h, -1, 0, m, 2) >= 0 || qz7q_zonemap_int(h, 0, -1, m, m + 1) != 0 ||
      qz7q_ncols(h + 1000) >= 0 || qz7q_ncols(0) >= 0) {
    fprintf(stderr, "an out-of-range argument was accepted\n");
    exit(3);
  }
  if (!quiet) printf("]}\n");
}

int main(int argc, char **argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--quiet") == 0) {
    quiet = 1;
    first = 2;
  }
  for (int i = first; i < argc; i++) check(argv[i]);
  return 0;
}
