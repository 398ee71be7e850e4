#include "case_file.h"

static void add_line(CaseBlock *block, char *key, char *value) {
  HANDLE heap = GetProcessHeap();
  size_t size = (block->count + 1) * sizeof(CaseLine);
  CaseLine *grown = block->lines == nullptr ? (CaseLine *)HeapAlloc(heap, 0, size)
                                            : (CaseLine *)HeapReAlloc(heap, 0, block->lines, size);
  if (grown == nullptr)
    ExitProcess(0xDEAD);
  block->lines = grown;
  block->lines[block->count].key = key;
  block->lines[block->count].value = value;
  block->count++;
}

bool case_file_parse(char *text, CaseBlock **blocks, int *block_count) {
  *blocks = nullptr;
  *block_count = 0;
  CaseBlock *open = nullptr;
  char *at = text;
  while (*at != '\0') {
    char *line = at;
    while (*at != '\0' && *at != '\n')
      at++;
    if (*at == '\n')
      *at++ = '\0';
    size_t length = text_length(line);
    if (length > 0 && line[length - 1] == '\r')
      line[--length] = '\0';
    if (length == 0)
      continue;
    char *value = line;
    while (*value != '\0' && *value != ' ')
      value++;
    if (*value == ' ')
      *value++ = '\0';
    if (text_equal(line, "case")) {
      if (open != nullptr)
        return false;
      HANDLE heap = GetProcessHeap();
      size_t size = (*block_count + 1) * sizeof(CaseBlock);
      CaseBlock *grown = *blocks == nullptr
                             ? (CaseBlock *)HeapAlloc(heap, HEAP_ZERO_MEMORY, size)
                             : (CaseBlock *)HeapReAlloc(heap, HEAP_ZERO_MEMORY, *blocks, size);
      if (grown == nullptr)
        ExitProcess(0xDEAD);
      *blocks = grown;
      open = &grown[(*block_count)++];
      add_line(open, line, value);
    } else if (open == nullptr) {
      return false;
    } else if (text_equal(line, "end")) {
      open = nullptr;
    } else {
      add_line(open, line, value);
    }
  }
  return open == nullptr;
}

const char *case_value(const CaseBlock *block, const char *key) {
  for (int i = 0; i < block->count; i++)
    if (text_equal(block->lines[i].key, key))
      return block->lines[i].value;
  return nullptr;
}

char *case_word(char **at) {
  while (**at == ' ')
    (*at)++;
  if (**at == '\0')
    return nullptr;
  char *word = *at;
  while (**at != '\0' && **at != ' ')
    (*at)++;
  if (**at == ' ')
    *(*at)++ = '\0';
  return word;
}

bool case_bytes(const char *hex, Bytes *out) {
  if (text_equal(hex, "-")) {
    bytes_add(out, "", 0);
    return true;
  }
  return hex_decode(hex, text_length(hex), out);
}
