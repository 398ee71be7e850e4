/*
 * Thin wrappers over the process heap; zeroed blocks come back filled with zero bytes.
 */
#include "heap.h"

#include <windows.h>

void *heap_alloc(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void *heap_alloc_zeroed(size_t bytes) {
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void heap_free(void *block) { HeapFree(GetProcessHeap(), 0, block); }
