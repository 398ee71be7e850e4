// The scratch folder: the only place the self-test writes, made beside it and removed again.
#pragma once

#include "pc.h"

// The bytes of a case with its placeholders put in: 01 the case's own folder, 02 the PC's
// system folder, 03 its Windows folder.
void expand_paths(const Pc *pc, const char *case_folder, const Bytes *raw, Bytes *out);

// Makes the folders of path that are missing, up to and including the last one when
// include_last, else up to its parent.
void make_folders(const char *path, bool include_last);

// Writes length bytes to a new file at path; false when it cannot.
bool write_new_file(const char *path, const void *bytes, size_t length);

// Removes the folder and everything in it; false when something stayed.
bool remove_tree(const char *path);
