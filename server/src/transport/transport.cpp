#include "transport/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <openssl/err.h>

namespace {

constexpr size_t kReadSlice = 64 << 10;
// One write call at most; a slow peer is then waited for between slices.
constexpr size_t kWriteSlice = 1 << 20;

// A string's reserve may double past what was asked; a fresh one takes exactly capacity.
void growTo(std::string& buffer, size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(buffer);
  buffer.swap(grown);
}

}  // namespace

Transport::Transport(base::UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {
  if (ssl_) SSL_set_fd(ssl_.get(), fd_.get());
}

IoResult Transport::sslWait(int rc) {
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ: waitEvents_ = POLLIN; return IoResult::Wait;
    case SSL_ERROR_WANT_WRITE: waitEvents_ = POLLOUT; return IoResult::Wait;
    case SSL_ERROR_ZERO_RETURN: return IoResult::Closed;
    default: ERR_clear_error(); return IoResult::Failed;
  }
}

IoResult Transport::handshake() {
  if (!ssl_) return IoResult::Progress;
  ERR_clear_error();
  const int rc = SSL_accept(ssl_.get());
  return rc > 0 ? IoResult::Progress : sslWait(rc);
}

IoResult Transport::read(std::string& buffer, size_t room) {
  const size_t want = room < kReadSlice ? room : kReadSlice;
  if (want == 0) return IoResult::Failed;
  // Bytes land in one slice of the event loop's thread and only what arrived is appended:
  // growing the buffer first would zero room that a short read then gives back, a whole
  // slice per read. The buffer grows with what has arrived, to at most four times that:
  // fewer steps than doubling leave fewer spent copies behind during a large request.
  thread_local std::array<char, kReadSlice> slice;
  size_t got = 0;
  const IoResult result = receive(slice.data(), want, got);
  if (got == 0) return result;
  const size_t start = buffer.size();
  if (buffer.capacity() - start < got) growTo(buffer, start + std::min(std::max(3 * start, got), room));
  buffer.append(slice.data(), got);
  return result;
}

IoResult Transport::receive(char* to, size_t want, size_t& got) {
  if (ssl_) {
    ERR_clear_error();
    const int rc = SSL_read(ssl_.get(), to, static_cast<int>(want));
    if (rc <= 0) return sslWait(rc);
    got = static_cast<size_t>(rc);
    return IoResult::Progress;
  }
  ssize_t rc;
  do {
    rc = recv(fd_.get(), to, want, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) {
    got = static_cast<size_t>(rc);
    return IoResult::Progress;
  }
  if (rc == 0) return IoResult::Closed;
  waitEvents_ = POLLIN;
  return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::Wait : IoResult::Failed;
}

IoResult Transport::write(std::string_view bytes, size_t& sent) {
  const size_t left = bytes.size() - sent;
  const size_t slice = left < kWriteSlice ? left : kWriteSlice;
  if (slice == 0) return IoResult::Progress;
  if (ssl_) {
    ERR_clear_error();
    const int rc = SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(slice));
    if (rc <= 0) return sslWait(rc);
    sent += static_cast<size_t>(rc);
    return IoResult::Progress;
  }
  ssize_t rc;
  do {
    rc = send(fd_.get(), bytes.data() + sent, slice, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc > 0) {
    sent += static_cast<size_t>(rc);
    return IoResult::Progress;
  }
  waitEvents_ = POLLOUT;
  return rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::Wait : IoResult::Failed;
}

IoResult Transport::writeAll(std::string_view bytes, size_t& sent) {
  while (sent < bytes.size())
    if (const IoResult r = write(bytes, sent); r != IoResult::Progress) return r;
  return IoResult::Progress;
}

void Transport::shutdown() {
  if (!ssl_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}
