// The library's diagnostics channel: every rejected argument and failure becomes one text
// "(<source> <line>)<message>" handed to a process-wide callback. Without a callback,
// diagnostics are dropped and nothing is allocated.
#pragma once

#include <cstdarg>

using vcore_log_callback = void (*)(const char* text);

// Installs the diagnostics callback; null removes it.
void vcore_log_setCallback(vcore_log_callback callback);
vcore_log_callback vcore_log_getCallback();

// "(%s %d)" + the formatted message, cut to 8190 characters in all. Text arguments (%s,
// %c) enter the message escaped as every outside value in a log line is (a line end as \n,
// other control characters as \r, \t or \xHH, a backslash doubled), so callers pass
// values as they are; the format's own characters, line ends included, stay as written.
void vcore_log_printf(const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "(%s %d) %d, %s": source, line, the calling thread's last error and the failed call's
// name, cut to 2046 characters.
void vcore_log_win32Error(const char* callName, const char* sourceFile, int line);

// The whole formatted text in a new block (release with vcore_free); never null, never cut.
char* vcore_str_vformat(const char* format, va_list args);
char* vcore_str_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Diagnostics from library code name their own source file and line.
#define VCORE_LOG(...) vcore_log_printf(__FILE_NAME__, __LINE__, __VA_ARGS__)
#define VCORE_LOG_WIN32(callName) vcore_log_win32Error(callName, __FILE_NAME__, __LINE__)
