#include "transport/request_reader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"
#include "methods/server_form.h"

namespace {

// A size line is kept in a field of 32 characters; a longer one can never be read.
constexpr size_t kMaxChunkLine = 31;
// Clients may send an empty line or two after a body (RFC 9112 section 2.2); more than a
// few is not a client's stray CR LF.
constexpr size_t kMaxEmptyLines = 4;

bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && isBlank(static_cast<uint8_t>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && isBlank(static_cast<uint8_t>(v.back()))) v.remove_suffix(1);
  return v;
}

bool equalsNoCase(std::string_view text, std::string_view wanted) {
  return text.size() == wanted.size() && strncasecmp(text.data(), wanted.data(), text.size()) == 0;
}

// One "name: value" line of the head into name and value; false when it has no colon.
bool splitHeader(base::ByteReader line, std::string_view& name, std::string_view& value) {
  const std::string_view text = line.text();
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  name = text.substr(0, colon);
  value = trimBlanks(text.substr(colon + 1));
  return true;
}

bool nextLine(base::ByteReader& head, base::ByteReader& line) {
  const size_t end = head.text().find("\r\n");
  if (end == std::string_view::npos) return false;
  return head.bytes(end, line) && head.skip(2);
}

int runOnChain(vcore_datanode* request, std::string& text, ReadEvent event) {
  text = server_chainText(request);
  RequestAssembler assembler;
  return assembler.step(text, event) == ReadStep::Done && assembler.chunked() ? 1 : 0;
}

}  // namespace

ChunkLine readChunkLine(std::string_view rest, uint64_t cap, uint64_t& size, size_t& lineLength) {
  const std::string_view window = rest.substr(0, kMaxChunkLine + 2);
  const size_t end = window.find("\r\n");
  if (end == std::string_view::npos) return window.size() >= kMaxChunkLine + 2 ? ChunkLine::Bad : ChunkLine::NeedMore;
  base::ByteReader line(window.substr(0, end));
  // The capped reader refuses a value past cap however many digits (leading zeros) it has.
  uint64_t value = 0;
  if (!line.hexNumber(cap, value)) return ChunkLine::Bad;
  uint8_t next = 0;
  // A chunk extension is allowed and ignored; anything else after the digits is not.
  if (line.peekU8(next) && next != ';') return ChunkLine::Bad;
  size = value;
  lineLength = end + 2;
  return ChunkLine::Ok;
}

ReadStep RequestAssembler::step(std::string& buffer, ReadEvent event) {
  if (buffer.size() > limits_.maxRequest) return ReadStep::Bad;
  // The announced length reserves nothing: room is taken as the peer's bytes arrive.
  if (headEnd_ == kNone && readHead(buffer) == ReadStep::Bad) return ReadStep::Bad;
  if (headEnd_ != kNone) {
    switch (body_) {
      case Body::None:
        // Without a length the body is what has come by the time nothing more is waiting.
        if (event != ReadEvent::Data) return finish(buffer, buffer.size());
        break;
      case Body::Length:
        if (buffer.size() - headEnd_ >= contentLength_) return finish(buffer, headEnd_ + static_cast<size_t>(contentLength_));
        break;
      case Body::Chunked: {
        const ReadStep walked = walkChunks(buffer, event);
        if (walked != ReadStep::NeedMore) return walked;
        break;
      }
    }
  }
  return event == ReadEvent::Closed ? ReadStep::Bad : ReadStep::NeedMore;
}

ReadStep RequestAssembler::finish(std::string& buffer, size_t length) {
  receivedLength_ = buffer.size();
  // Bytes past the request are not part of it, nor the empty lines before it.
  buffer.resize(length);
  buffer.erase(0, requestStart_);
  requestLength_ = buffer.size();
  return ReadStep::Done;
}

ReadStep RequestAssembler::skipEmptyLines(std::string_view received) {
  size_t at = 0;
  while (received.substr(at, 2) == "\r\n") at += 2;
  if (at / 2 > kMaxEmptyLines) return ReadStep::Bad;
  // A lone CR may still become one more empty line.
  if (received.substr(at) == "" || received.substr(at) == "\r") return ReadStep::NeedMore;
  requestStart_ = scanFrom_ = at;
  startKnown_ = true;
  return ReadStep::Done;
}

