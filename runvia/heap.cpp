/*
 * Uses the process heap with no flags, so new memory is not zeroed; a null block makes heap_grow
 * allocate afresh.
 */
#include "heap.h"

#include <windows.h>

void *heap_alloc(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void *heap_grow(void *block, size_t bytes) {
  if (block == nullptr)
    return heap_alloc(bytes);
  return HeapReAlloc(GetProcessHeap(), 0, block, bytes);
}

void heap_free(void *block) { HeapFree(GetProcessHeap(), 0, block); }
