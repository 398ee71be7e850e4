/*
 * Gives each case its real folder paths by expanding placeholder bytes. It lays out folders and
 * files, and removes a scratch tree depth first: contents before the folder that holds them.
 */
#include "scratch.h"

void expand_paths(const Pc *pc, const char *case_folder, const Bytes *raw, Bytes *out) {
  bytes_add(out, "", 0);
  for (size_t i = 0; i < raw->size; i++) {
    char byte = raw->data[i];
    if (byte == '\x01')
      bytes_text(out, case_folder);
    else if (byte == '\x02')
      bytes_text(out, pc->system_folder);
    else if (byte == '\x03')
      bytes_text(out, pc->windows_folder);
    else
      bytes_add(out, &byte, 1);
  }
}

void make_folders(const char *path, bool include_last) {
  Bytes part = {};
  bytes_text(&part, path);
  // Each backslash after the drive ends a folder that may need making; so does the end.
  for (size_t i = 3; i <= part.size; i++) {
    if (i < part.size && part.data[i] != '\\')
      continue;
    if (i == part.size && !include_last)
      break;
    char kept = part.data[i];
    part.data[i] = '\0';
    // Its failure is ignored, since a folder that already exists is the usual case.
    CreateDirectoryA(part.data, nullptr);
    part.data[i] = kept;
  }
  HeapFree(GetProcessHeap(), 0, part.data);
}

bool write_new_file(const char *path, const void *bytes, size_t length) {
  HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  write_all(file, bytes, length);
  CloseHandle(file);
  return true;
}

bool remove_tree(const char *path) {
  Bytes pattern = {};
  bytes_text(&pattern, path);
  bytes_text(&pattern, "\\*");
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.data, &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const char *name = found.cFileName;
      // Skipping these keeps the recursion from climbing to the parent or looping on itself.
      if (text_equal(name, ".") || text_equal(name, ".."))
        continue;
      Bytes inner = {};
      bytes_text(&inner, path);
      bytes_text(&inner, "\\");
      bytes_text(&inner, name);
      // A copied program may be read-only; links are not followed, only removed.
      SetFileAttributesA(inner.data, FILE_ATTRIBUTE_NORMAL);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        remove_tree(inner.data);
      else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        RemoveDirectoryA(inner.data);
      else
        DeleteFileA(inner.data);
      HeapFree(GetProcessHeap(), 0, inner.data);
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  HeapFree(GetProcessHeap(), 0, pattern.data);
  // The folder goes last, once emptied; anything left inside makes RemoveDirectoryA fail, which is
  // the false returned.
  return RemoveDirectoryA(path) != 0;
}
