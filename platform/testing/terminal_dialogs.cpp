#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/posix.h"
#include "dialog_console_host.h"
#include "platform_testing/dialogs.h"

namespace platform_testing {

namespace {

constexpr auto kLongestWait = std::chrono::seconds(10);

}  // namespace

TerminalDialogs::TerminalDialogs() {
  if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) return;
  previous_ = platform::setDialogHost(platform::makeConsoleHostOn(
      base::UniqueFd(::fcntl(terminal_, F_DUPFD_CLOEXEC, 0)), base::UniqueFd(::fcntl(terminal_, F_DUPFD_CLOEXEC, 0))));
}

TerminalDialogs::~TerminalDialogs() {
  if (master_ >= 0) (void)platform::setDialogHost(std::move(previous_));
  if (terminal_ >= 0) ::close(terminal_);
  if (master_ >= 0) ::close(master_);
}

bool TerminalDialogs::type(const std::string& keys) { return master_ >= 0 && base::writeAll(master_, keys); }

// The terminal passes typed keys on to its reading side a moment after they were written;
// they count as typed ahead once it holds them all.
bool TerminalDialogs::typeAhead(const std::string& keys) {
  if (!type(keys)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  for (int held = 0; ::ioctl(terminal_, FIONREAD, &held) == 0;) {
    if (held >= static_cast<int>(keys.size())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return false;
}

bool TerminalDialogs::waitFor(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  for (;;) {
    if (const size_t at = shown_.find(text, found_); at != std::string::npos) {
      found_ = at + text.size();
      return true;
    }
    if (master_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char bytes[512];
    const ssize_t got = ::read(master_, bytes, sizeof bytes);
    if (got <= 0) return false;
    shown_.append(bytes, static_cast<size_t>(got));
  }
}

}  // namespace platform_testing
