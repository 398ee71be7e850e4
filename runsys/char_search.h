// Finding a one-byte character ('\', '/', ':' or '.') in a text. Under a double-byte
// code page the second byte of a two-byte character is never taken for one.
#pragma once

const char *find_first_char(const char *text, char wanted);
const char *find_last_char(const char *text, char wanted);
