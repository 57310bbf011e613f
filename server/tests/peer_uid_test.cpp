// The owner of a loopback peer as the kernel's socket diagnostics tell it, for IPv4 and IPv6,
// with the connecting end made by a child process running as another uid.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/posix.h"
#include "transport/peer_uid.h"

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

struct Loopback {
  const char* why;
  int family;
};

sockaddr_storage loopbackAddress(int family) {
  sockaddr_storage out{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
  }
  return out;
}

socklen_t lengthOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// The address a dual-stack client uses for an IPv4 listener: ::ffff:127.0.0.1 and its port.
sockaddr_storage mappedAddressOf(const sockaddr_storage& listening) {
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(listening);
  sockaddr_storage out{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(v6.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
  return out;
}

// A client as uid (a child process): over a socket of the listener's family, or over an
// IPv6 socket with the mapped address of an IPv4 listener; holding its end until hold
// closes, or sending a request and closing before the server accepts (the child has then
// ended when this returns), or sending a request and ending only its sending side (the
// server has then read to that end when this returns).
struct Client {
  const char* why;
  uid_t uid;
  bool dualStack = false;
  bool closesBeforeAccept = false;
  bool named = true;  // the look-up names an owner
  bool endsSendingBeforeAccept = false;
};

// The peer's and the server's own address of a connection the server accepted.
bool endsOf(int conn, sockaddr_storage& peer, sockaddr_storage& local) {
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  return getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
         getsockname(conn, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
}

// Returns the server's end of the connection.
base::UniqueFd acceptFrom(int listener, const Client& plan, pid_t& child, base::UniqueFd& hold) {
  sockaddr_storage where{};
  socklen_t length = sizeof where;
  EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length));
  if (plan.dualStack) {
    where = mappedAddressOf(where);
    length = sizeof(sockaddr_in6);
  }
  int pipeFds[2];
  EXPECT_EQ(0, pipe(pipeFds));
  child = fork();
  if (child == 0) {
    close(pipeFds[1]);
    if (setgroups(0, nullptr) != 0 || setgid(plan.uid) != 0 || setuid(plan.uid) != 0) _exit(2);
    const int fd = socket(where.ss_family, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) _exit(3);
    if (plan.closesBeforeAccept) {
      static constexpr char kRequest[] = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
      if (send(fd, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1)) _exit(4);
      close(fd);
      _exit(0);
    }
    if (plan.endsSendingBeforeAccept) {
      static constexpr char kRequest[] = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
      if (send(fd, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1)) _exit(4);
      shutdown(fd, SHUT_WR);
    }
    char byte;
    (void)!read(pipeFds[0], &byte, 1);
    _exit(0);
  }
  close(pipeFds[0]);
  hold.reset(pipeFds[1]);
  if (plan.closesBeforeAccept) {
    int status = 0;
    EXPECT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    child = -1;
  }
  base::UniqueFd conn(accept(listener, nullptr, nullptr));
  if (plan.endsSendingBeforeAccept) {
    char buf[256];
    while (recv(conn.get(), buf, sizeof buf, 0) > 0) {
    }
  }
  return conn;
}

// The owner of each connection, through a look-up of its own and through one look-up kept
// across all the connections (as the listener keeps it), with a query that finds no socket
// before each: a kept socket must answer every query with that query's own reply.
TEST(PeerUid, OwnerOfTheConnectingSocket) {
  const Loopback families[] = {{"IPv4 loopback", AF_INET}, {"IPv6 loopback", AF_INET6}};
  PeerUidLookup kept;
  for (const auto& f : families) {
    SCOPED_TRACE(f.why);
    base::UniqueFd listener(socket(f.family, SOCK_STREAM, 0));
    const sockaddr_storage any = loopbackAddress(f.family);
    ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), lengthOf(f.family)));
    ASSERT_EQ(0, listen(listener.get(), 4));
    for (const uid_t uid : {geteuid(), kOtherUid}) {
      SCOPED_TRACE(uid);
      pid_t child = -1;
      base::UniqueFd hold;
      base::UniqueFd conn = acceptFrom(listener.get(), Client{"", uid}, child, hold);
      ASSERT_TRUE(conn.valid());
      sockaddr_storage peer{}, local{};
      ASSERT_TRUE(endsOf(conn.get(), peer, local));
      uid_t found = 12345;
      EXPECT_TRUE(PeerUidLookup().lookUp(peer, local, found));
      EXPECT_EQ(uid, found);
      EXPECT_EQ(uid == geteuid(), PeerUidLookup().isOwnUser(peer, local));
      sockaddr_storage nowhere = peer;
      reinterpret_cast<sockaddr_in&>(nowhere).sin_port = htons(1);  // the same offset in both families
      uid_t none = 12345;
      EXPECT_FALSE(kept.lookUp(nowhere, local, none));
      uid_t viaKept = 12345;
      EXPECT_TRUE(kept.lookUp(peer, local, viaKept));
      EXPECT_EQ(uid, viaKept);
      EXPECT_EQ(uid == geteuid(), kept.isOwnUser(peer, local));
      // The server's own end is not the peer: the same addresses the other way round name it.
      uid_t reversed = 12345;
      if (PeerUidLookup().lookUp(local, peer, reversed)) EXPECT_EQ(geteuid(), reversed);
      hold.reset();
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
  }
}

