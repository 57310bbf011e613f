// Log files: whole lines appended with a header "[pid] [LEVEL] [YYYY/MM/DD_hh:mm:ss] ",
// size rotation (path -> path1 ... pathN) or one dated file per day, month or year with
// old files purged. Files are created with mode 0600: they hold signed data.
//
// A text that holds line breaks stays one entry: each line after its first begins with a
// tab (VCORE_LOG_CONTINUATION_MARK), so only the header begins a line with "[" and no text
// can stand in the file as a line of its own. Reading an entry back is taking its header's
// line and every following line that begins with the tab, less the tab.
//
// Each line is gathered in memory and appended with one write() on a descriptor opened
// with O_APPEND, so lines of other processes writing the same file never split it. Within
// a process, the object's lock is held from beginLine to endLine; it is re-entrant, so a
// diagnostic raised inside the log's own steps can come back through the callback into
// the same log and write its line in between. Between processes, the size test and the
// rotation run under an exclusive flock on "<path>.lock" beside the log, so that while
// rotations stay below keep every line lands whole in the log or one of its copies.
//
// The log's folder may be one every account can write. The log writes, locks, moves and
// deletes only regular files that belong to the process's effective user and have no
// other link, judged on the descriptor it opened: a line whose file is anything else
// (another account's file, a symbolic or hard link, a FIFO) is dropped, and a rotation whose lock file or copies are anything else
// does not run (the lines go on into the log as it is).
#pragma once

#include <cstdint>

namespace vcore {
struct LogState;
}

struct vcore_logfile {
  char path[256];  // at most 255 characters
  int keep;        // rotated copies kept (size mode) or days, months, years kept (dated)
  char unit;       // 0 size rotation; 'D', 'M', 'Y' one file per day, month, year
  int maxKiB;      // size limit for size rotation; <= 0 switches the size test off
  int level;       // kept with the object; lines are not filtered by it
  vcore::LogState* state;  // the lock and the lines being written
};

struct vcore_log {
  vcore_logfile* file;  // null: the handle writes nothing
};

constexpr int VCORE_LOG_ERR = 1;
constexpr int VCORE_LOG_WAR = 2;
constexpr int VCORE_LOG_INF = 3;
constexpr int VCORE_LOG_DEFAULT_MAX_KIB = 102400;
constexpr char VCORE_LOG_CONTINUATION_MARK = '\t';

// 1 when name is a log file name a page may choose and rotation may move: 1 to 64
// letters, digits, "_" or "-", then ".log" or ".txt"; else 0. Anything else in the log
// folder (".bashrc", a user's document) is never written, moved or replaced.
int vcore_log_isPlainFileName(const char* name);

// "UNK", "ERR", "WAR", "INF", "DEB", "DEM" for 0 to 5, else "UNKNOWN".
const char* vcore_log_levelName(int level);
// 1 for the levels lines are written at (1 to 3), else 0.
int vcore_log_isLevelValid(int level);

// Null for a missing or empty path (nothing allocated). maxKiB 0 means 102400. A keep of 0
// or less becomes 365 for 'D', 12 for 'M', 1 for 'Y'; for other units a negative keep
// becomes 0 (a rotation then keeps no copy). No file is touched. The defaults are the
// server's fixed settings.
vcore_logfile* vcore_logfile_new(const char* path, int maxKiB, int keep = 1, char unit = 0, int level = 1);
// Closes what is open and releases the object; 0 (null is ignored).
int vcore_logfile_free(vcore_logfile* logfile);
vcore_log* vcore_log_new(const char* path, int maxKiB, int keep = 1, char unit = 0, int level = 1);
// Releases the file and the handle; -10002 for null. The default log stops being this one.
int vcore_log_free(vcore_log* handle);

// The default log is borrowed from its owner (the signing core); null leaves it as it is.
int vcore_log_setDefault(vcore_log* handle);
vcore_log* vcore_log_getDefault();

// One whole line: len > 0 writes exactly len bytes of text, else up to its terminator; a
// line break inside the text is followed by the continuation mark.
// -10002 for a missing object or text or a level outside 1 to 3; a line whose file cannot
// be opened is dropped and still gives 0.
int vcore_logfile_writeLine(vcore_logfile* logfile, int level, const char* text, int len = 0);
// Chooses the file (rotating or purging first), opens it and starts the line with its
// header; takes the lock until vcore_logfile_endLine. 0, or -10002 as above.
int vcore_logfile_beginLine(vcore_logfile* logfile, int level);
// Adds the text (len bytes when len > 0, line breaks followed by the continuation mark) and
// "\n" to the open line; -10002 when the object, the text or an open line is missing.
int vcore_logfile_writeText(vcore_logfile* logfile, const char* text, int len);
// Appends the line, closes the file and releases the lock; -10002 for a missing object or
// a thread that holds no line.
int vcore_logfile_endLine(vcore_logfile* logfile);

// Size rotation: path+keep ... path+1 each replaced by the next newer one, the path
// itself moving to path+"1"; the path is begun anew only when that move succeeded. Names
// longer than 254 characters are not attempted, nor a path whose file name is not a plain
// log file name (vcore_log_isPlainFileName), nor anything while the path or one of the
// copies is not the process's own regular file or a free name. 0; -10002 missing object
// or empty path.
int vcore_logfile_rotate(vcore_logfile* logfile);
// The dated file name for now (back 0) or for the cut-off keep units ago (back 1):
// <folder>/<prefix><file name>, prefix "Ddd_Mmm_yyyy_", "Mmm_yyyy_" or "yyyy_". A path
// without a folder gets no folder. Returns the length; -10002 missing object, empty path
// or out; -10003 out too small for the name and its terminator.
int vcore_logfile_datedName(vcore_logfile* logfile, int back, char* out, int outSize);
// The date in a dated file name against the cut-off: 1 newer, 0 same, -1 older; -10004
// when the name is not exactly a dated name of this log (or the mode is not dated);
// -10002 missing arguments.
int vcore_logfile_compareDated(vcore_logfile* logfile, const char* filePath);
// Deletes the log's dated files older than the cut-off (the process's own regular files
// only); 0, or the folder listing's result when that is 0 or negative.
int vcore_logfile_purge(vcore_logfile* logfile);

// 1 when the size-rotated log at path can take lines and rotate: the log, its lock file and
// its copies path+"1" ... path+keep are each absent or a regular file of the process's
// effective user with no other link; else 0 (also for a missing or empty path).
int vcore_log_filesAreOwn(const char* path, int keep);

// The dated modes' purge runs once every 101 dated lines of the process; for tests.
void vcore_log_resetPurgeCounter();
