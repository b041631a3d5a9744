/*
 * The little runtime the wasm build needs in place of a C library: an allocator on
 * linear memory (exported as malloc/free for the loader) and the memory functions
 * the compiler may call.
 *
 * Allocator: requests up to 1 MiB take power-of-two size classes with one free list
 * each; larger ones take whole 64 KiB pages and are reused by a later request of at
 * least half their size. Fresh memory comes from the top of the heap, which grows the
 * linear memory as needed; a request that cannot be met gives NULL. Single-threaded,
 * like the page that drives it.
 */
#include <stddef.h>
#include <stdint.h>

#include "qz7_block.h"

extern unsigned char __heap_base;

enum { HEADER = 16, MIN_SHIFT = 4, SMALL_SHIFT = 20, PAGE = 65536 };

typedef struct chunk {
  size_t capacity;      /* usable bytes after the header */
  struct chunk *next;   /* free-list link while free */
} chunk;

static uintptr_t heap_top;
static chunk *small_free[SMALL_SHIFT + 1];
static chunk *large_free;

static chunk *chunk_of(void *p) { return (chunk *)((unsigned char *)p - HEADER); }
static void *payload_of(chunk *c) { return (unsigned char *)c + HEADER; }

/* Takes bytes (a multiple of 16) from the top of the heap, growing memory. */
static chunk *carve(size_t bytes) {
  if (!heap_top) heap_top = ((uintptr_t)&__heap_base + 15) & ~(uintptr_t)15;
  uint64_t end = (uint64_t)heap_top + bytes;
  uint64_t memory = (uint64_t)__builtin_wasm_memory_size(0) * PAGE;
  if (end > memory) {
    uint64_t pages = (end - memory + PAGE - 1) / PAGE;
    if (end > ((uint64_t)1 << 32) || __builtin_wasm_memory_grow(0, (size_t)pages) == (size_t)-1)
      return NULL;
  }
  chunk *c = (chunk *)heap_top;
  heap_top = (uintptr_t)end;
  return c;
}

void *qz7_block_alloc(size_t size) {
  if (size == 0) size = 1;
  if (size <= ((size_t)1 << SMALL_SHIFT)) {
    unsigned shift = MIN_SHIFT;
    while (((size_t)1 << shift) < size) shift++;
    chunk *c = small_free[shift];
    if (c) {
      small_free[shift] = c->next;
    } else {
      c = carve(HEADER + ((size_t)1 << shift));
      if (!c) return NULL;
      c->capacity = (size_t)1 << shift;
    }
    return payload_of(c);
  }
  if (size > SIZE_MAX - HEADER - PAGE) return NULL;
  size_t bytes = (size + HEADER + PAGE - 1) / PAGE * PAGE;
  /* Smallest free large chunk that fits and wastes at most half. */
  chunk **best = NULL;
  for (chunk **at = &large_free; *at; at = &(*at)->next) {
    size_t cap = (*at)->capacity;
    if (cap >= size && cap / 2 <= size && (!best || cap < (*best)->capacity)) best = at;
  }
  if (best) {
    chunk *c = *best;
    *best = c->next;
    return payload_of(c);
  }
  chunk *c = carve(bytes);
  if (!c) return NULL;
  c->capacity = bytes - HEADER;
  return payload_of(c);
}

void *qz7_block_calloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return NULL;
  void *p = qz7_block_alloc(count * size);
  if (p) __builtin_memset(p, 0, count * size);
  return p;
}

void qz7_block_free(void *p) {
  if (!p) return;
  chunk *c = chunk_of(p);
  if (c->capacity <= ((size_t)1 << SMALL_SHIFT)) {
    unsigned shift = MIN_SHIFT;
    while (((size_t)1 << shift) < c->capacity) shift++;
    c->next = small_free[shift];
    small_free[shift] = c;
  } else {
    c->next = large_free;
    large_free = c;
  }
}

/* The loader's _malloc and _free. */
QZ7_EXPORT(malloc) void *malloc(size_t size) { return qz7_block_alloc(size); }
QZ7_EXPORT(free) void free(void *p) { qz7_block_free(p); }

/* Built with bulk memory, so the builtins below become memory.copy / memory.fill. */
void *memcpy(void *d, const void *s, size_t n) { return __builtin_memcpy(d, s, n); }
void *memmove(void *d, const void *s, size_t n) { return __builtin_memmove(d, s, n); }
void *memset(void *p, int v, size_t n) { return __builtin_memset(p, v, n); }
int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = a, *y = b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
