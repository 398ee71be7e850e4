// Memory from the process heap. Every allocation of the program goes through here.
#pragma once

#include <stddef.h>

void *heap_alloc(size_t bytes);
// Grows (or first allocates, when block is null) a block, keeping its contents.
void *heap_grow(void *block, size_t bytes);
void heap_free(void *block);
