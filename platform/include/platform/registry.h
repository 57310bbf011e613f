// Registry stand-in: the hives HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are registry-export
// text files under the platform data folder ("registry/<HIVE>.reg"). Readers take the file
// as it stands; writers re-read it under an exclusive file lock, change it and replace it
// atomically (temporary file, then rename), so several processes may write at once.
//
// Names compare without regard to case and subkeys enumerate in case-insensitive name
// order. Values of type REG_SZ, REG_DWORD and REG_BINARY. As on 64-bit Windows, the 32-bit
// view of HKLM\SOFTWARE is HKLM\SOFTWARE\WOW6432Node (except the shared key
// SOFTWARE\Microsoft\SystemCertificates); HKCU\SOFTWARE is the same in both views. A call
// without KEY_WOW64_64KEY uses the 32-bit view, since the original program is 32-bit.
//
// Results are Win32 error codes (ERROR_SUCCESS on success); a failing call also sets the
// thread's last error to its result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

// The merged class view: keys under HKCU\SOFTWARE\Classes win when reading, everything
// else (writes, deletes) goes to HKLM\SOFTWARE\Classes, which both views share.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_KEY_DELETED = 1018;

// subKey null or empty: a new handle to hKey's own key. Missing key: ERROR_FILE_NOT_FOUND.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result);
// Creates every missing key of the path; disposition (optional) tells which happened.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM samDesired, const void* securityAttributes, PHKEY result,
                        LPDWORD disposition);
// valueName null or empty: the default value. data null: only *cbData (size in bytes) and
// *type. *cbData below the size: ERROR_MORE_DATA with the size in *cbData.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cbData);
// Subkey names in case-insensitive order. *cchName counts units with the terminator on
// entry and without it on success; a name that does not fit: ERROR_MORE_DATA. Past the
// last: ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD cchClass, FILETIME* lastWriteTime);
// REG_SZ, REG_DWORD and REG_BINARY; other types: ERROR_CALL_NOT_IMPLEMENTED.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName);
// A key that still has subkeys is refused with ERROR_ACCESS_DENIED, as on Windows.
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM samDesired, DWORD reserved);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey);
// Deletes subKey with everything below it. A null or empty subKey (clearing the key
// itself) is not supported: ERROR_CALL_NOT_IMPLEMENTED.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey);
// Closing a predefined root is a no-op; an unknown or closed handle: ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY hKey);

namespace platform::registry {
// Handles opened and not yet closed in this process (tests check that callers close keys).
size_t openHandleCount();
}  // namespace platform::registry
