/*
 * Frames HTTP requests as they accumulate in a vcore_datanode chain. RequestAssembler::step runs
 * after each read. It first finds the head's blank line with readHead, then, by the framing the
 * head chose, waits for Content-Length bytes or walks the chunks with walkChunks. scanFrom_,
 * headEnd_ and chunkPos_ carry progress between calls, so each call resumes instead of rescanning.
 * readChunkLine parses one chunk size line; VyrTrimChunkedData also uses it to rebuild a complete
 * chunked request with its chunk data joined.
 */
#include "request_reader.h"

#include <strings.h>

#include <cctype>

#include <string_view>
#include <vector>

#include "base/byte_reader.h"

namespace {

// The window is this plus two bytes, so a 64-byte size line still shows its CR LF.
constexpr int kMaxChunkLine = 64;
// Longer hexadecimal sizes than this could only name chunks beyond any cap.
constexpr size_t kMaxChunkDigits = 7;

bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && isBlank(static_cast<uint8_t>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && isBlank(static_cast<uint8_t>(v.back()))) v.remove_suffix(1);
  return v;
}

bool nameIs(std::string_view name, const char* wanted) {
  return name.size() == std::char_traits<char>::length(wanted) && strncasecmp(name.data(), wanted, name.size()) == 0;
}

// One "name: value" line of the head into name and value; false when it has no colon.
bool splitHeader(base::ByteReader line, std::string_view& name, std::string_view& value) {
  const std::string_view text = line.text();
  const size_t colon = text.find(':');
  // A line with no colon, or with an empty name, is passed over by readHead rather than refused.
  if (colon == std::string_view::npos || colon == 0) return false;
  name = text.substr(0, colon);
  value = trimBlanks(text.substr(colon + 1));
  return true;
}

bool nextLine(base::ByteReader& head, base::ByteReader& line) {
  const size_t end = head.text().find("\r\n");
  if (end == std::string_view::npos) return false;
  // Takes the text up to the next CR LF and moves head past it. A last line without CR LF fails.
  return head.bytes(end, line) && head.skip(2);
}

}  // namespace

ChunkLine readChunkLine(vcore_datanode* request, int pos, uint64_t cap, uint64_t& size, int& lineLength) {
  char window[kMaxChunkLine + 2];
  const int got = vcore_datanode_getSubData(request, pos, window, static_cast<int>(sizeof window));
  // Nothing readable at pos yet means the size line has not arrived.
  if (got <= 0) return ChunkLine::NeedMore;
  const std::string_view text(window, static_cast<size_t>(got));
  const size_t end = text.find("\r\n");
  // With no CR LF, a full 66-byte window means the line is too long, while a shorter one may
  // simply be incomplete.
  if (end == std::string_view::npos) return got >= static_cast<int>(sizeof window) ? ChunkLine::Bad : ChunkLine::NeedMore;
  base::ByteReader line(text.substr(0, end));
  size_t digits = 0;
  while (digits < line.remaining() && std::isxdigit(line.data()[digits])) ++digits;
  if (digits == 0 || digits > kMaxChunkDigits) return ChunkLine::Bad;
  uint64_t value = 0;
  // cap is the bound handed to hexNumber; a size it refuses makes the line Bad.
  if (!line.hexNumber(cap, value)) return ChunkLine::Bad;
  uint8_t next = 0;
  // A chunk extension is allowed and ignored; anything else after the digits is not.
  if (line.peekU8(next) && next != ';') return ChunkLine::Bad;
  size = value;
  // For example, "1a;x\r\n" gives a size of 26 and a lineLength of 6.
  lineLength = static_cast<int>(end) + 2;
  return ChunkLine::Ok;
}

