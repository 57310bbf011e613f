// Socket helpers over a real socket pair, and the response head against the exact bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "morv/vcore_datanode.h"
#include "morv/vcore_errors.h"
#include "morv/vnet_errors.h"
#include "morv/vnet_httpresp.h"
#include "morv/vnet_sock.h"
#include "morv/vnet_sockserver.h"

namespace {

// Owns both ends of a connected Unix stream pair and closes each end still open when it goes out
// of scope; a test that closes an end early sets it to -1 so the destructor skips it.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Reads the chain's total length first and sizes the string to it, so getData has exactly that
// many bytes to fill; an empty chain skips the call and yields an empty string.
std::string content(vcore_datanode* node) {
  std::string out(static_cast<size_t>(vcore_datanode_length(node)), '\0');
  if (!out.empty()) vcore_datanode_getData(node, out.data(), static_cast<int>(out.size()));
  return out;
}

TEST(VnetSock, StartupTwiceIsOnce) {
  EXPECT_EQ(0, vnet_sock_startup());
  EXPECT_EQ(0, vnet_sock_startup());
}

TEST(VnetSock, RecvAllTakesWhatWaitsThenReportsWouldBlockAndClose) {
  SocketPair p;
  ASSERT_EQ(0, vnet_sock_setNonBlocking(p.a));
  vcore_datanode* node = vcore_datanode_new();
  // Nothing is queued yet, so recvAll reports would-block, which keeps it apart from the 0 a
  // closed peer gives.
  EXPECT_EQ(VNET_ERR_WOULD_BLOCK, vnet_sock_recvAll(p.a, node));
  const std::string data(20000, 'x');
  ASSERT_EQ(20000, write(p.b, data.data(), data.size()));
  EXPECT_EQ(20000, vnet_sock_recvAll(p.a, node));
  int nodes = 0;
  for (vcore_datanode* n = node; n; n = n->next) ++nodes;
  // The 20000 bytes taken in one call end up spread over three linked nodes, which the walk over
  // next counts.
  EXPECT_EQ(3, nodes);
  // Data right before the close: the close wins, the bytes stay.
  ASSERT_EQ(3, write(p.b, "abc", 3));
  close(p.b);
  p.b = -1;
  // recvAll returns 0 for the close, yet the total grows from 20000 to 20003, so the three bytes
  // written just before the close were still appended.
  EXPECT_EQ(0, vnet_sock_recvAll(p.a, node));
  EXPECT_EQ(20003, vcore_datanode_length(node));
  vcore_datanode_free(node);
}

TEST(VnetSock, RecvAllHonoursItsLimit) {
  SocketPair p;
  ASSERT_EQ(0, vnet_sock_setNonBlocking(p.a));
  vcore_datanode* node = vcore_datanode_new();
  const std::string data(5000, 'y');
  ASSERT_EQ(5000, write(p.b, data.data(), data.size()));
  // The third argument caps a single call: 1000 of the 5000 waiting bytes come out, and a later
  // call without the cap takes the other 4000.
  EXPECT_EQ(1000, vnet_sock_recvAll(p.a, node, 1000));
  EXPECT_EQ(4000, vnet_sock_recvAll(p.a, node));
  vcore_datanode_free(node);
}

TEST(VnetSock, SendAllArgumentsAndPartialSend) {
  SocketPair p;
  // A zero length and descriptor 0 are both refused as argument errors.
  EXPECT_EQ(VCORE_ERR_ARG, vnet_sockserver_sendAll(p.a, "x", 0));
  EXPECT_EQ(VCORE_ERR_ARG, vnet_sockserver_sendAll(0, "x", 1));
  int small = 4096;
  // Shrinking the send buffer to 4096 makes sure the 1 MiB write cannot all fit, so the
  // non-blocking send stops part-way and returns the count it did send.
  ASSERT_EQ(0, setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_EQ(0, vnet_sock_setNonBlocking(p.a));
  const std::string data(1 << 20, 'z');
  const int sent = vnet_sockserver_sendAll(p.a, data.data(), static_cast<int>(data.size()));
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  // Nothing more fits until the peer reads.
  EXPECT_EQ(VNET_ERR_WOULD_BLOCK, vnet_sockserver_sendAll(p.a, data.data(), 10));
}

TEST(VnetSock, SendToClosedPeerIsAnErrorNotASignal) {
  SocketPair p;
  // Startup runs before the send because the test expects a write to a closed peer to come back as
  // VNET_ERR_SEND instead of raising a signal in the process.
  ASSERT_EQ(0, vnet_sock_startup());
  close(p.b);
  p.b = -1;
  EXPECT_EQ(VNET_ERR_SEND, vnet_sockserver_sendAll(p.a, "hello", 5));
}

// One writeHead row: a negative result is the expected error code, otherwise the return must equal
// the output's length; a null head means the expected bytes are built from the long name at run
// time.
struct HeadCase {
  const char* why;
  int version;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  int result;
  const char* head;
};

TEST(VnetHttp, WriteHead) {
  const std::string longName(70, 'N');
  const HeadCase cases[] = {
      {"status 0 stands for 200", 1, 0, {}, 0, "HTTP/1.1 200 OK\r\n\r\n"},
      {"headers in added order, no blank after the colon", 1, 200,
       {{"Content-Type", "text/html;charset=UTF-8"}, {"Connection", "close"}}, 0,
       "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=UTF-8\r\nConnection:close\r\n\r\n"},
      {"version other than 1 writes HTTP/1.0", 0, 403, {}, 0, "HTTP/1.0 403 Forbidden\r\n\r\n"},
      {"a name is cut to 63 characters", 1, 200, {{longName, "v"}}, 0, nullptr},
      {"no reason phrase", 1, 999, {}, VNET_ERR_NO_REASON, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vnet_httpresp* resp = vnet_httpresp_new();
    resp->version = c.version;
    resp->status = c.status;
    for (const auto& [n, v] : c.headers) ASSERT_EQ(0, vnet_httpresp_addHeader(resp, n.c_str(), v.c_str()));
    vcore_datanode* out = vcore_datanode_new();
    // The output is seeded with "untouched": rows that succeed expect only the head afterwards, so
    // writeHead replaces what was there, while the failing row expects the seed left as it was.
    vcore_datanode_appendString(out, "untouched");
    const int rc = vnet_httpresp_writeHead(resp, out);
    if (c.result < 0) {
      EXPECT_EQ(c.result, rc);
    } else {
      EXPECT_EQ(vcore_datanode_length(out), rc);
    }
    if (c.head) {
      EXPECT_EQ(c.head, content(out));
    } else {
      // The 70-character name is expected cut to its first 63 characters, then the colon and the
      // value.
      EXPECT_EQ("HTTP/1.1 200 OK\r\n" + longName.substr(0, 63) + ":v\r\n\r\n", content(out));
    }
    vcore_datanode_free(out);
    vnet_httpresp_free(resp);
  }
}

TEST(VnetHttp, HeaderArgumentsAndBody) {
  vnet_httpresp* resp = vnet_httpresp_new();
  // An empty value, an empty name and a null response are each refused with the argument error.
  EXPECT_EQ(VCORE_ERR_ARG, vnet_httpresp_addHeader(resp, "Name", ""));
  EXPECT_EQ(VCORE_ERR_ARG, vnet_httpresp_addHeader(resp, "", "v"));
  EXPECT_EQ(VCORE_ERR_ARG, vnet_httpresp_addHeader(nullptr, "n", "v"));
  // Length 0 takes the string up to its terminator, so "hello" adds 5 bytes; length 2 adds only
  // "ab", giving "helloab".
  EXPECT_EQ(5, vnet_httpresp_appendBody(resp, "hello", 0));
  EXPECT_EQ(2, vnet_httpresp_appendBody(resp, "abc", 2));
  EXPECT_EQ("helloab", content(resp->body));
  EXPECT_STREQ("Internal Server Error", vnet_http_statusText(500));
  // A code without a reason phrase gives a null pointer here, the same case in which writeHead
  // fails.
  EXPECT_EQ(nullptr, vnet_http_statusText(999));
  vnet_httpresp_free(resp);
}

}  // namespace
