#include "lead_bytes.h"

#include <windows.h>

static bool lead_byte_table[256];
static bool double_byte;

static void mark(unsigned first, unsigned last) {
  for (unsigned byte = first; byte <= last && byte < 256; byte++)
    lead_byte_table[byte] = true;
  double_byte = true;
}

// The five double-byte code pages get fixed ranges, the ones runsys has always split by,
// so that its splitting and search never depend on the system's tables; other code pages
// ask GetCPInfo once. (runvia asks IsDBCSLeadByte byte by byte, as it always has: each
// program keeps its own callers' rule.)
void set_up_lead_bytes(unsigned code_page) {
  for (bool &flag : lead_byte_table)
    flag = false;
  double_byte = false;
  switch (code_page) {
  case 932:
    mark(0x81, 0x9F);
    mark(0xE0, 0xFC);
    return;
  case 936:
  case 949:
  case 950:
    mark(0x81, 0xFE);
    return;
  case 1361:
    mark(0x81, 0xD3);
    mark(0xD8, 0xDE);
    mark(0xE0, 0xF9);
    return;
  }
  CPINFO info;
  if (!GetCPInfo(code_page, &info) || info.MaxCharSize < 2)
    return;
  double_byte = true;
  // Pairs of first and last byte, ended by a pair of zeros or the end of the field.
  for (int i = 0; i + 1 < MAX_LEADBYTES && (info.LeadByte[i] | info.LeadByte[i + 1]) != 0; i += 2)
    mark(info.LeadByte[i], info.LeadByte[i + 1]);
}

bool is_lead_byte(unsigned char byte) { return lead_byte_table[byte]; }

bool code_page_is_double_byte() { return double_byte; }
