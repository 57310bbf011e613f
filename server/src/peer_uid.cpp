/*
 * Finds the uid that owns the client end of an accepted TCP connection by asking the kernel's
 * sock_diag netlink interface for exactly that socket. readEnd turns each sockaddr into an End
 * (family, port, address), folding IPv4-mapped IPv6 into IPv4. buildQuery names the peer as the
 * socket's source and the local end as its destination. query sends that request with a fresh
 * sequence number and reads replies until one carries that number; readReply then checks the reply
 * against the same four-tuple before taking its uid. A PeerUidLookup keeps its netlink socket and
 * sequence counter across look-ups, and drops the socket whenever a reply could still be pending.
 */
#include "peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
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

// The netlink header and the diag request sit back to back, so one sendto carries the whole
// message and nlmsg_len is just the struct's size.
struct DiagQuery {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Only AF_INET and AF_INET6 are read; any other family fails the look-up. Ports and addresses stay
// in network byte order, as inet_diag_sockid holds them, so they are copied and compared without
// conversion.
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
  out.port = v6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // A dual-stack listener sees an IPv4 client as mapped; its socket is an IPv4 one.
    out.family = AF_INET;
    // The IPv4 address is the last four of the sixteen mapped bytes (::ffff:a.b.c.d).
    std::memcpy(&out.address[0], v6.sin6_addr.s6_addr + 12, 4);
    return true;
  }
  out.family = AF_INET6;
  std::memcpy(out.address, v6.sin6_addr.s6_addr, sizeof out.address);
  return true;
}

DiagQuery buildQuery(const End& peer, const End& local) {
  DiagQuery q{};
  q.header.nlmsg_len = sizeof q;
  q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.header.nlmsg_flags = NLM_F_REQUEST;
  q.request.sdiag_family = peer.family;
  q.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the socket is found whatever TCP state it is in.
  q.request.idiag_states = ~0u;
  // The socket wanted is the client's, so the peer end is the source and the server's end is the
  // destination.
  q.request.id.idiag_sport = peer.port;
  q.request.id.idiag_dport = local.port;
  std::memcpy(q.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(q.request.id.idiag_dst, local.address, sizeof local.address);
  // With no cookie known, the kernel matches by addresses and ports alone.
  q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return q;
}

bool sameSocket(const inet_diag_sockid& id, const End& peer, const End& local) {
  return id.idiag_sport == peer.port && id.idiag_dport == local.port &&
         std::memcmp(id.idiag_src, peer.address, sizeof peer.address) == 0 &&
         std::memcmp(id.idiag_dst, local.address, sizeof local.address) == 0;
}

// The reply: one SOCK_DIAG_BY_FAMILY message naming the socket asked for (or an error).
bool readReply(base::ByteReader reply, const End& peer, const End& local, uid_t& uid) {
  nlmsghdr header{};
  if (!reply.copy(sizeof header, &header)) return false;
  // An NLMSG_ERROR reply fails the type test, so a kernel error becomes false rather than a uid.
  if (header.nlmsg_len < sizeof header || header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
  base::ByteReader payload;
  // The payload is bounded by the message's own length, not the datagram's, so trailing bytes are
  // never read as the message.
  if (!reply.bytes(header.nlmsg_len - sizeof header, payload)) return false;
  inet_diag_msg message{};
  if (!payload.copy(sizeof message, &message)) return false;
  // The reply is checked against the same tuple that was asked for, so an answer about another
  // socket yields no uid.
  if (message.idiag_family != peer.family || !sameSocket(message.id, peer, local)) return false;
  uid = message.idiag_uid;
  return true;
}

}  // namespace

// The socket is reused while it is valid. The 200 ms SO_RCVTIMEO turns a silent kernel into a recv
// timeout instead of a block.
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
  // Each query takes the next sequence number, so its reply can be told from late replies to
  // earlier queries that timed out.
  query.header.nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag_.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    diag_.reset();  // the next look-up starts on a fresh socket
    return false;
  }
  alignas(nlmsghdr) uint8_t buffer[8192];
  // At most nine datagrams are read: up to eight stale replies are passed over, and then the
  // socket is dropped.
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
  // Both ends must have the same family after mapping. For example, a mapped IPv4 peer paired with
  // a mapped local address becomes AF_INET on both sides.
  if (!readEnd(peerAddress, peer) || !readEnd(localAddress, local) || peer.family != local.family) return false;
  return query(peer, local, uid);
}

bool PeerUidLookup::isOwnUser(const sockaddr_storage& peer, const sockaddr_storage& local) {
  uid_t uid = 0;
  // uid is compared only after a look-up has succeeded.
  return lookUp(peer, local, uid) && uid == ownUid_;
}

bool server_lookupPeerUid(const sockaddr_storage& peer, const sockaddr_storage& local, uid_t& uid) {
  PeerUidLookup lookup;
  return lookup.lookUp(peer, local, uid);
}

// A failure of getpeername, getsockname or the look-up answers false, so the connection is not
// served.
bool server_peerIsOwnUser(int connectedFd) {
  sockaddr_storage peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
  if (getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
  PeerUidLookup lookup;
  return lookup.isOwnUser(peer, local);
}
