#include "transport/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <openssl/err.h>

#include "methods/server_errors.h"
#include "morv/vcore_diag.h"

namespace {

constexpr size_t kReadSlice = 64 << 10;
constexpr size_t kTlsReadPiece = 16384;
// One write call at most; a slow peer is then waited for between slices.
constexpr size_t kWriteSlice = 1 << 20;

// A string's reserve may double past what was asked; a fresh one takes exactly capacity.
void growTo(std::string& buffer, size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(buffer);
  buffer.swap(grown);
}

// Appends what arrived, the buffer growing with what has arrived to at most four times that
// (never past room): fewer steps than doubling leave fewer spent copies behind during a
// large request, and no room is zeroed that a short read then gives back.
void appendGrowing(std::string& buffer, const char* bytes, size_t got, size_t room) {
  const size_t start = buffer.size();
  if (buffer.capacity() - start < got) growTo(buffer, start + std::min(std::max(3 * start, got), room));
  buffer.append(bytes, got);
}

}  // namespace

int readTlsPass(SSL* ssl, size_t room, const std::function<void(const char*, size_t)>& append) {
  size_t total = 0;
  char piece[kTlsReadPiece];
  do {
    ERR_clear_error();
    const int rc = SSL_read(ssl, piece, static_cast<int>(std::min(sizeof piece, room - total)));
    if (rc > 0) {
      append(piece, static_cast<size_t>(rc));
      total += static_cast<size_t>(rc);
      continue;
    }
    const int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ) return total > 0 ? static_cast<int>(total) : PTQ_ERR_REQ_READ;
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(err), text, sizeof text);
    vcore_log_printf("ptqctl", 1154, "SSL_read failed %d (%s)", err, text);
    ERR_clear_error();
    return -1;
  } while (total < room && SSL_pending(ssl) > 0);
  return static_cast<int>(total);
}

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
  if (room == 0) return IoResult::Failed;
  if (ssl_) return readTls(buffer, room);
  // Bytes land in one slice of the event loop's thread and only what arrived is appended.
  thread_local std::array<char, kReadSlice> slice;
  size_t got = 0;
  const IoResult result = receive(slice.data(), std::min(room, kReadSlice), got);
  if (got > 0) appendGrowing(buffer, slice.data(), got, room);
  return result;
}

// Bytes that came before the peer closed stay in the buffer: the request may be whole.
IoResult Transport::readTls(std::string& buffer, size_t room) {
  const size_t start = buffer.size();
  const int got = readTlsPass(ssl_.get(), room, [&](const char* bytes, size_t length) {
    appendGrowing(buffer, bytes, length, room - (buffer.size() - start));
  });
  if (got > 0) return IoResult::Progress;
  if (got == 0) return IoResult::Closed;
  if (got != PTQ_ERR_REQ_READ) return IoResult::Failed;
  waitEvents_ = POLLIN;
  return IoResult::Wait;
}

IoResult Transport::receive(char* to, size_t want, size_t& got) {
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