ReadStep RequestAssembler::readHead(std::string_view received) {
  if (!startKnown_) {
    const ReadStep skipped = skipEmptyLines(received);
    if (skipped != ReadStep::Done) return skipped;
  }
  const size_t found = received.find("\r\n\r\n", scanFrom_);
  if (found == std::string_view::npos) {
    if (received.size() > limits_.maxHead) return ReadStep::Bad;
    scanFrom_ = std::max(requestStart_, received.size() > 3 ? received.size() - 3 : 0);
    return ReadStep::NeedMore;
  }
  if (found + 4 > limits_.maxHead) return ReadStep::Bad;
  base::ByteReader head(received.substr(requestStart_, found + 2 - requestStart_));
  // Blanks before the request line are skipped, as the form parser skips them.
  while (!head.atEnd() && (head.data()[0] == '\r' || head.data()[0] == '\n' || isBlank(head.data()[0])))
    (void)head.skip(1);
  base::ByteReader line;
  if (!nextLine(head, line)) return ReadStep::Bad;
  isOptions_ = line.text().starts_with("OPTIONS");
  bool hasLength = false, hasChunked = false;
  while (!head.atEnd()) {
    if (!nextLine(head, line)) return ReadStep::Bad;
    std::string_view name, value;
    if (!splitHeader(line, name, value)) continue;
    if (equalsNoCase(name, "Content-Length")) {
      // An empty value counts as no length; more than one length is refused.
      if (value.empty()) continue;
      base::ByteReader number(value);
      uint64_t n = 0;
      if (hasLength || !number.decimal(limits_.maxRequest, n) || !number.atEnd()) return ReadStep::Bad;
      hasLength = true;
      contentLength_ = n;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      hasChunked = true;
    } else if (equalsNoCase(name, "Expect")) {
      expectsContinue_ = equalsNoCase(value, "100-continue");
    } else if (equalsNoCase(name, "Host")) {
      if (hasHost_) return ReadStep::Bad;
      hasHost_ = true;
      host_ = value;
    } else if (equalsNoCase(name, "Origin")) {
      if (hasOrigin_) return ReadStep::Bad;
      hasOrigin_ = true;
      origin_ = value;
    }
  }
  // Both framings at once is how requests are smuggled.
  if (hasLength && hasChunked) return ReadStep::Bad;
  const size_t headEnd = found + 4;
  if (hasLength && contentLength_ > limits_.maxRequest - headEnd) return ReadStep::Bad;
  headEnd_ = headEnd;
  body_ = hasLength ? Body::Length : hasChunked ? Body::Chunked : Body::None;
  chunkPos_ = joinedEnd_ = headEnd_;
  return ReadStep::NeedMore;
}

// Each complete chunk's data moves down behind the data joined before it; the bytes between
// the joined end and the walk are spent size lines and CR LFs, cut off at the end.
ReadStep RequestAssembler::walkChunks(std::string& buffer, ReadEvent event) {
  while (!lastChunkSeen_ && chunkPos_ < buffer.size()) {
    uint64_t size = 0;
    size_t lineLength = 0;
    switch (readChunkLine(std::string_view(buffer).substr(chunkPos_), limits_.maxRequest, size, lineLength)) {
      case ChunkLine::NeedMore: return ReadStep::NeedMore;
      case ChunkLine::Bad: return ReadStep::Bad;
      case ChunkLine::Ok: break;
    }
    const uint64_t dataStart = chunkPos_ + lineLength;
    if (size == 0) {
      lastChunkSeen_ = true;
      chunkPos_ = trailerScan_ = static_cast<size_t>(dataStart);
      break;
    }
    if (dataStart + size + 2 > limits_.maxRequest) return ReadStep::Bad;
    const size_t dataEnd = static_cast<size_t>(dataStart + size);
    if (dataEnd + 2 > buffer.size()) return ReadStep::NeedMore;
    if (buffer[dataEnd] != '\r' || buffer[dataEnd + 1] != '\n') return ReadStep::Bad;
    std::memmove(buffer.data() + joinedEnd_, buffer.data() + dataStart, static_cast<size_t>(size));
    joinedEnd_ += static_cast<size_t>(size);
    chunkPos_ = dataEnd + 2;
  }
  return lastChunkSeen_ ? endTrailers(buffer, event) : ReadStep::NeedMore;
}

// After the last chunk's size line: trailer lines, which are not used, up to an empty line.
// The body is complete at that size line already: once nothing more is waiting, trailer
// lines still on their way are not waited for.
ReadStep RequestAssembler::endTrailers(std::string& buffer, ReadEvent event) {
  const std::string_view trailers = std::string_view(buffer).substr(chunkPos_);
  if (trailers.starts_with("\r\n")) return finish(buffer, joinedEnd_);
  const size_t end = buffer.find("\r\n\r\n", trailerScan_);
  // Trailer lines are held to the head's cap, wherever the reads happened to split them.
  const size_t seen = end != std::string::npos ? end + 4 - chunkPos_ : trailers.size();
  if (seen > limits_.maxHead) return ReadStep::Bad;
  if (end != std::string::npos) return finish(buffer, joinedEnd_);
  trailerScan_ = std::max(chunkPos_, buffer.size() > 3 ? buffer.size() - 3 : 0);
  return event == ReadEvent::NoData ? finish(buffer, joinedEnd_) : ReadStep::NeedMore;
}

// Asked when nothing more is waiting: complete at the last chunk's size line.
int VyrDisposeChunkedData(vcore_datanode* request) {
  if (!request) return 0;
  std::string text;
  return runOnChain(request, text, ReadEvent::NoData);
}

// Replaces the request only once the last chunk is whole, its empty line included.
int VyrTrimChunkedData(vcore_datanode* request) {
  if (!request) return 0;
  std::string text;
  if (runOnChain(request, text, ReadEvent::Data) != 1) return 0;
  vcore_datanode_reset(request);
  if (!text.empty()) vcore_datanode_append(request, text.data(), static_cast<int>(text.size()));
  return 1;
}
