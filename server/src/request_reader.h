// Completing a request as its bytes arrive: after every read the assembler answers NeedMore,
// Done or Bad, resuming where it stopped, so completing a request costs time linear in its
// size. Bad means the connection is dropped without a response.
#pragma once

#include <cstdint>
#include <string>

#include "morv/vcore_datanode.h"

enum class ReadStep { NeedMore, Done, Bad };
// What the last read reported besides the bytes it appended.
enum class ReadEvent { Data, NoData, Closed };

struct RequestLimits {
  uint64_t maxRequest = 64u << 20;  // whole request, head and body
  int maxHead = 64 << 10;
};

class RequestAssembler {
 public:
  explicit RequestAssembler(RequestLimits limits = {}) : limits_(limits) {}

  ReadStep step(vcore_datanode* request, ReadEvent event);

  bool headComplete() const { return headEnd_ >= 0; }
  bool chunked() const { return body_ == Body::Chunked; }
  // After Done: the bytes of the chain that make the request (a longer body is cut here).
  int requestLength() const { return requestLength_; }
  // Header values from the head (empty when absent); present() tells absent from empty.
  const std::string& host() const { return host_; }
  const std::string& origin() const { return origin_; }
  bool hasHost() const { return hasHost_; }
  bool hasOrigin() const { return hasOrigin_; }
  bool isOptions() const { return isOptions_; }

 private:
  enum class Body { None, Length, Chunked };
  ReadStep readHead(vcore_datanode* request, int length);
  ReadStep walkChunks(vcore_datanode* request, int length);

  RequestLimits limits_;
  int scanFrom_ = 0;
  int headEnd_ = -1;  // first byte after the blank line
  Body body_ = Body::None;
  uint64_t contentLength_ = 0;
  int chunkPos_ = -1;  // next size line
  int requestLength_ = 0;
  std::string host_, origin_;
  bool hasHost_ = false, hasOrigin_ = false, isOptions_ = false;
};

// Chunk size line at pos: hexadecimal digits (1 to 7), an optional ";" extension, CR LF,
// at most 64 bytes. Ok with the size and the line's length including its CR LF.
enum class ChunkLine { NeedMore, Bad, Ok };
ChunkLine readChunkLine(vcore_datanode* request, int pos, uint64_t cap, uint64_t& size, int& lineLength);

// 1 when the request has a "Transfer-Encoding:" header and its chunked body is complete,
// else 0.
int VyrDisposeChunkedData(vcore_datanode* request);
// 1 after replacing a complete chunked request by its head and the joined chunk data, else
// 0 with the buffer unchanged.
int VyrTrimChunkedData(vcore_datanode* request);
