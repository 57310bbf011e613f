// Files, folders and paths, and module loading. Paths are texts in the ANSI code page;
// both "/" and "\" count as separators where a function splits a path. These functions
// report through their result codes only.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "morv/vcore_array.h"

inline bool vcore_path_isSeparator(char c) { return c == '/' || c == '\\'; }

// 1 when path names a file that opens for reading (a folder is not a file), else 0.
int vcore_file_exists(const char* path);

// The whole file in a new zero-terminated block (size + 1 bytes, release with vcore_free)
// in *out; returns the size. -10002 path or out missing; -1 the file's status cannot be
// read; 0 for an empty file or a folder (nothing allocated, *out untouched); -10010 it
// cannot be opened at once (a FIFO, a device, a file under another process's lease) or is
// no regular file; -10011 it could not be read in full or is too large for an int
// (*out becomes null).
int vcore_file_load(const char* path, unsigned char** out);

// The size in bytes from the file's status; -1 when that cannot be read.
int64_t vcore_file_size(const char* path);

// Makes source take destination's name. -10002 either missing or empty; -10014 source is
// not a file; -10009 an existing destination cannot be deleted; -10008 the rename fails.
int vcore_file_replace(const char* destination, const char* source);

// 1 when path names a folder, else 0. One trailing separator is dropped (not from "/");
// at most 255 characters are used (254 after a dropped separator).
int vcore_dir_exists(const char* path);

// The last component (after the last "/" or "\", one trailing separator ignored first), or
// the whole path. Copied into out without a terminator (callers pass zeroed buffers);
// returns its length, or only the length when out is missing. -10002 path missing or
// empty; -10003 outSize below the length.
int vcore_path_fileName(const char* path, char* out, int outSize);
// The part before the last separator (one trailing separator ignored first); length 0 when
// there is none or the only one is the first character. Results as vcore_path_fileName.
int vcore_path_dirName(const char* path, char* out, int outSize);

// Appends "folder/name" for every entry of the folder, "." and ".." included, in byte
// order of the names (each text at most 254 characters) to *list, created when null.
// Returns the number of entries. -10002 folder or list missing; -10015 not a folder or it
// cannot be read. The process's current folder is not touched.
int vcore_dir_list(const char* folder, vcore_strarray** list);
// The same, keeping only regular files; the listing's result when that is 0 or negative.
int vcore_dir_listFiles(const char* folder, vcore_strarray** list);

// Loads a module by its ANSI path; null when the path is missing or empty or the load
// fails (the loader's reason goes to the diagnostics).
HMODULE vcore_loadLibrary(const char* path);
