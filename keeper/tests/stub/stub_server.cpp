// A stand-in for the local signing server in the keeper's tests. Each start appends
// "<pid> <uid> <image name> <held|refused>" to the file "starts" in its own folder; the
// start that gets the per-user lock there also writes "holder" and then waits to be
// killed, every other one ends at once, as the real server does on its single-instance lock.
// With a file "start-fails" in the folder the start that gets the lock ends at once with
// status 1, as the real server does when it cannot listen.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void appendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

int main() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  const std::string path(self, static_cast<size_t>(n));
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string uid = std::to_string(getuid());

  const int lock = open((folder + "/lock." + uid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  const bool held = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
  appendLine(folder + "/starts",
             std::to_string(getpid()) + " " + uid + " " + name + (held ? " held\n" : " refused\n"));
  if (!held) return 0;
  if (access((folder + "/start-fails").c_str(), F_OK) == 0) return 1;
  appendLine(folder + "/holder", name + "\n");
  for (;;) pause();
}
