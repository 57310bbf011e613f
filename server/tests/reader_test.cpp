// The read rules over a request that arrives in pieces: every row feeds its pieces in order
// and checks the step after the last one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/posix.h"
#include "methods/server_form.h"
#include "transport/transport.h"
#include "transport/request_reader.h"

namespace {

struct ReadCase {
  const char* why;
  std::vector<std::string> pieces;
  // What the read of the last piece reported: the peer closed, or nothing more was waiting.
  ReadEvent last;
  ReadStep step;
  int requestLength;  // when Done
};

const std::string kHead = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";

TEST(ReadRules, Table) {
  const ReadCase cases[] = {
      {"head split over pieces, body after", {"POST / HT", "TP/1.1\r\nContent-Length: 3\r\n", "\r\nab", "c"}, ReadEvent::Data,
       ReadStep::Done, 41},
      {"Content-Length 0 completes at the blank line", {kHead + "Content-Length: 0\r\n\r\n"}, ReadEvent::Data, ReadStep::Done, 55},
      {"no length: complete at the blank line once nothing more waits", {"GET / HTTP/1.1\r\n\r\n"}, ReadEvent::NoData,
       ReadStep::Done, 18},
      {"no length, more may be waiting", {"GET / HTTP/1.1\r\n\r\n"}, ReadEvent::Data, ReadStep::NeedMore, 0},
      // An earlier reader cut the body off at the blank line.
      {"no length: the body is what came after the blank line", {kHead + "\r\nmethod=", "Vyr_GetVersion&"},
       ReadEvent::NoData, ReadStep::Done, 58},
      {"an empty length counts as none", {kHead + "Content-Length: \r\n\r\nab"}, ReadEvent::NoData, ReadStep::Done,
       56},
      {"body still short", {kHead + "Content-Length: 10\r\n\r\nabc"}, ReadEvent::Data, ReadStep::NeedMore, 0},
      {"body short and the peer closed", {kHead + "Content-Length: 10\r\n\r\nabc"}, ReadEvent::Closed, ReadStep::Bad, 0},
      // An earlier reader waited for the body to equal the length and never completed a longer one.
      {"a longer body completes at the declared length", {kHead + "Content-Length: 2\r\n\r\nabcdef"}, ReadEvent::Data,
       ReadStep::Done, 57},
      // An earlier reader read the length with atoi, which overflows.
      {"a length beyond 64 bits", {kHead + "Content-Length: 99999999999999999999999\r\n\r\n"}, ReadEvent::Data, ReadStep::Bad, 0},
      {"a claimed body over the cap", {kHead + "Content-Length: 67108865\r\n\r\n"}, ReadEvent::Data, ReadStep::Bad, 0},
      {"a length that is not a number", {kHead + "Content-Length: 12ab\r\n\r\n"}, ReadEvent::Data, ReadStep::Bad, 0},
      {"two lengths", {kHead + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, ReadEvent::Data, ReadStep::Bad, 0},
      {"length and chunked at once", {kHead + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"}, ReadEvent::Data,
       ReadStep::Bad, 0},
      {"chunked, complete", {kHead + "Transfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
       ReadEvent::Data, ReadStep::Done, 90},
      {"chunk data shorter than its size waits", {kHead + "Transfer-Encoding: chunked\r\n\r\n1A\r\nabc"}, ReadEvent::Data,
       ReadStep::NeedMore, 0},
      // An earlier reader kept 31 hex digits, which overflow and can send the walk back to its start.
      {"a size line of 31 hex digits past the cap", {kHead + "Transfer-Encoding: chunked\r\n\r\n" + std::string(31, 'f') + "\r\n"},
       ReadEvent::Data, ReadStep::Bad, 0},
      {"a size line of 8 hex digits", {kHead + "Transfer-Encoding: chunked\r\n\r\n10000000\r\n"}, ReadEvent::Data, ReadStep::Bad,
       0},
      // An earlier reader refused more than 7 digits, leading zeros too, and any trailer line.
      {"a size line of 31 characters with leading zeros",
       {kHead + "Transfer-Encoding: chunked\r\n\r\n" + std::string(29, '0') + "1a\r\n" + std::string(26, 'z') +
        "\r\n0\r\n\r\n"},
       ReadEvent::Data, ReadStep::Done, 90},
      {"a size line of 32 characters", {kHead + "Transfer-Encoding: chunked\r\n\r\n" + std::string(30, '0') + "1a\r\n"},
       ReadEvent::Data, ReadStep::Bad, 0},
      {"a size line of 31 characters still waits for its CR LF",
       {kHead + "Transfer-Encoding: chunked\r\n\r\n" + std::string(31, '0') + "\r"}, ReadEvent::Data,
       ReadStep::NeedMore, 0},
      {"trailer lines after the last chunk are dropped",
       {kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\n"}, ReadEvent::Data,
       ReadStep::Done, 66},
      {"trailer lines arriving piece by piece", {kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-S", "um: 1\r", "\n\r\n"},
       ReadEvent::Data, ReadStep::Done, 66},
      {"the last size line, more may be waiting", {kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-S"},
       ReadEvent::Data, ReadStep::NeedMore, 0},
      {"the last size line and nothing more waiting", {kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-S"},
       ReadEvent::NoData, ReadStep::Done, 66},
      {"the last size line, then the peer closed", {kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n"},
       ReadEvent::Closed, ReadStep::Bad, 0},
      {"trailer lines past the head's cap", {kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(70000, 'x')},
       ReadEvent::Data, ReadStep::Bad, 0},
      {"a chunk size over the cap", {kHead + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n"}, ReadEvent::Data, ReadStep::Bad, 0},
      {"chunk data not followed by CR LF", {kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n"}, ReadEvent::Data,
       ReadStep::Bad, 0},
      {"a head that never ends", {std::string(70000, 'a')}, ReadEvent::Data, ReadStep::Bad, 0},
      // An earlier reader took the first empty line for the end of the head and dropped the request.
      {"empty lines before the request line are skipped and cut off",
       {"\r\n\r\n" + kHead + "Content-Length: 0\r\n\r\n"}, ReadEvent::Data, ReadStep::Done, 55},
      {"empty lines that arrive byte by byte", {"\r", "\n\r", "\n", "\r\n" + kHead, "Content-Length: 1\r\n\r\nx"},
       ReadEvent::Data, ReadStep::Done, 56},
      {"more empty lines than a client's stray ones", {"\r\n\r\n\r\n\r\n\r\n" + kHead + "\r\n"}, ReadEvent::Data,
       ReadStep::Bad, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string request;
    RequestAssembler assembler;
    ReadStep step = ReadStep::NeedMore;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      request += c.pieces[i];
      const bool last = i + 1 == c.pieces.size();
      step = assembler.step(request, last ? c.last : ReadEvent::Data);
      if (step != ReadStep::NeedMore) break;
    }
    EXPECT_EQ(c.step, step);
    if (step == ReadStep::Done) {
      EXPECT_EQ(static_cast<size_t>(c.requestLength), assembler.requestLength());
      EXPECT_EQ(assembler.requestLength(), request.size());
    }
  }
}

TEST(ReadRules, ChunkedBodiesJoinTheSameWhateverTheCase) {
  for (const char* size : {"1a", "1A", "1a;ext=1", "00000000001a"}) {
    SCOPED_TRACE(size);
    vcore_datanode* request = vcore_datanode_new();
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string text = head + size + "\r\nmethod=Vyr_GetVersion&xxxx\r\n0\r\n\r\n";
    vcore_datanode_appendString(request, text.c_str());
    EXPECT_EQ(1, VyrDisposeChunkedData(request));
    EXPECT_EQ(1, VyrTrimChunkedData(request));
    EXPECT_EQ(head + "method=Vyr_GetVersion&xxxx", server_chainText(request));
    vcore_datanode_free(request);
  }
}

TEST(ReadRules, IncompleteChunkedBodyIsLeftAsItWas) {
  vcore_datanode* request = vcore_datanode_new();
  const std::string text = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab";
  vcore_datanode_appendString(request, text.c_str());
  EXPECT_EQ(0, VyrDisposeChunkedData(request));
  EXPECT_EQ(0, VyrTrimChunkedData(request));
  EXPECT_EQ(text, server_chainText(request));
  vcore_datanode_free(request);
}

// The body is complete at the last chunk's size line; it is joined once its empty line,
// after any trailer lines, has come, and the trailer lines are not kept.
TEST(ReadRules, LastChunkAndTrailerLines) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* why;
    std::string text;
    int complete, joined;
  } cases[] = {
      {"the last size line only", head + "3\r\nabc\r\n0\r\n", 1, 0},
      {"a trailer line on its way", head + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n", 1, 0},
      {"trailer lines and the empty line", head + "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\n", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vcore_datanode* request = vcore_datanode_new();
    vcore_datanode_appendString(request, c.text.c_str());
    EXPECT_EQ(c.complete, VyrDisposeChunkedData(request));
    EXPECT_EQ(c.joined, VyrTrimChunkedData(request));
    EXPECT_EQ(c.joined ? head + "abc" : c.text, server_chainText(request));
    vcore_datanode_free(request);
  }
}

// A head announcing 60 MiB once reserved all of it at once, before a byte of the body came:
// the buffer now grows with what the peer has sent, never past the announced end.
TEST(ReadRules, AnnouncedLengthTakesRoomOnlyAsTheBodyArrives) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
  base::UniqueFd peer(fds[1]);
  Transport transport(base::UniqueFd(fds[0]), nullptr);
  constexpr size_t kAnnounced = 60u << 20;
  const std::string head = kHead + "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n";
  RequestAssembler assembler;
  std::string buffer;
  // Sends bytes in slices the socket takes at once, each read as the event loop reads: up to
  // the announced end, until nothing more has come.
  const auto sendAndRead = [&](std::string_view bytes) {
    for (size_t at = 0; at < bytes.size(); at += 64 << 10) {
      const std::string_view slice = bytes.substr(at, 64 << 10);
      ASSERT_EQ(static_cast<ssize_t>(slice.size()), write(peer.get(), slice.data(), slice.size()));
      for (IoResult got = IoResult::Progress; got == IoResult::Progress;) {
        got = transport.read(buffer, head.size() + kAnnounced - buffer.size());
        ASSERT_EQ(ReadStep::NeedMore,
                  assembler.step(buffer, got == IoResult::Progress ? ReadEvent::Data : ReadEvent::NoData));
      }
    }
  };
  const std::string piece(1 << 20, 'a');
  sendAndRead(head + "method=Vyr_GetVersion&pad=");
  for (int mib = 0; mib <= 4; ++mib) {
    SCOPED_TRACE(std::to_string(mib) + " MiB more of the body");
    if (mib > 0) sendAndRead(piece);
    EXPECT_EQ(head.size() + 26 + static_cast<size_t>(mib) * piece.size(), buffer.size());
    EXPECT_LE(buffer.capacity(), std::max<size_t>(4 * buffer.size(), 64 << 10));
  }
}

}  // namespace
