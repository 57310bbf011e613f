// Completing a request as its bytes arrive: the caller appends every byte it receives to one
// buffer and asks step(), which answers NeedMore, Done or Bad, resuming where it stopped.
// The head is read once and a chunked body is joined in place as its chunks are walked, so
// completing a request is one pass over its bytes and needs no second copy. Bad means the
// connection is dropped without a response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morv/vcore_datanode.h"

enum class ReadStep { NeedMore, Done, Bad };
// What the last read reported besides the bytes it appended.
enum class ReadEvent { Data, NoData, Closed };

struct RequestLimits {
  uint64_t maxRequest = 64u << 20;  // bytes received for one request, head and body
  size_t maxHead = 64 << 10;
};

class RequestAssembler {
 public:
  explicit RequestAssembler(RequestLimits limits = {}) : limits_(limits) {}

  // buffer holds every byte received so far; the caller only appends to it. On Done the
  // buffer holds exactly the request: its head and its body (a chunked body joined, bytes
  // past the declared length, trailer lines and empty lines before the request line
  // dropped). A head without a length and without chunking is complete once a read found
  // nothing more waiting (event NoData or Closed): its body is whatever followed the head by
  // then. A chunked body is complete at its last chunk's empty line, or at the last chunk's
  // size line once nothing more is waiting.
  ReadStep step(std::string& buffer, ReadEvent event);

  bool headComplete() const { return headEnd_ != kNone; }
  bool chunked() const { return body_ == Body::Chunked; }
  // The request's head and body after Done.
  size_t requestLength() const { return requestLength_; }
  // Every byte received for the request after Done, before anything was joined or dropped.
  size_t receivedLength() const { return receivedLength_; }
  // The first byte after the head's blank line in the bytes received (once the head is
  // complete and until Done).
  size_t bodyStart() const { return headEnd_; }
  // The whole body's length once the head is complete, when the head declared one.
  bool hasContentLength() const { return body_ == Body::Length; }
  uint64_t contentLength() const { return contentLength_; }
  // Header values from the head (empty when absent); has*() tells absent from empty.
  const std::string& host() const { return host_; }
  const std::string& origin() const { return origin_; }
  bool hasHost() const { return hasHost_; }
  bool hasOrigin() const { return hasOrigin_; }
  bool isOptions() const { return isOptions_; }
  // "Expect: 100-continue": the client waits for an interim answer before its body.
  bool expectsContinue() const { return expectsContinue_; }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  enum class Body { None, Length, Chunked };
  // Done once the request line's first byte is known (after at most a few empty lines).
  ReadStep skipEmptyLines(std::string_view received);
  ReadStep readHead(std::string_view received);
  ReadStep walkChunks(std::string& buffer, ReadEvent event);
  ReadStep endTrailers(std::string& buffer, ReadEvent event);
  ReadStep finish(std::string& buffer, size_t length);

  RequestLimits limits_;
  size_t requestStart_ = 0;  // after the empty lines before the request line
  bool startKnown_ = false;
  size_t scanFrom_ = 0;
  size_t headEnd_ = kNone;
  Body body_ = Body::None;
  uint64_t contentLength_ = 0;
  size_t chunkPos_ = 0;   // next size line, in received bytes
  size_t joinedEnd_ = 0;  // end of the chunk data joined so far
  bool lastChunkSeen_ = false;  // chunkPos_ then marks the trailer lines
  size_t trailerScan_ = 0;
  size_t requestLength_ = 0;
  size_t receivedLength_ = 0;
  std::string host_, origin_;
  bool hasHost_ = false, hasOrigin_ = false, isOptions_ = false, expectsContinue_ = false;
};

// Chunk size line at the start of rest: at most 31 characters before its CR LF, hexadecimal
// digits (leading zeros included) whose value is at most cap, then an optional ";"
// extension. Ok with the size and the line's length including its CR LF.
enum class ChunkLine { NeedMore, Bad, Ok };
ChunkLine readChunkLine(std::string_view rest, uint64_t cap, uint64_t& size, size_t& lineLength);

// 1 when the request has a "Transfer-Encoding:" header and its chunked body is complete (at
// its last chunk's size line), else 0.
int VyrDisposeChunkedData(vcore_datanode* request);
// 1 after replacing a complete chunked request (its last chunk's empty line, after any
// trailer lines, has arrived) by its head and the joined chunk data, else 0 with the buffer
// unchanged.
int VyrTrimChunkedData(vcore_datanode* request);

