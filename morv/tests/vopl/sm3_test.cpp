/*
 * Tests the SM3 digest functions from several sides. Fixed digests cover the standard's two
 * examples and the empty message. The incremental init/update/final path is checked against the
 * one-shot sm3_hash over every two-way split and over random piece sizes. Results are also
 * compared with OpenSSL's EVP and command line and, when installed, with sm-crypto under node. Two
 * tests reach into the context: one shows that sm3_compress changes only the chaining state, and
 * the other plants a byte count near 2^32. The last test compares the scalar and AVX2 compression
 * paths of vopl::sm3.
 */
#include "morv/sm3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vopl/sm3_paths.h"

using testing_support::fromHex;
using testing_support::randomBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::toHex;

namespace {

// Copies the characters without a terminator, so the messages hash exactly as the bytes the
// standard gives.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::string hashHex(const std::vector<uint8_t>& data) {
  uint8_t out[32];
  // The length is narrowed to int because sm3_hash takes an int; every input in these tests stays
  // far below INT_MAX, the largest being 70001 bytes.
  sm3_hash(data.data(), static_cast<int>(data.size()), out);
  return toHex(out, 32);
}

// Feeds the data in pieces whose sizes come from the generator (1 to maxPiece bytes each).
std::string hashInPieces(const std::vector<uint8_t>& data, std::mt19937& gen, size_t maxPiece) {
  sm3_context ctx;
  sm3_init(&ctx);
  size_t at = 0;
  while (at < data.size()) {
    // The last piece is clipped to what is left. With maxPiece 200, 3 bytes left and gen() giving
    // 150, the piece is min(3, 151) = 3. With maxPiece 1 every piece is 1 byte whatever gen
    // returns.
    const size_t piece = std::min(data.size() - at, 1 + gen() % maxPiece);
    sm3_update(&ctx, data.data() + at, static_cast<int>(piece));
    at += piece;
  }
  uint8_t out[32];
  sm3_final(&ctx, out);
  return toHex(out, 32);
}

std::string opensslSm3(const std::vector<uint8_t>& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed EVP_Digest is recorded but still returns the hex of whatever len reports, so the
  // digest comparison that follows fails too.
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &len, EVP_sm3(), nullptr));
  return toHex(out, len);
}

// GB/T 32905-2016 appendix A and the digest of the empty message.
const std::string kEmptyDigest = "1AB21D8355CFA17F8E61194831E81A8F22BEC8C728FEFB747ED035EB5082AA2B";
const std::string kAbcDigest = "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0";
// Digest of the 64-byte message "abcd" repeated 16 times.
const std::string kAbcd16Digest =
    "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732";

}  // namespace

TEST(Sm3, StandardExamplesWholeAndSplit) {
  struct Case {
    const char* why;
    std::string message;
    std::string digest;
  };
  // Exactly one 64-byte block, so its padding has to go into a second block.
  std::string abcd16;
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  const Case cases[] = {
      {"example 1: three bytes", "abc", kAbcDigest},
      {"example 2: one whole block", abcd16, kAbcd16Digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto data = bytesOf(c.message);
    EXPECT_EQ(c.digest, hashHex(data));
    // Splits run from 1 to size - 1, so both updates get data. For the 64-byte case that is 63
    // splits, each leaving a different partial block buffered between calls.
    for (size_t split = 1; split < data.size(); ++split) {
      sm3_context ctx;
      sm3_init(&ctx);
      sm3_update(&ctx, data.data(), static_cast<int>(split));
      sm3_update(&ctx, data.data() + split, static_cast<int>(data.size() - split));
      uint8_t out[32];
      sm3_final(&ctx, out);
      EXPECT_EQ(c.digest, toHex(out, 32)) << "split at " << split;
    }
    // The seed does not matter here because maxPiece 1 forces one-byte pieces.
    std::mt19937 gen(1);
    EXPECT_EQ(c.digest, hashInPieces(data, gen, 1)) << "one byte at a time";
  }
}

TEST(Sm3, EmptyMessage) {
  uint8_t out[32];
  // A null pointer with length 0 must be accepted and hash as the empty message.
  sm3_hash(nullptr, 0, out);
  EXPECT_EQ(kEmptyDigest, toHex(out, 32));
  const uint8_t ignored[1] = {0x61};
  // The byte behind the pointer must not be absorbed when the length is negative.
  sm3_hash(ignored, -5, out);
  EXPECT_EQ(kEmptyDigest, toHex(out, 32)) << "negative length is the empty message";

  sm3_context ctx;
  sm3_init(&ctx);
  // Updates with zero and negative lengths must leave the context as init set it.
  sm3_update(&ctx, ignored, 0);
  sm3_update(&ctx, ignored, -1);
  sm3_final(&ctx, out);
  EXPECT_EQ(kEmptyDigest, toHex(out, 32)) << "init, no data, final";
}

TEST(Sm3, CompressTouchesOnlyTheState) {
  const auto abcd = bytesOf("abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd");
  sm3_context ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, abcd.data(), 5);
  const sm3_context before = ctx;
  // Five bytes are already buffered, yet compressing a whole block straight into the context must
  // leave the byte count and the buffered bytes alone and change only the state.
  sm3_compress(abcd.data(), &ctx);
  EXPECT_EQ(before.total[0], ctx.total[0]);
  EXPECT_EQ(before.total[1], ctx.total[1]);
  // Only the first 5 buffer bytes are compared, because the rest of the buffer was never written.
  EXPECT_EQ(0, memcmp(before.buffer, ctx.buffer, 5));
  EXPECT_NE(0, memcmp(before.state, ctx.state, sizeof ctx.state));

  // The first block of the 64-byte example, compressed by hand, then its padding block.
  sm3_context manual;
  sm3_init(&manual);
  sm3_compress(abcd.data(), &manual);
  // Padding block for a message of exactly 64 bytes: the 0x80 marker, zeros, then the 64-bit bit
  // length in bytes 56..63. 512 = 0x200, so byte 62 is 0x02 and byte 63 stays 0.
  uint8_t pad[64] = {0x80};
  pad[62] = 0x02;  // 512 bits, big-endian
  sm3_compress(pad, &manual);
  uint8_t out[32];
  for (int i = 0; i < 8; ++i) {
    // Writes each state word big-endian, so k = 0 takes the top byte; the hand-built digest can
    // then be compared with sm3_final's output.
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(manual.state[i] >> (24 - 8 * k));
  }
  EXPECT_EQ(kAbcd16Digest, toHex(out, 32));
}

