// POSIX calls with their EINTR loops and a descriptor owner, written once.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Owns a file descriptor; closes it when released. -1 is "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of bytes, retrying after interruptions and short writes; false on an error.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

// Reads exactly len bytes into out; false on an error or an early end of file.
[[nodiscard]] bool readExactly(int fd, void* out, size_t len);

// flock(LOCK_EX) retried after interruptions; false on an error.
[[nodiscard]] bool lockExclusive(int fd);

}  // namespace base