// Java and other dual-stack runtimes reach 127.0.0.1 over an IPv6 socket; the user's own
// such client was refused. A client that sent and closed before the accept left an entry
// the kernel reports as uid 0, which a server running as root took for its own user.
TEST(PeerUid, OnlyALiveConnectionNamesItsOwner) {
  const Client cases[] = {
      {"dual-stack client of the own user", geteuid(), true, false, true},
      {"dual-stack client of another uid", kOtherUid, true, false, true},
      {"another uid's client gone before the accept", kOtherUid, false, true, false},
      {"own client gone before the accept: nobody left to answer", geteuid(), false, true, false},
      // An HTTP client may end its sending side once the request is out; it was refused.
      {"own client that ended its sending side", geteuid(), false, false, true, true},
      {"another uid's client that ended its sending side", kOtherUid, false, false, true, true},
  };
  base::UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_storage loopback = loopbackAddress(AF_INET);
  ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<const sockaddr*>(&loopback), lengthOf(AF_INET)));
  ASSERT_EQ(0, listen(listener.get(), 4));
  PeerUidLookup kept;
  for (const Client& c : cases) {
    SCOPED_TRACE(c.why);
    pid_t child = -1;
    base::UniqueFd hold;
    base::UniqueFd conn = acceptFrom(listener.get(), c, child, hold);
    ASSERT_TRUE(conn.valid());
    sockaddr_storage peer{}, local{};
    ASSERT_TRUE(endsOf(conn.get(), peer, local));
    uid_t found = 12345;
    EXPECT_EQ(c.named, kept.lookUp(peer, local, found));
    if (c.named) EXPECT_EQ(c.uid, found);
    EXPECT_EQ(c.named && c.uid == geteuid(), kept.isOwnUser(peer, local));
    hold.reset();
    if (child > 0) {
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
  }
}

TEST(PeerUid, NoSuchSocketIsNoAnswer) {
  sockaddr_storage peer = loopbackAddress(AF_INET), local = loopbackAddress(AF_INET);
  reinterpret_cast<sockaddr_in&>(peer).sin_port = htons(1);
  reinterpret_cast<sockaddr_in&>(local).sin_port = htons(2);
  uid_t uid = 12345;
  EXPECT_FALSE(PeerUidLookup().lookUp(peer, local, uid));
  EXPECT_EQ(12345u, uid);
  // Mixed families never name one socket.
  EXPECT_FALSE(PeerUidLookup().lookUp(peer, loopbackAddress(AF_INET6), uid));
  // A peer that cannot be looked up is not served.
  EXPECT_FALSE(PeerUidLookup().isOwnUser(peer, local));
}

}  // namespace
