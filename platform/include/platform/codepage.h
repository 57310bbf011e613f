// Code-page conversions as Windows performs them with flags 0 (and MultiByteToWideChar with
// MB_ERR_INVALID_CHARS), for the two code pages the library uses: CP_ACP (the ANSI code
// page) and CP_UTF8.
//
// The ANSI code page is the character set of the process locale as the environment names
// it (LC_ALL, then LC_CTYPE, then LANG, resolved as setlocale(LC_CTYPE, "") would), read
// once on first use without changing the process's own locale. A GBK or GB2312 locale
// gives code page 936; every other locale, the plain C locale included, gives UTF-8
// (65001), as a Linux desktop does.
//
// Both calls return the units written (or, with an output size of 0, the units needed)
// and 0 on failure with the last error set:
//   ERROR_INVALID_PARAMETER   source missing, source length 0 or below -1, output
//                             missing with a non-zero size, a negative output size,
//                             default-character arguments with CP_UTF8;
//   ERROR_INSUFFICIENT_BUFFER the output is too small (nothing is written);
//   ERROR_ARITHMETIC_OVERFLOW the result would not fit an int;
//   ERROR_NO_UNICODE_TRANSLATION MultiByteToWideChar with MB_ERR_INVALID_CHARS over input
//                             the code page cannot decode (nothing is written);
//   ERROR_CALL_NOT_IMPLEMENTED other flags, a code page other than CP_ACP and
//                             CP_UTF8, default-character arguments with CP_ACP.
// A source length of -1 means the source is zero-terminated and the terminator is
// converted too. Input that the code page cannot express is replaced, never refused:
// with U+FFFD towards UTF-16 (one per undecodable byte or ill-formed UTF-8 sequence), with
// U+FFFD in UTF-8 or "?" in the ANSI code page towards bytes (one per UTF-16 unit).
#pragma once

#include "platform/win32.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte,
                        LPWSTR wide, int cchWide);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide,
                        LPSTR multiByte, int cbMultiByte, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);

// The ANSI code page's number: 65001 or 936.
UINT GetACP();
