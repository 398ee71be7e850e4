// Memory from the process heap. Every allocation of the program goes through here.
#pragma once

#include <stddef.h>

void *heap_alloc(size_t bytes);
void *heap_alloc_zeroed(size_t bytes);
void heap_free(void *block);
