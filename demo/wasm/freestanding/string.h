/* The memory functions of <string.h> for the freestanding wasm build (wasm_runtime.c). */
#ifndef QZ7_FREESTANDING_STRING_H
#define QZ7_FREESTANDING_STRING_H
#include <stddef.h>
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *p, int value, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#endif
