// Result codes shared by the whole library (-100xx) and those of the vcore module (-110xxx).
// Written once here; the enum and the name look-up are generated from the table.
#pragma once

#define VCORE_ERROR_TABLE(X)                                                    \
  X(VCORE_ERR_OPENSSL_OBJECT, -10001, "an OpenSSL object could not be created") \
  X(VCORE_ERR_ARG, -10002, "bad argument")                                      \
  X(VCORE_ERR_BUFFER_TOO_SMALL, -10003, "output buffer too small")              \
  X(VCORE_ERR_NOT_FOUND, -10004, "not found or not recognised")                 \
  X(VCORE_ERR_RENAME, -10008, "file could not be renamed")                      \
  X(VCORE_ERR_REMOVE, -10009, "file could not be removed")                      \
  X(VCORE_ERR_OPEN, -10010, "file could not be opened")                         \
  X(VCORE_ERR_READ, -10011, "file could not be read in full")                   \
  X(VCORE_ERR_NO_FILE, -10014, "file does not exist")                           \
  X(VCORE_ERR_NOT_FOLDER, -10015, "not a folder or cannot be entered")          \
  X(VCORE_ERR_BASE64_CHAR, -110004, "not a Base64 text")                        \
  X(VCORE_ERR_ACP_TO_UNICODE, -110005, "ANSI to UTF-16 conversion failed")      \
  X(VCORE_ERR_UNICODE_TO_ACP, -110006, "UTF-16 to ANSI conversion failed")      \
  X(VCORE_ERR_UTF8_TO_UNICODE, -110007, "UTF-8 to UTF-16 conversion failed")    \
  X(VCORE_ERR_UNICODE_TO_UTF8, -110008, "UTF-16 to UTF-8 conversion failed")    \
  X(VCORE_ERR_CURRENT_DIR, -110009, "current folder cannot be read")            \
  X(VCORE_ERR_ALG_NAME, -110010, "unknown key algorithm name")                  \
  X(VCORE_ERR_MAP_DUPLICATE, -110011, "name already holds a value")             \
  X(VCORE_ERR_TIME, -110016, "time conversion failed")                          \
  X(VCORE_ERR_REG_OPEN, -110021, "registry key cannot be opened")               \
  X(VCORE_ERR_REG_READ, -110027, "registry value cannot be read")

enum VcoreError : int {
#define VCORE_ERROR_ENUM(name, code, text) name = code,
  VCORE_ERROR_TABLE(VCORE_ERROR_ENUM)
#undef VCORE_ERROR_ENUM
};

// The meaning of a code of this table, or nullptr for any other number.
const char* vcore_error_text(int code);
