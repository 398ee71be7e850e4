/*
 * Checks what the test child reported about its start against a case's expectations. parse_records
 * turns the report's "child" sections into ChildRecords. check_children then walks the block's
 * lines: each "child" line moves on to the next record, and each "expect" line after it goes to
 * check_one. check_one compares one field. Paths compare without regard to letter case, and also
 * in their short form. Environment entries compare as whole strings, and handle-table slots are
 * decoded from the table's raw bytes.
 */
#include "child_record.h"

#include "describe.h"
#include "scratch.h"

// Holds one child's fields as the report gave them; the byte fields hold decoded hex.
struct ChildRecord {
  Bytes cmdline, module, cwd, environment, table;
  bool table_null;
  long long reserved_count;
  unsigned long long handles[3]; // stdin, stdout, stderr
  long long types[3];            // GetFileType, -1 for none
};

static const char *const stream_names[3] = {"stdin", "stdout", "stderr"};

// Cuts the report into records; returns their count, the records on the heap.
static int parse_records(char *report, ChildRecord **records) {
  int count = 0;
  *records = nullptr;
  ChildRecord *record = nullptr;
  char *at = report;
  // Lines before the first "child" line are passed over, and so are keys that are not known.
  while (char *line = case_line(&at)) {
    char *key = case_word(&line);
    if (key == nullptr)
      continue;
    if (text_equal(key, "child")) {
      *records = (ChildRecord *)heap_grow(*records, (count + 1) * sizeof(ChildRecord));
      record = &(*records)[count++];
      continue;
    }
    if (record == nullptr)
      continue;
    char *value = case_word(&line);
    // A key with no value reads as "-", which means empty bytes.
    if (value == nullptr)
      value = (char *)"-";
    if (text_equal(key, "cmdline"))
      case_bytes(value, &record->cmdline);
    else if (text_equal(key, "module"))
      case_bytes(value, &record->module);
    else if (text_equal(key, "cwd"))
      case_bytes(value, &record->cwd);
    else if (text_equal(key, "env"))
      case_bytes(value, &record->environment);
    else if (text_equal(key, "reserved")) {
      // The line reads "reserved COUNT TABLE". A missing or "-" table marks it null, and no table
      // bytes are kept.
      parse_number(value, &record->reserved_count);
      char *table = case_word(&line);
      record->table_null = table == nullptr || text_equal(table, "-");
      if (!record->table_null)
        case_bytes(table, &record->table);
    } else
      for (int i = 0; i < 3; i++)
        if (text_equal(key, stream_names[i])) {
          long long number = 0;
          parse_number(value, &number);
          record->handles[i] = (unsigned long long)number;
          // The line reads "stdin HANDLE TYPE". When the type is missing or "-", -1 stands in.
          char *type = case_word(&line);
          record->types[i] = -1;
          if (type != nullptr && !text_equal(type, "-"))
            parse_number(type, &record->types[i]);
        }
  }
  return count;
}

// File names compare without regard to letter case: the system may spell a folder otherwise.
static bool same_name(const Bytes *a, const Bytes *b) {
  // Names of different lengths can never match, because the comparison is byte for byte after
  // folding A to Z.
  if (a->size != b->size)
    return false;
  for (size_t i = 0; i < a->size; i++)
    if (ascii_lower(a->data[i]) != ascii_lower(b->data[i]))
      return false;
  return true;
}

// A file's short name where it has one, so that a long and a short spelling of one path
// compare equal (the system may report either, whichever the self-test gave).
static void short_form(const Bytes *path, Bytes *out) {
  char short_name[MAX_PATH];
  // path->data is passed as a C string. A result of 0 (failure), or of MAX_PATH and above (buffer
  // too small), keeps the path as given.
  DWORD length = GetShortPathNameA(path->data, short_name, MAX_PATH);
  if (length > 0 && length < MAX_PATH)
    bytes_add(out, short_name, length);
  else
    bytes_add(out, path->data, path->size);
}

static bool same_file(const Bytes *a, const Bytes *b) {
  Bytes short_a = {}, short_b = {};
  short_form(a, &short_a);
  short_form(b, &short_b);
  // Two paths count as one file when they are equal as written or equal once both are shortened.
  return same_name(a, b) || same_name(&short_a, &short_b);
}

