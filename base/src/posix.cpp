/*
 * Wraps close, write, read and flock, retrying each call that fails with EINTR.
 */
#include "base/posix.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void UniqueFd::reset(int fd) {
  // The held descriptor is closed before the new one is stored; -1 closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also fails, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readExactly(int fd, void* out, size_t len) {
  auto* at = static_cast<char*>(out);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, at + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes is an early end of file.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace base
