// The signing log: the one log of the process, into which the core, both front ends and
// (through the diagnostics callback) the security library write. It is switched on by the
// registry value "SignLogPath" under HKEY_CURRENT_USER\SOFTWARE\VELMO_II\Log, which is the
// beginning of the file's path ("velmo_local_sign_server_hxpr" and "_server.txt" or
// "_plugin.txt" are appended directly), or by an explicit path.
#pragma once

// The "SignLogPath" value (32-bit view) into out (zeroed, outSize + 1 bytes); its length,
// or -1038 when it cannot be read.
int ptq_acx_getSignLogPath(char* out, int outSize);

// Opens the signing log. A non-empty path names the whole file; without one the file is
// "SignLogPath" + "velmo_local_sign_server_hxpr" + ("_server.txt" when serverName is set,
// "_plugin.txt" otherwise), and without that value the current log stays as it is. The
// whole path is cut to 255 characters. maxKiB <= 0 means 102400. 0, or -3009 when no log
// could be made (the log is then closed).
int ptq_acx_setLog(const char* path, int maxKiB, int serverName = 1);
// 1 when a log at path would write its lines: the file, its lock file and its rotated copy
// are each absent or a regular file of the process's effective user; else 0.
int ptq_acx_logPlaceIsOwn(const char* path);
// Switches the log off (the callback stays; its lines are dropped); 0.
// Both may run while other threads write: a line already begun ends in the file it chose,
// which is closed once no writer holds it.
int ptq_acx_unsetLog();
// True while lines go to a file: a caller skips building a costly line when they would not.
bool ptq_acx_logIsOpen();

// One line at level 1 (error) or 3 (information), formatted as printf does; nothing when
// there is no log.
void ptq_acx_logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ptq_acx_logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The library's diagnostics callback: the text as one level-1 line.
void ptq_acx_logCallback(const char* text);

// Releases the log and removes the callback and the default log (program end and tests).
void ptq_acx_log_reset();