static bool has_entry(const Bytes *environment, const Bytes *entry) {
  // The environment is a run of NUL-terminated entries. For "A=1\0B=2\0", the entry "B=2" is found
  // at offset 4; a mere prefix such as "B=" never matches.
  for (size_t at = 0; at < environment->size;) {
    size_t length = text_length(environment->data + at);
    Bytes one = {environment->data + at, length, length};
    if (bytes_equal(&one, entry))
      return true;
    at += length + 1;
  }
  return false;
}

// The table's handle in slot i, whatever its width; false when the table has none there.
static bool table_handle(const ChildRecord *record, long long slot, unsigned long long *handle) {
  const unsigned char *table = (const unsigned char *)record->table.data;
  if (record->table.size < 4)
    return false;
  // The count is read as a signed 32-bit little-endian number, so counts of 2^31 and above turn
  // negative and are refused.
  long long slots =
      (long long)(int)(table[0] | table[1] << 8 | table[2] << 16 | (unsigned)table[3] << 24);
  // The layout is a count, one flag byte per slot, then one handle per slot. The handle width
  // comes from the bytes that remain: with 3 slots and 19 bytes, rest is 12, width is 4, and slot
  // 1 starts at offset 4+3+4=11.
  if (slots <= 0 || slot >= slots || (long long)record->table.size < 4 + slots)
    return false;
  long long rest = (long long)record->table.size - 4 - slots;
  if (rest % slots != 0)
    return false;
  long long width = rest / slots;
  const unsigned char *at = table + 4 + slots + slot * width;
  *handle = 0;
  // Handles are stored little-endian, so the loop builds the value from the last byte back.
  for (long long k = width - 1; k >= 0; k--)
    *handle = *handle << 8 | at[k];
  return true;
}

// Writes a line such as "child 2 reserved-size: expected 0, came 16".
static void add_number_problem(Bytes *problems, int child, const char *what,
                               unsigned long long expected, unsigned long long came) {
  bytes_text(problems, "child ");
  bytes_decimal(problems, child);
  bytes_text(problems, " ");
  bytes_text(problems, what);
  bytes_text(problems, ": expected ");
  bytes_decimal(problems, expected);
  bytes_text(problems, ", came ");
  bytes_decimal(problems, came);
  bytes_text(problems, "\r\n");
}

