/* A module that leaves a mark when anything loads it: its constructor creates the file that
   VELMO_MARKER_FILE names. Tests plant it where a program must not load it. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark(void) {
  const char* path = getenv("VELMO_MARKER_FILE");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
