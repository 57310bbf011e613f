#include "transport/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byte_reader.h"
#include "base/posix.h"

namespace {

using End = PeerUidLookup::End;

// The kernel answers a single-socket query at once; this only bounds a kernel that does not.
constexpr int kReplyWaitMs = 200;
// Replies to earlier queries that timed out, passed over before a look-up gives up.
constexpr int kStaleRepliesPassedOver = 8;

struct DiagQuery {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// A dual-stack socket's IPv4 connection carries the mapped form ::ffff:a.b.c.d; the same
// connection seen from an IPv4 socket carries a.b.c.d. Both read as the IPv4 end.
void unmapV4(PeerUidLookup::End& end) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (end.family != AF_INET6 || std::memcmp(end.address, kMappedPrefix, sizeof kMappedPrefix) != 0) return;
  end.family = AF_INET;
  end.address[0] = end.address[3];
  end.address[1] = end.address[2] = end.address[3] = 0;
}

bool readEnd(const sockaddr_storage& in, PeerUidLookup::End& out) {
  if (in.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(in);
    out.family = AF_INET;
    out.port = v4.sin_port;
    out.address[0] = v4.sin_addr.s_addr;
    return true;
  }
  if (in.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(in);
  out.family = AF_INET6;
  out.port = v6.sin6_port;
  std::memcpy(out.address, v6.sin6_addr.s6_addr, sizeof out.address);
  unmapV4(out);
  return true;
}

// A client that has sent its request may have ended its sending side already (FIN_WAIT):
// its socket is still its own.
constexpr uint32_t kLiveStates = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2);

DiagQuery buildQuery(const End& peer, const End& local) {
  DiagQuery q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.request.sdiag_family = peer.family;
  q.request.sdiag_protocol = IPPROTO_TCP;
  q.request.idiag_states = kLiveStates;
  q.request.id.idiag_sport = peer.port;
  q.request.id.idiag_dport = local.port;
  std::memcpy(q.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(q.request.id.idiag_dst, local.address, sizeof local.address);
  q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

// The kernel names a dual-stack client's socket in its own family, with mapped addresses.
bool sameSocket(const inet_diag_msg& message, const End& peer, const End& local) {
  End source{message.idiag_family, message.id.idiag_sport, {}};
  End destination{message.idiag_family, message.id.idiag_dport, {}};
  std::memcpy(source.address, message.id.idiag_src, sizeof source.address);
  std::memcpy(destination.address, message.id.idiag_dst, sizeof destination.address);
  unmapV4(source);
  unmapV4(destination);
  const auto same = [](const End& a, const End& b) {
    return a.family == b.family && a.port == b.port && std::memcmp(a.address, b.address, sizeof a.address) == 0;
  };
  return same(source, peer) && same(destination, local);
}

// Only a live connection held by a process tells its owner: a socket closed before the
// accept lingers as an entry without a file (inode 0) whose uid the kernel reports as 0.
bool heldByAProcess(const inet_diag_msg& message) {
  return ((1u << message.idiag_state) & kLiveStates) != 0 && message.idiag_inode != 0;
}

// The reply: one SOCK_DIAG_BY_FAMILY message naming the socket asked for (or an error).
bool readReply(base::ByteReader reply, const End& peer, const End& local, uid_t& uid) {
  nlmsghdr header{};
  if (!reply.copy(sizeof header, &header)) return false;
  if (header.nlmsg_len < sizeof header || header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
  base::ByteReader payload;
  if (!reply.bytes(header.nlmsg_len - sizeof header, payload)) return false;
  inet_diag_msg message{};
  if (!payload.copy(sizeof message, &message)) return false;
  if (!sameSocket(message, peer, local) || !heldByAProcess(message)) return false;
  uid = message.idiag_uid;
  return true;
}

}  // namespace

bool PeerUidLookup::open() {
  if (diag_.valid()) return true;
  diag_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag_.valid()) return false;
  const timeval wait{0, kReplyWaitMs * 1000};
  setsockopt(diag_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return true;
}

bool PeerUidLookup::query(const End& peer, const End& local, uid_t& uid) {
  if (!open()) return false;
  DiagQuery query = buildQuery(peer, local);
  query.header.nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag_.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    diag_.reset();  // the next look-up starts on a fresh socket
    return false;
  }
  alignas(nlmsghdr) uint8_t buffer[8192];
  for (int reply = 0; reply < kStaleRepliesPassedOver + 1; ++reply) {
    ssize_t got;
    do {
      got = recv(diag_.get(), buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      diag_.reset();  // a reply still owed must not meet the next query
      return false;
    }
    nlmsghdr header{};
    if (static_cast<size_t>(got) >= sizeof header) std::memcpy(&header, buffer, sizeof header);
    if (header.nlmsg_seq != sequence_) continue;  // the late answer to an earlier query
    return readReply(base::ByteReader(buffer, static_cast<size_t>(got)), peer, local, uid);
  }
  diag_.reset();
  return false;
}

bool PeerUidLookup::lookUp(const sockaddr_storage& peerAddress, const sockaddr_storage& localAddress, uid_t& uid) {
  End peer, local;
  if (!readEnd(peerAddress, peer) || !readEnd(localAddress, local) || peer.family != local.family) return false;
  return query(peer, local, uid);
}

bool PeerUidLookup::isOwnUser(const sockaddr_storage& peer, const sockaddr_storage& local) {
  uid_t uid = 0;
  return lookUp(peer, local, uid) && uid == ownUid_;
}