// One "expect" line against one record.
static void check_one(const Pc *pc, const char *case_folder, int child, const ChildRecord *record,
                      char *expectation, Bytes *problems) {
  // An expectation reads "WHAT FIRST [SECOND [THIRD]]". Only table-flags, table-std and
  // table-handle use more than one word.
  char *what = case_word(&expectation);
  char *first = case_word(&expectation);
  char *second = case_word(&expectation);
  if (what == nullptr || first == nullptr) {
    bytes_text(problems, "damaged case: an expectation without a value\r\n");
    return;
  }
  Bytes label = {};
  bytes_text(&label, "child ");
  bytes_decimal(&label, child);
  bytes_text(&label, " ");
  bytes_text(&label, what);
  Bytes raw = {}, expected = {};
  long long number = 0;
  if (text_equal(what, "cmdline") || text_equal(what, "module") || text_equal(what, "cwd") ||
      text_equal(what, "env")) {
    case_bytes(first, &raw);
    // The expected value passes through expand_paths with the case folder before it is compared.
    expand_paths(pc, case_folder, &raw, &expected);
    bool ok;
    const Bytes *came = text_equal(what, "cmdline")  ? &record->cmdline
                        : text_equal(what, "module") ? &record->module
                                                     : &record->cwd;
    if (text_equal(what, "env")) {
      ok = has_entry(&record->environment, &expected);
      came = &record->environment;
    } else
      ok = text_equal(what, "cmdline") ? bytes_equal(&expected, came) : same_file(&expected, came);
    if (!ok)
      describe_mismatch(problems, label.data, &expected, came);
  } else if (text_equal(what, "reserved-size") && parse_number(first, &number)) {
    if (number != record->reserved_count)
      add_number_problem(problems, child, what, number, record->reserved_count);
  } else if (text_equal(what, "reserved-null") && parse_number(first, &number)) {
    // A nonzero FIRST means the table is expected to be null. A mismatch reports 1 or 0 for what
    // came.
    if ((number != 0) != record->table_null)
      add_number_problem(problems, child, what, number, record->table_null);
  } else if (text_equal(what, "table-flags") && parse_number(first, &number) && second) {
    case_bytes(second, &expected);
    Bytes came = {};
    // Only as many of the table's leading bytes as the expectation covers are compared. For count
    // 3 with the flags "000102", that is 7 bytes: 03 00 00 00 00 01 02.
    size_t wanted_size = 4 + expected.size;
    bytes_add(&came, record->table.data,
              record->table.size < wanted_size ? record->table.size : wanted_size);
    Bytes wanted = {};
    unsigned char count[4] = {(unsigned char)number, (unsigned char)(number >> 8),
                              (unsigned char)(number >> 16), (unsigned char)(number >> 24)};
    bytes_add(&wanted, count, 4);
    bytes_add(&wanted, expected.data, expected.size);
    if (!bytes_equal(&wanted, &came))
      describe_mismatch(problems, "table count and flags", &wanted, &came);
  } else if (text_equal(what, "table-std")) {
    // There is one optional flag per standard stream. A nonzero flag says that the table's slot i
    // holds the handle that the child reported for that stream, and a missing flag skips that
    // slot.
    char *flags[3] = {first, second, case_word(&expectation)};
    for (int i = 0; i < 3; i++) {
      unsigned long long handle = 0;
      bool same = table_handle(record, i, &handle) && handle == record->handles[i];
      long long wanted = 0;
      if (flags[i] != nullptr && parse_number(flags[i], &wanted) && (wanted != 0) != same)
        add_number_problem(problems, child, "table slot is its standard handle", wanted, same);
    }
  } else if (text_equal(what, "table-handle") && parse_number(first, &number) && second) {
    Bytes hex = {};
    // SECOND is written as bare hex digits; "0x" is put in front before parse_number reads it.
    bytes_text(&hex, "0x");
    bytes_text(&hex, second);
    long long wanted = 0;
    unsigned long long handle = 0;
    parse_number(hex.data, &wanted);
    if (!table_handle(record, number, &handle) || handle != (unsigned long long)wanted)
      add_number_problem(problems, child, "table handle", (unsigned long long)wanted, handle);
  } else {
    // The remaining known names are "stdin-type", "stdout-type" and "stderr-type"; any other name
    // is reported as a damaged case.
    for (int i = 0; i < 3; i++) {
      Bytes name = {};
      bytes_text(&name, stream_names[i]);
      bytes_text(&name, "-type");
      if (text_equal(what, name.data) && parse_number(first, &number)) {
        if (number != record->types[i])
          add_number_problem(problems, child, what, number, record->types[i]);
        return;
      }
    }
    bytes_text(problems, "damaged case: no such expectation: ");
    bytes_text(problems, what);
    bytes_text(problems, "\r\n");
  }
}

void check_children(const Pc *pc, const char *case_folder, const CaseBlock *block, char *report,
                    Bytes *problems) {
  const char *expected_text = case_value(block, "children");
  long long expected_count = 0;
  // A block without a "children" line checks nothing about children.
  if (expected_text == nullptr || !parse_number(expected_text, &expected_count))
    return;
  ChildRecord *records = nullptr;
  int count = report == nullptr ? 0 : parse_records(report, &records);
  // When the counts differ, only that one problem is added, since the records cannot be paired
  // with the expectations.
  if (count != expected_count) {
    bytes_text(problems, "children started: expected ");
    bytes_decimal(problems, expected_count);
    bytes_text(problems, ", came ");
    bytes_decimal(problems, count);
    bytes_text(problems, "\r\n");
    return;
  }
  // "expect" lines before the block's first "child" line are passed over. Children are numbered
  // from 1 in the problems.
  int child = -1;
  for (int i = 0; i < block->count; i++) {
    if (text_equal(block->lines[i].key, "child"))
      child++;
    else if (text_equal(block->lines[i].key, "expect") && child >= 0 && child < count)
      check_one(pc, case_folder, child + 1, &records[child], block->lines[i].value, problems);
  }
}
