// Registry readers: string values and subkey names, handed back in the ANSI code page.
// viewFlag set: the 32-bit registry view (KEY_WOW64_32KEY); clear: the 64-bit view.
#pragma once

#include "platform/registry.h"
#include "morv/vcore_array.h"

// The raw value: opens keyPath under root with KEY_READ in the view (the root itself for a
// missing or empty path), and returns the value's size in bytes when out is missing, else
// reads it into out (zero-filled over outSize first) and returns the bytes read. A missing
// or empty valueName reads the default value. -110021 the key cannot be opened; -110027
// the value cannot be read (diagnostic naming "RegQueryValueEx"); -10003 outSize below the
// size. The key opened is closed on every path.
int vcore_wreg_queryValue(HKEY root, int viewFlag, const WCHAR* keyPath, const WCHAR* valueName,
                          unsigned char* out, int outSize);

// A string value in the ANSI code page: copied without terminator into out (zero-filled
// over outSize + 1 bytes, so the caller's buffer has outSize + 1 bytes); returns its length
// in bytes, or length + 1 when out is missing. keyPath and valueName are ANSI texts;
// missing or empty ones read the root key and the default value. An empty value gives 0.
// -10003 the converted value needs more than outSize bytes (out then stays zeroed);
// -110021 / -110027 as vcore_wreg_queryValue; a conversion's own code when it fails.
int vcore_wreg_getValue(HKEY root, int viewFlag, const char* keyPath, const char* valueName, char* out,
                        int outSize);
// The server's form: 32-bit view, a 256-byte out, at most 255 bytes.
inline int vcore_wreg_getValue(HKEY root, const char* keyPath, const char* valueName, char* out) {
  return vcore_wreg_getValue(root, 1, keyPath, valueName, out, 255);
}

// Appends the names of keyPath's subkeys (ANSI, enumeration order) to *list, created as
// an owning array (vcore_free) when null; returns their number. -10002 list missing;
// -110021 the key cannot be opened.
int vcore_wreg_getKeys(HKEY root, int viewFlag, const char* keyPath, vcore_array** list);
// The server's form: under HKEY_LOCAL_MACHINE in the 32-bit view.
inline int vcore_wreg_getKeys(const char* keyPath, vcore_array** list) {
  return vcore_wreg_getKeys(HKEY_LOCAL_MACHINE, 1, keyPath, list);
}
