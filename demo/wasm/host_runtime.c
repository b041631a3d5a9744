/*
 * The host side of the decoder for the checker: memory from the C library (so the
 * sanitizers see every allocation) and the in-memory files read from disk.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qz7_block.h"

void *qz7_block_alloc(size_t size) { return malloc(size ? size : 1); }
void *qz7_block_calloc(size_t count, size_t size) { return calloc(count ? count : 1, size ? size : 1); }
void qz7_block_free(void *ptr) { free(ptr); }

static FILE *open_named(const char *path, int32_t path_len) {
  char *name = malloc((size_t)path_len + 1);
  if (!name) return NULL;
  memcpy(name, path, (size_t)path_len);
  name[path_len] = 0;
  FILE *f = fopen(name, "rb");
  free(name);
  return f;
}

int32_t qz7_fs_size(const char *path, int32_t path_len) {
  FILE *f = open_named(path, path_len);
  if (!f) return -1;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  fclose(f);
  return size < 0 || size > INT32_MAX ? -1 : (int32_t)size;
}

int32_t qz7_fs_read(const char *path, int32_t path_len, uint8_t *dst, int32_t n) {
  FILE *f = open_named(path, path_len);
  if (!f) return -1;
  size_t got = fread(dst, 1, (size_t)n, f);
  fclose(f);
  return got == (size_t)n ? n : -1;
}
