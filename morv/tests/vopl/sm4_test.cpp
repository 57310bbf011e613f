// The SM4 block cipher against GB/T 32907-2016 Annex A and OpenSSL's own SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_sm4.h"
#include "morv/vopl_symcipher.h"

using testing_support::DiagnosticsRecorder;
using testing_support::fromHex;
using testing_support::randomBytes;
using testing_support::toHex;

namespace {

// GB/T 32907-2016 Annex A: key and plaintext of both examples.
const auto kStandardKey = fromHex("0123456789abcdeffedcba9876543210");

// OpenSSL's own SM4 over the same data: an implementation we did not write.
std::vector<uint8_t> opensslSm4(const EVP_CIPHER* cipher, bool encrypt,
                                const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                const std::vector<uint8_t>& in) {
  vopl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(in.size());
  int n = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                                 iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0));
  EXPECT_EQ(1, EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
  EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(in.size(), static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(Sm4, StandardExampleOne) {
  std::vector<uint8_t> cipher(16), plain(16);
  ASSERT_EQ(0, sm4_ecbEncrypt(kStandardKey.data(), kStandardKey.data(), 16, cipher.data()));
  EXPECT_EQ("681EDF34D206965E86B3E94F536E4246", toHex(cipher));
  ASSERT_EQ(0, sm4_ecbDecrypt(kStandardKey.data(), cipher.data(), 16, plain.data()));
  EXPECT_EQ(kStandardKey, plain);
}

// Example 2 encrypts the plaintext 1,000,000 times with the same key. With the T-table
// rounds this takes a few seconds in the sanitized debug build.
TEST(Sm4, StandardExampleTwoMillionRounds) {
  uint32_t rk[kSm4Rounds];
  sm4_setKey(kStandardKey.data(), rk);
  std::vector<uint8_t> block = kStandardKey;
  for (int i = 0; i < 1000000; ++i) sm4_cryptBlock(block.data(), rk, block.data());
  EXPECT_EQ("595298C7C6FD271F0402F804C33D3F66", toHex(block));

  sm4_context dec;
  sm4_setKeyDec(kStandardKey.data(), &dec);
  EXPECT_EQ(0, dec.mode);
  for (int i = 0; i < 1000000; ++i) sm4_cryptBlock(block.data(), dec.rk, block.data());
  EXPECT_EQ(kStandardKey, block);
}

TEST(Sm4, ModesMatchOpenSsl) {
  const auto key = randomBytes(16, 1);
  const auto iv = randomBytes(16, 2);
  const auto plain = randomBytes(16 * 37, 3);
  std::vector<uint8_t> ours(plain.size()), back(plain.size());

  ASSERT_EQ(0, sm4_ecbEncrypt(key.data(), plain.data(), static_cast<int>(plain.size()), ours.data()));
  EXPECT_EQ(opensslSm4(EVP_sm4_ecb(), true, key, {}, plain), ours);
  ASSERT_EQ(0, sm4_ecbDecrypt(key.data(), ours.data(), static_cast<int>(ours.size()), back.data()));
  EXPECT_EQ(plain, back);

  ASSERT_EQ(0, sm4_cbcEncrypt(key.data(), iv.data(), plain.data(), static_cast<int>(plain.size()),
                              ours.data()));
  EXPECT_EQ(opensslSm4(EVP_sm4_cbc(), true, key, iv, plain), ours);
  ASSERT_EQ(0, sm4_cbcDecrypt(key.data(), iv.data(), ours.data(), static_cast<int>(ours.size()),
                              back.data()));
  EXPECT_EQ(plain, back);
  EXPECT_EQ(randomBytes(16, 2), iv);  // the caller's IV is not the chaining value
}

// The chaining value after a call is the last ciphertext block, also when the plaintext
// overwrites the ciphertext in place.
TEST(Sm4, CbcChainsAcrossCallsInPlace) {
  const auto key = randomBytes(16, 4);
  const auto iv = randomBytes(16, 5);
  const auto plain = randomBytes(16 * 9, 6);
  const auto cipher = opensslSm4(EVP_sm4_cbc(), true, key, iv, plain);
  for (const int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    sm4_context ctx;
    mode == 1 ? sm4_setKeyEnc(key.data(), &ctx) : sm4_setKeyDec(key.data(), &ctx);
    std::vector<uint8_t> buf = mode == 1 ? plain : cipher;
    std::vector<uint8_t> chain = iv;
    size_t off = 0;
    for (const size_t blocks : {1u, 3u, 2u, 3u}) {  // 9 blocks in uneven calls
      sm4_cryptCbc(&ctx, chain.data(), buf.data() + off, blocks * 16, buf.data() + off);
      off += blocks * 16;
    }
    EXPECT_EQ(mode == 1 ? cipher : plain, buf);
    EXPECT_EQ(std::vector<uint8_t>(cipher.end() - 16, cipher.end()), chain);
  }
}

// The library's SM4-CBC record under EVP, decrypting in place over several updates: the
// record's running IV must be the last ciphertext block, read before it is overwritten.
TEST(Sm4, CbcRecordDecryptsInPlaceOverSeveralUpdates) {
  const auto key = randomBytes(16, 7);
  const auto iv = randomBytes(16, 8);
  const auto plain = randomBytes(16 * 12, 9);
  auto buf = opensslSm4(EVP_sm4_cbc(), true, key, iv, plain);

  const EVP_CIPHER* record = vopl_symc_alg_kid2EvpCipher(313);
  ASSERT_NE(nullptr, record);
  vopl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(1, EVP_CipherInit_ex(ctx.get(), record, nullptr, key.data(), iv.data(), 0));
  ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
  size_t off = 0;
  for (const size_t blocks : {2u, 1u, 5u, 4u}) {
    int n = 0;
    ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), buf.data() + off, &n, buf.data() + off,
                                  static_cast<int>(blocks * 16)));
    ASSERT_EQ(blocks * 16, static_cast<size_t>(n));
    off += n;
  }
  EXPECT_EQ(plain, buf);
}

