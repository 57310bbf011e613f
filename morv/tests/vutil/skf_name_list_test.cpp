// Reading a token's name lists: every name bounded by the bytes that remain, sizes the token
// reports clamped to what was asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vutil/skf_name_list.h"

namespace {

using Names = std::vector<std::string>;
using vutil::skf::fetchNameList;
using vutil::skf::parseNameList;

// Keeps embedded NUL bytes, since the lists below are built with explicit lengths.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

struct ParseCase {
  const char* why;
  std::string list;
  Names names;
};

TEST(SkfNameList, Parse) {
  const std::string longName(256, 'n');
  const std::string longestName(255, 'm');
  // Names are NUL-separated; the walk stops at an empty name or at the end of the bytes, so
  // "a\0\0b\0\0" yields only "a", while a 256-byte name is skipped and the walk continues after
  // it.
  const ParseCase cases[] = {
      {"two names and the list's terminator", std::string("dev1\0dev2\0\0", 11), {"dev1", "dev2"}},
      {"empty list", std::string("\0", 1), {}},
      {"no bytes at all", "", {}},
      {"the empty name ends the walk", std::string("a\0\0b\0\0", 6), {"a"}},
      {"last name without terminator ends at the bytes", std::string("dev1\0dev2", 9), {"dev1", "dev2"}},
      {"a single name without any terminator", "dev1", {"dev1"}},
      {"a name of 256 bytes is skipped, the next one kept", longName + std::string("\0ok\0\0", 5), {"ok"}},
      {"a name of 255 bytes fits", longestName + std::string("\0\0", 2), {longestName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.names, parseNameList(bytesOf(c.list)));
  }
}

// A scripted token: what it announces, what it writes and what it then claims to have written.
struct ScriptedEnum {
  // The size the first call, with a null list, reports.
  ULONG announced;
  std::string written;
  // The size the second call reports as written, which may differ from the bytes actually written.
  ULONG claimed;
  ULONG sizeRv = SAR_OK;
  ULONG listRv = SAR_OK;
  ULONG bufferSeen = 0;  // the size the second call was offered
  int calls = 0;

  // Mimics an SKF enumeration call: a null list asks only for the size; otherwise it records the
  // offered size, copies what fits and reports claimed as the written size.
  ULONG operator()(LPSTR list, ULONG* size) {
    ++calls;
    if (list == nullptr) {
      *size = announced;
      return sizeRv;
    }
    bufferSeen = *size;
    // Never writes past the offered buffer: with 5 bytes offered, at most 5 bytes of written are
    // copied.
    const size_t n = std::min<size_t>(written.size(), *size);
    std::copy(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(n), list);
    *size = claimed;
    return listRv;
  }
};

struct FetchCase {
  const char* why;
  ScriptedEnum token;
  ULONG rv;
  Names names;
};

TEST(SkfNameList, FetchAsksForTheSizeAndStaysWithinIt) {
  const FetchCase cases[] = {
      {"well-behaved token", {11, std::string("dev1\0dev2\0\0", 11), 11}, SAR_OK, {"dev1", "dev2"}},
      {"claims more than it was given: clamped", {5, std::string("dev1\0", 5), 5 + 4096}, SAR_OK, {"dev1"}},
      {"no terminators and the whole buffer used", {4, "dev1", 4}, SAR_OK, {"dev1"}},
      {"claims fewer bytes than it wrote", {11, std::string("dev1\0dev2\0\0", 11), 3}, SAR_OK, {"dev"}},
      {"announces nothing: no second call", {0, "", 0}, SAR_OK, {}},
      {"announces more than any list may hold", {0x7FFFFFFF, "", 0}, SAR_INDATALENERR, {}},
      {"size query fails", {0, "", 0, SAR_FAIL}, SAR_FAIL, {}},
      {"list grew between the calls", {5, "", 0, SAR_OK, SAR_BUFFER_TOO_SMALL}, SAR_BUFFER_TOO_SMALL, {}},
  };
  // Each case is copied so its token counts its own calls; std::ref below makes fetchNameList call
  // this copy, leaving calls and bufferSeen readable afterwards.
  for (auto c : cases) {
    SCOPED_TRACE(c.why);
    // The names start non-empty, so each case proves they are replaced, and on failure cleared.
    Names names{"stale"};
    const ULONG rv = fetchNameList(std::ref(c.token), names);
    EXPECT_EQ(c.rv, rv);
    EXPECT_EQ(c.names, names) << "a failure leaves no names";
    // When the list was asked for, the buffer offered was exactly the announced size.
    if (c.token.calls == 2) EXPECT_EQ(c.token.announced, c.token.bufferSeen);
  }
}

}  // namespace
