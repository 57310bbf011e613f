/*
 * Tests vcore_datanode, a chain of nodes that each hold a block of 8192 bytes and that grows as
 * bytes are appended, together with the readers that address bytes by absolute position across
 * node borders. Through the internal header the tests read node fields (next, capacity, free,
 * data) to see how the bytes fill the nodes, and the internal step counter to bound how many node
 * steps a pass costs. A random test compares every operation with a std::string model, and a
 * ten-megabyte chain bounds sequential reads, searches and appends. Chain owns the head node and
 * releases it with vcore_datanode_free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/owners.h"
#include "morv/vcore_datanode.h"
#include "vcore/internal.h"
#include "morv/vcore_errors.h"

namespace {

using Chain = base::COwned<vcore_datanode, &vcore_datanode_free>;

// A new chain starts as one empty node.
Chain newChain() { return Chain(vcore_datanode_new()); }

// Bytes used in each node, head first, taken as capacity minus free.
std::vector<int> usedPerNode(const vcore_datanode* node) {
  std::vector<int> used;
  for (; node != nullptr; node = node->next) used.push_back(node->capacity - node->free);
  return used;
}

// Reads the whole chain through vcore_datanode_getData; an empty chain returns "" without calling
// it, because getData refuses a length of 0.
std::string contentOf(vcore_datanode* node) {
  const int length = vcore_datanode_length(node);
  if (length == 0) return "";
  std::string out(static_cast<size_t>(length), '\0');
  EXPECT_EQ(length, vcore_datanode_getData(node, out.data(), length));
  return out;
}

// Asserts that the full count was appended; a failure returns from this helper only, so the
// calling test carries on.
void append(vcore_datanode* node, const std::string& bytes) {
  ASSERT_EQ(static_cast<int>(bytes.size()), vcore_datanode_append(node, bytes.data(), static_cast<int>(bytes.size())));
}

// 20000 bytes split as 8192 + 8192 + 3616.
TEST(DataNode, FillsBlocksOfExactly8192Bytes) {
  auto chain = newChain();
  EXPECT_EQ(std::vector<int>{0}, usedPerNode(chain.get()));
  append(chain.get(), std::string(8192, 'a'));
  // A node filled exactly gains no successor until the next byte arrives.
  EXPECT_EQ(std::vector<int>{8192}, usedPerNode(chain.get())) << "exactly full, no second node yet";
  append(chain.get(), "b");
  EXPECT_EQ((std::vector<int>{8192, 1}), usedPerNode(chain.get()));

  auto big = newChain();
  append(big.get(), std::string(20000, 'x'));
  EXPECT_EQ((std::vector<int>{8192, 8192, 3616}), usedPerNode(big.get()));
  EXPECT_EQ(20000, vcore_datanode_length(big.get()));
}

// A null chain, null bytes or a zero length append nothing and return 0, while a negative length
// is returned unchanged; the length check afterwards shows that none of them added bytes.
TEST(DataNode, AppendArgumentsAndForms) {
  auto chain = newChain();
  EXPECT_EQ(0, vcore_datanode_append(nullptr, "a", 1));
  EXPECT_EQ(0, vcore_datanode_append(chain.get(), nullptr, 1));
  EXPECT_EQ(0, vcore_datanode_append(chain.get(), "a", 0));
  EXPECT_EQ(-5, vcore_datanode_append(chain.get(), "a", -5)) << "a negative length comes back as it is";
  EXPECT_EQ(0, vcore_datanode_length(chain.get()));

  // appendInt writes the decimal text and returns its length: "-42" is 3 characters and INT32_MIN
  // is 11.
  EXPECT_EQ(3, vcore_datanode_appendInt(chain.get(), -42));
  EXPECT_EQ(11, vcore_datanode_appendInt(chain.get(), INT32_MIN));
  EXPECT_EQ(4, vcore_datanode_appendString(chain.get(), "{\"a\""));
  EXPECT_EQ(0, vcore_datanode_appendString(chain.get(), ""));
  EXPECT_EQ(0, vcore_datanode_appendString(chain.get(), nullptr));
  EXPECT_EQ(0, vcore_datanode_appendString(nullptr, "x"));
  EXPECT_EQ(0, vcore_datanode_appendInt(nullptr, 1));
  // The three appended texts follow one another without separators.
  EXPECT_EQ("-42-2147483648{\"a\"", contentOf(chain.get()));
  EXPECT_EQ(0, vcore_datanode_length(nullptr));
}

// reset returns the same head, drops every later node, empties the head and zeroes its block; a
// null chain gives null.
TEST(DataNode, ResetKeepsOneEmptyNode) {
  auto chain = newChain();
  append(chain.get(), std::string(20000, 'x'));
  vcore_datanode* first = chain.get();
  EXPECT_EQ(first, vcore_datanode_reset(first));
  EXPECT_EQ(std::vector<int>{0}, usedPerNode(first));
  EXPECT_EQ(0, vcore_datanode_length(first));
  EXPECT_EQ(0, first->data[0]) << "the block is zeroed";
  append(first, "POST");
  EXPECT_EQ('P', vcore_datanode_getByte(first, 0)) << "the next append starts at position 0";
  EXPECT_EQ(nullptr, vcore_datanode_reset(nullptr));
}

// 9000 bytes take two nodes; clear keeps both but marks them empty and zeroes their content.
TEST(DataNode, ClearKeepsTheNodes) {
  auto chain = newChain();
  append(chain.get(), std::string(9000, 'x'));
  vcore_datanode_clear(chain.get());
  EXPECT_EQ((std::vector<int>{0, 0}), usedPerNode(chain.get()));
  EXPECT_EQ(0, vcore_datanode_getByte(chain.get(), 0));
  append(chain.get(), std::string(8200, 'y'));
  // 8200 = 8192 + 8, so the kept first node is refilled to the full before the kept second node is
  // used.
  EXPECT_EQ((std::vector<int>{8192, 8}), usedPerNode(chain.get())) << "refills the kept nodes in order";
  EXPECT_EQ('y', vcore_datanode_getByte(chain.get(), 8199));
}

// 8191 bytes of 'a' put "b" at the last position of the first node and "c" at the first position
// of the second; the total is 8191 + 2 + 10 = 8203.
TEST(DataNode, ReadsByPosition) {
  auto chain = newChain();
  append(chain.get(), std::string(8191, 'a') + "bc" + std::string(10, 'd'));  // "bc" straddles two nodes
  const int length = vcore_datanode_length(chain.get());
  EXPECT_EQ(8203, length);
  EXPECT_EQ('b', vcore_datanode_getByte(chain.get(), 8191));
  EXPECT_EQ('c', vcore_datanode_getByte(chain.get(), 8192));
  // Position 0 after position 8192 makes the reader go back to the first node.
  EXPECT_EQ('a', vcore_datanode_getByte(chain.get(), 0)) << "reading backwards after the cursor moved";
  // Positions outside 0 to length - 1 and a null chain read as 0.
  EXPECT_EQ(0, vcore_datanode_getByte(chain.get(), length));
  EXPECT_EQ(0, vcore_datanode_getByte(chain.get(), -1));
  EXPECT_EQ(0, vcore_datanode_getByte(nullptr, 0));

  char out[16] = {};
  // Asking for more than remains returns only what remains: from length - 3 that is 3 bytes.
  EXPECT_EQ(3, vcore_datanode_getSubData(chain.get(), length - 3, out, 10));
  EXPECT_EQ("ddd", std::string(out, 3));
  // Positions 8190 to 8193 span the border between the nodes.
  EXPECT_EQ(4, vcore_datanode_getSubData(chain.get(), 8190, out, 4));
  EXPECT_EQ("abcd", std::string(out, 4));
  // A zero count returns 0, a start at the length gives VCORE_ERR_NOT_FOUND, and a negative start
  // or count or a null argument gives VCORE_ERR_ARG.
  EXPECT_EQ(0, vcore_datanode_getSubData(chain.get(), 5, out, 0));
  EXPECT_EQ(VCORE_ERR_NOT_FOUND, vcore_datanode_getSubData(chain.get(), length, out, 1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_getSubData(chain.get(), -1, out, 1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_getSubData(chain.get(), 0, out, -1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_getSubData(chain.get(), 0, nullptr, 1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_getSubData(nullptr, 0, out, 1));

  // getData copies the first len bytes; a zero len or a null out is refused, and an empty chain
  // returns 0.
  EXPECT_EQ(5, vcore_datanode_getData(chain.get(), out, 5));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_getData(chain.get(), out, 0));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_getData(chain.get(), nullptr, 5));
  auto empty = newChain();
  EXPECT_EQ(0, vcore_datanode_getData(empty.get(), out, 5));
}

// Find returns the absolute position of the first match at or after start, or -1; a start at or
// past the end gives -1 rather than an error, and only an empty pattern is refused.
TEST(DataNode, Find) {
  auto chain = newChain();
  append(chain.get(), "abcabc");
  struct Case { const char* why; int start; std::string bytes; int result; };
  const Case cases[] = {
      {"first match", 0, "bc", 1},
      {"start skips the first", 2, "bc", 4},
      {"too few bytes after start", 5, "bc", -1},
      {"start at the end", 6, "c", -1},
      {"start past the end", 9, "c", -1},
      {"longer than the content", 0, "abcabca", -1},
      {"the whole content", 0, "abcabc", 0},
      {"absent", 0, "cb", -1},
      {"empty text is refused", 0, "", VCORE_ERR_ARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.result, vcore_datanode_findString(chain.get(), c.start, c.bytes.c_str()));
  }
  // The form with an explicit length refuses a negative start, a zero length and null arguments.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_find(chain.get(), -1, "a", 1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_find(chain.get(), 0, "a", 0));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_find(chain.get(), 0, nullptr, 1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_find(nullptr, 0, "a", 1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_datanode_findString(chain.get(), 0, nullptr));

  auto straddling = newChain();
  // 8190 bytes of 'x' put two bytes of the pattern in each node.
  append(straddling.get(), std::string(8190, 'x') + "\r\n\r\nbody");
  EXPECT_EQ(8190, vcore_datanode_findString(straddling.get(), 0, "\r\n\r\n")) << "a match across two nodes";
}

// startsWith skips leading blanks, tabs, CR and LF and then compares the prefix, returning 1 or 0;
// null arguments give 0.
TEST(DataNode, StartsWithAfterWhiteSpace) {
  struct Case { const char* why; std::string content; const char* prefix; int result; };
  const Case cases[] = {
      {"blanks and a line break before", "  \r\nPOST /x", "POST", 1},
      {"another method", "  \r\nPOST /x", "OPTIONS", 0},
      {"only white space", " \t\r\n", "POST", 0},
      {"content shorter than the prefix", "POS", "POST", 0},
      {"empty chain", "", "POST", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto chain = newChain();
    if (!c.content.empty()) append(chain.get(), c.content);
    EXPECT_EQ(c.result, vcore_datanode_startsWith(chain.get(), c.prefix, static_cast<int>(strlen(c.prefix))));
  }
  auto chain = newChain();
  // 8191 spaces leave the first byte of "OPTIONS" in the first node and the rest in the second.
  append(chain.get(), std::string(8191, ' ') + "OPTIONS");
  EXPECT_EQ(1, vcore_datanode_startsWith(chain.get(), "OPTIONS", 7)) << "prefix across two nodes";
  EXPECT_EQ(0, vcore_datanode_startsWith(chain.get(), nullptr, 7));
  EXPECT_EQ(0, vcore_datanode_startsWith(nullptr, "O", 1));
}

// setByte writes '}' at a position and ignores positions outside the content: with 11 bytes,
// position 11 and -1 change nothing, and position 10 turns the trailing ',' into '}'.
TEST(DataNode, SetByteClosesTheJsonBody) {
  auto chain = newChain();
  append(chain.get(), "{\"err\":\"0\",");
  const int length = vcore_datanode_length(chain.get());
  vcore_datanode_setByte(chain.get(), length);
  vcore_datanode_setByte(chain.get(), -1);
  EXPECT_EQ("{\"err\":\"0\",", contentOf(chain.get()));
  vcore_datanode_setByte(chain.get(), length - 1);
  EXPECT_EQ("{\"err\":\"0\"}", contentOf(chain.get()));
}

// Freeing the second node cuts the chain after the head, so the length drops to 8192.
TEST(DataNode, FreeingAnInnerNodeEndsTheChainBeforeIt) {
  auto chain = newChain();
  append(chain.get(), std::string(20000, 'x'));
  EXPECT_EQ('x', vcore_datanode_getByte(chain.get(), 19999));  // the cursor now sits in the third node
  vcore_datanode_free(chain->next);
  EXPECT_EQ(nullptr, chain->next);
  EXPECT_EQ(8192, vcore_datanode_length(chain.get()));
  // The read cursor had stood in the third node, so this read proves that the reader does not keep
  // using a node that was cut off.
  EXPECT_EQ(0, vcore_datanode_getByte(chain.get(), 19999)) << "no read through a released node";
  // Appending after the cut extends the chain from the head.
  append(chain.get(), "y");
  EXPECT_EQ('y', vcore_datanode_getByte(chain.get(), 8192));
}

// The cursors must never change a result: random operations against a plain string.
TEST(DataNode, AgreesWithAPlainStringUnderRandomOperations) {
  // A fixed seed makes a failing round repeat.
  std::mt19937 gen(20240501);
  auto chain = newChain();
  std::string model;
  // A number from 0 to n - 1.
  auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE(round);
    const int length = static_cast<int>(model.size());
    // Appends and finds take two of ten choices each, and the rest go to single-byte reads,
    // sub-range reads, setByte, length, rare emptying and read bursts.
    switch (pick(10)) {
      case 0:
      case 1: {
        // One append in four is up to 20000 bytes long, so it crosses several nodes; the others
        // are at most 300 bytes.
        std::string bytes(static_cast<size_t>(1 + pick(pick(4) == 0 ? 20000 : 300)), '\0');
        // Three letters make partial matches common in the find case.
        for (auto& b : bytes) b = static_cast<char>('a' + pick(3));
        append(chain.get(), bytes);
        model += bytes;
        break;
      }
      case 2: {
        // Positions run from -1 to length, covering both out-of-range ends.
        const int pos = pick(length + 2) - 1;
        const unsigned char expected = pos >= 0 && pos < length ? static_cast<unsigned char>(model[pos]) : 0;
        ASSERT_EQ(expected, vcore_datanode_getByte(chain.get(), pos));
        break;
      }
      case 3:
      case 4: {
        // The start may lie up to two past the end; the model then expects no match.
        const int start = pick(length + 3);
        std::string pattern(static_cast<size_t>(1 + pick(6)), '\0');
        for (auto& b : pattern) b = static_cast<char>('a' + pick(3));
        const size_t found = start <= length ? model.find(pattern, static_cast<size_t>(start)) : std::string::npos;
        ASSERT_EQ(found == std::string::npos ? -1 : static_cast<int>(found),
                  vcore_datanode_find(chain.get(), start, pattern.data(), static_cast<int>(pattern.size())));
        break;
      }
      case 5: {
        const int start = pick(length + 2);
        const int len = pick(10000);
        // Reads into a buffer of at least one byte, even when len is 0.
        std::vector<char> out(static_cast<size_t>(len) + 1);
        const int got = vcore_datanode_getSubData(chain.get(), start, out.data(), len);
        // Any start at or past the end gives VCORE_ERR_NOT_FOUND; otherwise the count is clipped
        // to what remains.
        if (start >= length) {
          ASSERT_EQ(VCORE_ERR_NOT_FOUND, got);
        } else {
          ASSERT_EQ(std::min(len, length - start), got);
          ASSERT_EQ(model.substr(static_cast<size_t>(start), static_cast<size_t>(got)), std::string(out.data(), static_cast<size_t>(got)));
        }
        break;
      }
      case 6:
        if (length > 0) {
          const int pos = pick(length);
          vcore_datanode_setByte(chain.get(), pos);
          // setByte writes '}' at the position, so the model does the same.
          model[static_cast<size_t>(pos)] = '}';
        }
        break;
      case 7:
        ASSERT_EQ(length, vcore_datanode_length(chain.get()));
        break;
      case 8:
        // Only one time in eight does this case empty the chain, so the content can grow over many
        // nodes.
        if (pick(8) == 0) {
          // Both reset and clear leave no content, so the model is emptied either way.
          if (pick(2) == 0) vcore_datanode_reset(chain.get());
          else vcore_datanode_clear(chain.get());
          model.clear();
        }
        break;
      default:
        for (int i = 0; i < 50 && length > 0; ++i) {  // a forward scan as the request parser does
          const int pos = pick(length);
          ASSERT_EQ(static_cast<unsigned char>(model[pos]), vcore_datanode_getByte(chain.get(), pos));
        }
    }
  }
  // The final content must match the model exactly.
  EXPECT_EQ(model, contentOf(chain.get()));
}

TEST(DataNode, TenMegabyteChainIsReadAndSearchedInLinearSteps) {
  // 10 MiB make 1280 full nodes.
  constexpr int kSize = 10 * 1024 * 1024;
  constexpr uint64_t kNodes = kSize / 8192;
  auto chain = newChain();
  const std::string piece(4096, 'a');  // arrives as a socket would deliver it
  // 2559 pieces of 4096 bytes, then one last piece of 4096, total exactly kSize. The last piece
  // ends "aaab\r\n\r\n", so "aaab" starts at kSize - 8, "b" at kSize - 5, and the last "\r\n" at
  // kSize - 2.
  for (int i = 0; i < kSize / 4096 - 1; ++i) append(chain.get(), piece);
  append(chain.get(), std::string(4096 - 8, 'a') + "aaab\r\n\r\n");

  // A walk from the chain's start for every byte would take about kSize * kNodes / 2
  // steps (some 6.7e9); a cursor keeps each pass within a few times kNodes.
  auto stepsOf = [](auto operation) {
    // The difference of the internal step counter before and after one operation.
    const uint64_t before = vcore::datanodeStepCount();
    operation();
    return vcore::datanodeStepCount() - before;
  };
  EXPECT_LE(stepsOf([&] { EXPECT_EQ(kSize, vcore_datanode_length(chain.get())); }), 2 * kNodes);
  EXPECT_LE(stepsOf([&] {
              // The scan stops at the first byte that is not 'a', the "b" at kSize - 5.
              for (int pos = 0; pos < kSize; ++pos)
                if (vcore_datanode_getByte(chain.get(), pos) != 'a') {
                  EXPECT_GE(pos, kSize - 5);
                  break;
                }
            }),
            2 * kNodes);
  // Many partial matches of "aaab" before the real one.
  EXPECT_LE(stepsOf([&] { EXPECT_EQ(kSize - 5, vcore_datanode_findString(chain.get(), 0, "b\r\n\r\n")); }), 4 * kNodes);
  EXPECT_LE(stepsOf([&] { EXPECT_EQ(kSize - 8, vcore_datanode_findString(chain.get(), 0, "aaab")); }), 4 * kNodes);
  EXPECT_LE(stepsOf([&] { EXPECT_EQ(kSize - 2, vcore_datanode_findString(chain.get(), kSize - 3, "\r\n")); }),
            2 * kNodes);
  std::vector<char> out(kSize);
  EXPECT_LE(stepsOf([&] { EXPECT_EQ(kSize, vcore_datanode_getData(chain.get(), out.data(), kSize)); }), 2 * kNodes);
  // Appending one byte must not walk the 1280 nodes to reach the end of the chain.
  EXPECT_LE(stepsOf([&] { append(chain.get(), "x"); }), 4u);
}

}  // namespace
