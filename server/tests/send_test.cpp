// Plain-HTTP sending: a response larger than the socket's send buffer, taken slowly by the
// peer, arrives whole and once. An earlier sender sent the whole response again from its
// start after a short send, so the peer saw the first bytes twice.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "base/posix.h"
#include "morv/vnet_errors.h"
#include "morv/vnet_sock.h"
#include "morv/vnet_sockserver.h"

namespace {

// Every 4 bytes hold their own offset, so a repeated or skipped stretch never matches.
std::string numberedBytes(size_t len) {
  std::string out(len, '\0');
  for (size_t i = 0; i + 4 <= len; i += 4) {
    const uint32_t v = static_cast<uint32_t>(i);
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

TEST(PlainSend, LargerThanTheSendBufferArrivesWholeAndOnce) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  base::UniqueFd writer(fds[0]);
  base::UniqueFd reader(fds[1]);
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  ASSERT_EQ(0, vnet_sock_setNonBlocking(writer.get()));

  const std::string data = numberedBytes(256 << 10);
  std::string received;
  std::thread slowPeer([&] {
    // Mostly eager (the buffer drains while one call is still sending, so the call itself
    // must continue), now and then slow (the call ends short and the caller continues).
    char buf[1024];
    int reads = 0;
    for (ssize_t n; (n = recv(reader.get(), buf, sizeof buf, 0)) > 0;) {
      received.append(buf, static_cast<size_t>(n));
      if (++reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The listener's loop: continue from the first unsent byte, wait when the socket is full.
  size_t sent = 0;
  int partial = 0;
  int blocked = 0;
  while (sent < data.size()) {
    const int left = static_cast<int>(data.size() - sent);
    const int rc = vnet_sockserver_sendAll(writer.get(), data.data() + sent, left);
    if (rc > 0) {
      ASSERT_LE(rc, left);
      if (rc < left) ++partial;
      sent += static_cast<size_t>(rc);
      continue;
    }
    ASSERT_EQ(VNET_ERR_WOULD_BLOCK, rc);
    ++blocked;
    pollfd p{writer.get(), POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
  }
  shutdown(writer.get(), SHUT_WR);
  slowPeer.join();
  // The short sends really happened, or the test proved nothing.
  EXPECT_GT(partial + blocked, 0);
  EXPECT_GT(partial, 0);
  EXPECT_EQ(data.size(), received.size());
  EXPECT_TRUE(data == received);
}

void ignoreSignal(int) {}

// A blocking send that a signal interrupts after part of the data went out returns that
// part; the call itself must go on from the first unsent byte (and past EINTR).
TEST(PlainSend, InterruptedSendsContinueInsideTheCall) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  base::UniqueFd writer(fds[0]);
  base::UniqueFd reader(fds[1]);
  const int small = 4096;
  ASSERT_EQ(0, setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

  const std::string data = numberedBytes(128 << 10);
  std::string received;
  std::atomic<bool> done{false};
  std::atomic<int> signals{0};
  std::thread slowPeer([&] {
    char buf[1024];
    for (ssize_t n; (n = recv(reader.get(), buf, sizeof buf, 0)) > 0;) {
      received.append(buf, static_cast<size_t>(n));
      // At least one signal per 4 KiB taken, however slowly a loaded machine runs the
      // interrupter: the send cannot finish before it was interrupted many times.
      while (!done.load() && signals.load() < static_cast<int>(received.size() / 4096))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  const pthread_t sender = pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(sender, SIGUSR1);
      ++signals;
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  const int rc = vnet_sockserver_sendAll(writer.get(), data.data(), static_cast<int>(data.size()));
  done.store(true);
  interrupter.join();
  shutdown(writer.get(), SHUT_WR);
  slowPeer.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(signals.load(), 20);
  EXPECT_EQ(static_cast<int>(data.size()), rc);
  EXPECT_EQ(data.size(), received.size());
  EXPECT_TRUE(data == received);
}

TEST(PlainSend, ClosedPeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  base::UniqueFd writer(fds[0]);
  close(fds[1]);
  const std::string data(1000, 'x');
  EXPECT_EQ(VNET_ERR_SEND, vnet_sockserver_sendAll(writer.get(), data.data(), static_cast<int>(data.size())));
}

}  // namespace
