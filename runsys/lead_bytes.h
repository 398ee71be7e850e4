// Which bytes of the ANSI code page begin a two-byte character.
#pragma once

// Sets the table up for code_page; runs once at start-up, before any text is scanned.
void set_up_lead_bytes(unsigned code_page);
bool is_lead_byte(unsigned char byte);
// True when the code page has two-byte characters at all.
bool code_page_is_double_byte();