ReadStep RequestAssembler::step(vcore_datanode* request, ReadEvent event) {
  const int length = vcore_datanode_length(request);
  // The chain's whole length is checked on every call, so a request past maxRequest is refused as
  // soon as its bytes arrive.
  if (static_cast<uint64_t>(length) > limits_.maxRequest) return ReadStep::Bad;
  ReadStep result = ReadStep::NeedMore;
  if (headEnd_ < 0) result = readHead(request, length);
  if (result == ReadStep::Bad) return result;
  if (headEnd_ >= 0) {
    switch (body_) {
      case Body::None:
        requestLength_ = headEnd_;
        return ReadStep::Done;
      case Body::Length:
        // Extra bytes beyond Content-Length still give Done. For example, headEnd_ 100,
        // contentLength_ 20 and length 130 give requestLength_ 120.
        if (static_cast<uint64_t>(length - headEnd_) >= contentLength_) {
          requestLength_ = headEnd_ + static_cast<int>(contentLength_);
          return ReadStep::Done;
        }
        break;
      case Body::Chunked:
        result = walkChunks(request, length);
        if (result != ReadStep::NeedMore) return result;
        break;
    }
  }
  // A peer that closes before the request is complete is Bad; otherwise the caller reads again.
  return event == ReadEvent::Closed ? ReadStep::Bad : ReadStep::NeedMore;
}