// The record expands its round keys when a key is set and keeps them in the context: a
// new key on the same context must replace them, and a context turned to the other
// direction without a key must take the other order, both judged by OpenSSL.
TEST(Sm4, RecordFollowsNewKeysAndDirections) {
  struct Step {
    const char* why;
    int key;  // index into keys, or -1 to keep the context's key
    int enc;
  };
  constexpr Step kSteps[] = {
      {"first key, encrypting", 0, 1},
      {"the same key turned to decrypting without a key", -1, 0},
      {"a second key replaces the first while decrypting", 1, 0},
      {"turned back to encrypting without a key", -1, 1},
      {"the first key again, encrypting", 0, 1},
  };
  const std::vector<uint8_t> keys[] = {randomBytes(16, 20), randomBytes(16, 21)};
  const auto iv = randomBytes(16, 22);
  const auto data = randomBytes(16 * 5, 23);
  for (const int kid : {312, 313}) {
    const EVP_CIPHER* own = vopl_symc_alg_kid2EvpCipher(kid);
    ASSERT_NE(nullptr, own);
    vopl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(1, EVP_CipherInit_ex(ctx.get(), own, nullptr, nullptr, nullptr, 1));
    ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
    int current = 0;
    for (const Step& step : kSteps) {
      SCOPED_TRACE(testing::Message() << "record " << kid << ": " << step.why);
      if (step.key >= 0) current = step.key;
      const uint8_t* key = step.key >= 0 ? keys[step.key].data() : nullptr;
      ASSERT_EQ(1, EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, kid == 313 ? iv.data() : nullptr, step.enc));
      std::vector<uint8_t> out(data.size());
      int n = 0;
      ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())));
      const EVP_CIPHER* theirs = kid == 312 ? EVP_sm4_ecb() : EVP_sm4_cbc();
      EXPECT_EQ(opensslSm4(theirs, step.enc == 1, keys[current], kid == 313 ? iv : std::vector<uint8_t>{}, data), out);
    }
  }
}