// The byte count is two 32-bit words: a carry out of the low word must reach the bit length.
TEST(Sm3, ByteCountCarriesIntoHighWord) {
  sm3_context ctx;
  sm3_init(&ctx);
  ctx.total[0] = 0xFFFFFFC0u;  // as if 2^32 - 64 bytes had been absorbed
  const auto block = randomBytes(64 + 3, 9);
  // 0xFFFFFFC0 + 67 = 0x1_00000003, so the low word must wrap to 3 and the high word must become
  // 1. Because 0xFFFFFFC0 is a multiple of 64, the first 64 bytes form a whole block and 3 bytes
  // stay buffered.
  sm3_update(&ctx, block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(3u, ctx.total[0]);
  EXPECT_EQ(1u, ctx.total[1]);

  // Bit length 8 * (2^32 + 3) = 0x00000008_00000018 in the final block.
  sm3_context expected = ctx;
  // Expected last block: the 3 buffered bytes, 0x80 at index 3, then the bit length 2^35 + 24. Its
  // high word is 8, ending at byte 59, and its low word is 0x18, ending at byte 63; 3 + 1 + 8
  // bytes fit in one block.
  uint8_t tail[64] = {};
  memcpy(tail, ctx.buffer, 3);
  tail[3] = 0x80;
  tail[59] = 0x08;
  tail[63] = 0x18;
  // The copy already holds the chaining value after the first block, so compressing this tail
  // reproduces what sm3_final should compute.
  sm3_compress(tail, &expected);

  uint8_t out[32];
  sm3_final(&ctx, out);
  for (int i = 0; i < 8; ++i) {
    // Reassembles each output word big-endian before comparing it with the expected state word.
    EXPECT_EQ(expected.state[i], static_cast<uint32_t>(out[4 * i] << 24 | out[4 * i + 1] << 16 |
                                                       out[4 * i + 2] << 8 | out[4 * i + 3]));
  }
}

// The command line judges the padding boundaries (55 pads in its own block, 56 needs a second
// block), whole blocks and longer inputs.
TEST(Sm3, AgreesWithOpensslCommandLine) {
  TempDir dir;
  // 55 bytes plus the 0x80 marker and the 8-byte length fill one block exactly, while 56 needs a
  // second; 119/120 repeat that boundary one block later.
  for (size_t len : {0u, 1u, 3u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 70001u}) {
    SCOPED_TRACE(len);
    const auto data = randomBytes(len, static_cast<uint32_t>(len) + 100);
    const auto file = dir / ("m" + std::to_string(len));
    testing_support::writeFile(file, std::string(data.begin(), data.end()));
    // With -r, openssl prints the digest, a space and the file name, so the first 64 characters
    // are the digest. The path is quoted for the shell.
    const auto r = runCommand("openssl dgst -sm3 -r '" + file.string() + "'");
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::string expected = r.output.substr(0, 64);
    // openssl prints lowercase hex and toHex gives uppercase, so the judge's text is raised to
    // match.
    for (auto& ch : expected) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(expected, hashHex(data));
  }
}

TEST(Sm3, DifferentialAgainstEvpSm3InRandomSplits) {
  std::mt19937 gen(20161101);
  for (int round = 0; round < 300; ++round) {
    // The first 200 rounds use messages up to 299 bytes; the last 100 use messages up to 19999
    // bytes.
    const size_t len = gen() % (round < 200 ? 300 : 20000);
    const auto data = randomBytes(len, gen());
    // Every third round feeds pieces of 1 to 7 bytes, so most updates stay inside one block; the
    // other rounds use pieces up to 200 bytes.
    const size_t maxPiece = 1 + gen() % (round % 3 == 0 ? 7 : 200);
    SCOPED_TRACE("length " + std::to_string(len) + " pieces up to " + std::to_string(maxPiece));
    const std::string want = opensslSm3(data);
    ASSERT_EQ(want, hashInPieces(data, gen, maxPiece));
    ASSERT_EQ(want, hashHex(data));
  }
}

// A second opinion from the npm package sm-crypto, installed by the test set-up into the
// build folder; skipped where it is not installed.
TEST(Sm3, SmCryptoAgrees) {
  const std::filesystem::path modules = testing_support::smCryptoModules();
  // An empty path means the package was not found.
  if (modules.empty()) GTEST_SKIP() << "sm-crypto is not installed";
  TempDir dir;
  // The script hashes each argument as hex and prints one lowercase digest per line, reading '-'
  // as the empty message.
  testing_support::writeFile(dir / "sm3.js",
                             "const sm3 = require('sm-crypto').sm3;\n"
                             "for (const hex of process.argv.slice(2))\n"
                             "  console.log(sm3(Array.from(Buffer.from(hex === '-' ? '' : hex, "
                             "'hex'))));\n");
  std::string command = "NODE_PATH='" + modules.string() + "' node '" + (dir / "sm3.js").string() + "'";
  std::string expected;
  for (size_t len : {0u, 3u, 55u, 56u, 64u, 65u, 200u, 4096u}) {
    const auto data = randomBytes(len, static_cast<uint32_t>(len) + 7);
    // An empty hex string would add no argument to the unquoted command line, so the empty message
    // is sent as '-'.
    command += " " + (len == 0 ? std::string("-") : toHex(data));
    std::string want = hashHex(data);
    for (auto& ch : want) ch = static_cast<char>(tolower(ch));
    expected += want + "\n";
  }
  // A single node run hashes every length; its whole output must equal the expected lines in
  // argument order.
  const auto r = runCommand(command);
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(expected, r.output);
}

// The vector schedule against the scalar one: the same chaining values after every block of
// a long random message, in one call and block by block, and every message length up to
// three blocks hashed as OpenSSL hashes it.
TEST(Sm3Paths, VectorScheduleMatchesTheScalarOne) {
  using vopl::sm3::Path;
  // fastestPath must pick AVX2 exactly when the CPU reports both avx2 and bmi2, and fall back to
  // scalar otherwise.
  EXPECT_EQ(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") ? Path::kAvx2 : Path::kScalar,
            vopl::sm3::fastestPath());
  const auto blocks = randomBytes(64 * 300, 21);
  // Both paths start from the same arbitrary chaining values, so only the compression function is
  // compared, not the SM3 initial value.
  uint32_t scalar[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t vector[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t i = 0; i < 300; ++i) {
    vopl::sm3::compressBlocks(Path::kScalar, scalar, blocks.data() + 64 * i, 1);
    vopl::sm3::compressBlocks(Path::kAvx2, vector, blocks.data() + 64 * i, 1);
    ASSERT_EQ(0, std::memcmp(scalar, vector, sizeof scalar)) << "block " << i;
  }
  uint32_t together[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // One 300-block call from the same start must end at the chaining value the scalar run reached
  // block by block.
  vopl::sm3::compressBlocks(Path::kAvx2, together, blocks.data(), 300);
  EXPECT_EQ(0, std::memcmp(scalar, together, sizeof scalar));

  // Lengths 0 to 192 cover three blocks and every padding boundary in them, each checked against
  // EVP's SM3.
  for (size_t length = 0; length <= 192; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const auto data = randomBytes(length, 22 + static_cast<uint32_t>(length));
    uint8_t ours[32], judge[32];
    unsigned int judgeLength = 0;
    sm3_hash(data.data(), static_cast<int>(length), ours);
    ASSERT_EQ(1, EVP_Digest(data.data(), length, judge, &judgeLength, EVP_sm3(), nullptr));
    ASSERT_EQ(toHex(judge, 32), toHex(ours, 32));
  }
}