ReadStep RequestAssembler::readHead(vcore_datanode* request, int length) {
  const int found = vcore_datanode_findString(request, scanFrom_, "\r\n\r\n");
  if (found < 0) {
    // A head with no blank line yet is refused once the buffered bytes exceed maxHead.
    if (length > limits_.maxHead) return ReadStep::Bad;
    // The next search starts three bytes before the end, so a CR LF CR LF split across reads is
    // still found. For example, length 10 gives scanFrom_ 7.
    scanFrom_ = length > 3 ? length - 3 : 0;
    return ReadStep::NeedMore;
  }
  if (found + 4 > limits_.maxHead) return ReadStep::Bad;
  // The copy stops after the first CR LF of the blank line, so the last header line still ends in
  // CR LF for nextLine.
  std::vector<char> bytes(static_cast<size_t>(found) + 2);
  vcore_datanode_getData(request, bytes.data(), static_cast<int>(bytes.size()));
  base::ByteReader head(bytes.data(), bytes.size());
  // Blank lines before the request line are skipped, as the form parser skips them.
  while (!head.atEnd() && (head.data()[0] == '\r' || head.data()[0] == '\n' || isBlank(head.data()[0])))
    (void)head.skip(1);
  base::ByteReader line;
  if (!nextLine(head, line)) return ReadStep::Bad;
  // Only the request line's prefix decides isOptions_.
  isOptions_ = line.text().starts_with("OPTIONS");
  bool hasLength = false, hasChunked = false;
  while (!head.atEnd()) {
    if (!nextLine(head, line)) return ReadStep::Bad;
    std::string_view name, value;
    if (!splitHeader(line, name, value)) continue;
    if (nameIs(name, "Content-Length")) {
      // An empty value counts as no length; more than one length is refused.
      if (value.empty()) continue;
      base::ByteReader number(value);
      uint64_t n = 0;
      // A second Content-Length is refused even when it repeats the first, as is a value with
      // trailing text such as "12abc".
      if (hasLength || !number.decimal(limits_.maxRequest, n) || !number.atEnd()) return ReadStep::Bad;
      hasLength = true;
      contentLength_ = n;
    } else if (nameIs(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding value counts as chunked; the value is not read.
      hasChunked = true;
    } else if (nameIs(name, "Host")) {
      // A repeated Host or Origin makes the request Bad, so the stored value is the only one sent.
      if (hasHost_) return ReadStep::Bad;
      hasHost_ = true;
      host_ = value;
    } else if (nameIs(name, "Origin")) {
      if (hasOrigin_) return ReadStep::Bad;
      hasOrigin_ = true;
      origin_ = value;
    }
  }
  // Both framings at once is how requests are smuggled.
  if (hasLength && hasChunked) return ReadStep::Bad;
  headEnd_ = found + 4;
  // The body must fit in what maxRequest leaves after the head. With the defaults and a 1,000-byte
  // head, that is at most 67,107,864 bytes.
  if (hasLength && contentLength_ > limits_.maxRequest - static_cast<uint64_t>(headEnd_)) return ReadStep::Bad;
  body_ = hasLength ? Body::Length : hasChunked ? Body::Chunked : Body::None;
  chunkPos_ = headEnd_;
  return ReadStep::NeedMore;
}

// chunkPos_ advances only past a complete chunk, so a chunk split across reads is parsed again
// from its size line on the next call.
ReadStep RequestAssembler::walkChunks(vcore_datanode* request, int length) {
  while (chunkPos_ < length) {
    uint64_t size = 0;
    int lineLength = 0;
    switch (readChunkLine(request, chunkPos_, limits_.maxRequest, size, lineLength)) {
      case ChunkLine::NeedMore: return ReadStep::NeedMore;
      case ChunkLine::Bad: return ReadStep::Bad;
      case ChunkLine::Ok: break;
    }
    const uint64_t dataStart = static_cast<uint64_t>(chunkPos_) + static_cast<uint64_t>(lineLength);
    // The cap is checked before waiting for data, so a chunk announced beyond maxRequest is
    // refused without buffering it.
    if (dataStart + size + 2 > limits_.maxRequest) return ReadStep::Bad;
    const uint64_t dataEnd = dataStart + size;
    if (dataEnd + 2 > static_cast<uint64_t>(length)) return ReadStep::NeedMore;
    const int end = static_cast<int>(dataEnd);
    // Each chunk's data must be followed by exactly CR LF.
    if (vcore_datanode_getByte(request, end) != '\r' || vcore_datanode_getByte(request, end + 1) != '\n')
      return ReadStep::Bad;
    chunkPos_ = end + 2;
    if (size == 0) {
      // The last chunk's CR LF is the empty trailer line; trailers are not accepted.
      requestLength_ = chunkPos_;
      return ReadStep::Done;
    }
  }
  return ReadStep::NeedMore;
}

int VyrDisposeChunkedData(vcore_datanode* request) {
  if (!request) return 0;
  RequestAssembler assembler;
  // A fresh assembler reads the whole buffer; NeedMore and Bad both give 0.
  return assembler.step(request, ReadEvent::NoData) == ReadStep::Done && assembler.chunked() ? 1 : 0;
}

int VyrTrimChunkedData(vcore_datanode* request) {
  if (!request) return 0;
  RequestAssembler assembler;
  if (assembler.step(request, ReadEvent::NoData) != ReadStep::Done || !assembler.chunked()) return 0;
  // This is the same head end the assembler found, since both search from byte 0.
  const int headEnd = vcore_datanode_findString(request, 0, "\r\n\r\n") + 4;
  // requestLength() bounds the head plus all chunk data, because size lines and CR LFs are
  // dropped.
  std::vector<char> joined(static_cast<size_t>(assembler.requestLength()));
  vcore_datanode_getData(request, joined.data(), headEnd);
  size_t used = static_cast<size_t>(headEnd);
  int pos = headEnd;
  for (;;) {
    uint64_t size = 0;
    int lineLength = 0;
    // The chunks were already checked by step, so no cap is applied here.
    if (readChunkLine(request, pos, UINT64_MAX, size, lineLength) != ChunkLine::Ok) return 0;
    if (size == 0) break;
    vcore_datanode_getSubData(request, pos + lineLength, joined.data() + used, static_cast<int>(size));
    used += size;
    // The next size line follows the data and its CR LF. For example, "5\r\nhello\r\n0\r\n\r\n"
    // after the head copies 5 bytes, then moves 3+5+2=10 to "0\r\n".
    pos += lineLength + static_cast<int>(size) + 2;
  }
  // The head is kept byte for byte, its Transfer-Encoding header included.
  vcore_datanode_reset(request);
  vcore_datanode_append(request, joined.data(), static_cast<int>(used));
  return 1;
}