// Every entry point, for every block count up to three rounds of the four-block
// decryption and its single-block tail, in place and not, judged by OpenSSL. The record
// runs in uneven updates so chaining crosses the four-block groups; encryption takes the
// expansion that runs alongside the first block, which must agree with the plain schedule.
TEST(Sm4, EveryPathMatchesOpenSslForEveryBlockCount) {
  const auto key = randomBytes(16, 10);
  const auto iv = randomBytes(16, 11);
  for (size_t blocks = 1; blocks <= 13; ++blocks) {
    SCOPED_TRACE(testing::Message() << blocks << " blocks");
    const auto plain = randomBytes(16 * blocks, 12 + static_cast<uint32_t>(blocks));
    const int n = static_cast<int>(plain.size());
    const auto ecb = opensslSm4(EVP_sm4_ecb(), true, key, {}, plain);
    const auto cbc = opensslSm4(EVP_sm4_cbc(), true, key, iv, plain);
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(inPlace ? "in place" : "apart");
      auto run = [&](auto call, const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out = in;
        const uint8_t* from = inPlace ? out.data() : in.data();
        EXPECT_EQ(0, call(from, out.data()));
        return out;
      };
      EXPECT_EQ(ecb, run([&](const uint8_t* in, uint8_t* out) { return sm4_ecbEncrypt(key.data(), in, n, out); }, plain));
      EXPECT_EQ(plain, run([&](const uint8_t* in, uint8_t* out) { return sm4_ecbDecrypt(key.data(), in, n, out); }, ecb));
      EXPECT_EQ(cbc, run([&](const uint8_t* in, uint8_t* out) { return sm4_cbcEncrypt(key.data(), iv.data(), in, n, out); },
                         plain));
      EXPECT_EQ(plain, run([&](const uint8_t* in, uint8_t* out) { return sm4_cbcDecrypt(key.data(), iv.data(), in, n, out); },
                           cbc));
    }
    for (const int kid : {312, 313}) {
      for (const int enc : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "record " << kid << " enc " << enc);
        const auto& expected = enc == 1 ? (kid == 312 ? ecb : cbc) : plain;
        std::vector<uint8_t> buf = enc == 1 ? plain : (kid == 312 ? ecb : cbc);
        vopl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(1, EVP_CipherInit_ex(ctx.get(), vopl_symc_alg_kid2EvpCipher(kid), nullptr, key.data(), iv.data(), enc));
        ASSERT_EQ(1, EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
        for (size_t off = 0, step = 1; off < buf.size(); off += 16 * step, step = step % 5 + 2) {
          const size_t take = std::min(16 * step, buf.size() - off);
          int written = 0;
          ASSERT_EQ(1, EVP_CipherUpdate(ctx.get(), buf.data() + off, &written, buf.data() + off, static_cast<int>(take)));
          ASSERT_EQ(take, static_cast<size_t>(written));
        }
        EXPECT_EQ(expected, buf);
      }
    }
  }
}

struct BadModeCall {
  const char* why;
  bool key, iv, in, out;
  int length;
  const char* log;
};
constexpr BadModeCall kBadModeCalls[] = {
    {"no key", false, true, true, true, 16, "sm4_cbcEncrypt arg key is NULL"},
    {"no IV", true, false, true, true, 16, "sm4_cbcEncrypt arg iv is NULL"},
    {"no input", true, true, false, true, 16, "sm4_cbcEncrypt arg in is NULL"},
    {"no output", true, true, true, false, 16, "sm4_cbcEncrypt arg out is NULL"},
    {"empty", true, true, true, true, 0, "sm4_cbcEncrypt arg length is <= 0"},
    {"negative", true, true, true, true, -16, "sm4_cbcEncrypt arg length is <= 0"},
    {"partial block would read past the input", true, true, true, true, 20,
     "sm4_cbcEncrypt length 20 is not a whole number of blocks"},
};

TEST(Sm4, OneShotModesRefuseBadArguments) {
  const auto key = randomBytes(16, 10);
  const auto iv = randomBytes(16, 11);
  const auto in = randomBytes(32, 12);
  for (const auto& c : kBadModeCalls) {
    SCOPED_TRACE(c.why);
    DiagnosticsRecorder recorder;
    std::vector<uint8_t> out(32, 0xee);
    EXPECT_EQ(VCORE_ERR_ARG, sm4_cbcEncrypt(c.key ? key.data() : nullptr, c.iv ? iv.data() : nullptr,
                                            c.in ? in.data() : nullptr, c.length,
                                            c.out ? out.data() : nullptr));
    EXPECT_TRUE(recorder.contains(c.log));
    EXPECT_EQ(std::vector<uint8_t>(32, 0xee), out);
  }
  // ECB takes no IV.
  std::vector<uint8_t> out(16);
  EXPECT_EQ(0, sm4_ecbEncrypt(key.data(), in.data(), 16, out.data()));
  EXPECT_EQ(VCORE_ERR_ARG, sm4_ecbDecrypt(key.data(), in.data(), 15, out.data()));
}
