// Symmetric ciphers by algorithm id: OpenSSL's command line judges every cipher and
// padding mode in both directions (sm-crypto too for SM4); streaming and in-place use must
// equal the one-shot.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_symcipher.h"

using testing_support::DiagnosticsRecorder;
using testing_support::fromHex;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::toHex;
using testing_support::writeFile;
using Bytes = std::vector<uint8_t>;

namespace {

// One row per algorithm id: the fields drive openssl enc and are checked against the registry's
// own row and EVP cipher.
struct CipherCase {
  int kid;
  const char* cli;  // openssl enc's name
  // The block is 1 for RC4, a stream cipher, so every length counts as whole blocks and padding
  // never adds bytes.
  int keyLen, ivLen, block;
  bool legacy;      // needs OpenSSL's legacy provider
  const char* name;
  const char* oid;
  // Set for the chaining modes; compared with the registry's cbc field and used to pick the rows
  // that take an IV.
  int cbc;
};
// The key, IV and block lengths are the ciphers' own (the registry's table).
const CipherCase kCiphers[] = {
    {312, "sm4-ecb", 16, 0, 16, false, "SM4_ECB", "1.2.156.10197.1.104.1", 0},
    {313, "sm4-cbc", 16, 16, 16, false, "SM4_CBC", "1.2.156.10197.1.104.2", 1},
    {322, "des-ede", 16, 0, 8, false, "DES_EDE_ECB", "1.3.14.3.2.17", 0},
    {323, "des-ede3-cbc", 24, 8, 8, false, "DES_EDE3_CBC", "1.2.840.113549.3.7", 1},
    {332, "aes-256-ecb", 32, 0, 16, false, "AES256_ECB", "2.16.840.1.101.3.4.1.41", 0},
    {333, "aes-256-cbc", 32, 16, 16, false, "AES256_CBC", "2.16.840.1.101.3.4.1.42", 1},
    {324, "des-ede3", 24, 0, 8, false, "DES_EDE3_ECB", nullptr, 0},
    {620, "rc4", 16, 0, 1, true, "RC4", "1.2.840.113549.3.4", 0},
    {335, "aes-128-cbc", 16, 16, 16, false, "AES128_CBC", "2.16.840.1.101.3.4.1.2", 1},
};

// Names the cipher in test output instead of dumping the record's bytes.
void PrintTo(const CipherCase& c, std::ostream* os) { *os << c.cli; }

Bytes keyFor(const CipherCase& c, uint32_t seed) { return randomBytes(c.keyLen, seed); }
Bytes ivFor(const CipherCase& c, uint32_t seed) {
  // The IV seed is offset by 1000 so the IV never repeats the key's bytes. ECB rows and RC4 get an
  // empty IV.
  return c.ivLen ? randomBytes(c.ivLen, seed + 1000) : Bytes{};
}
// An empty vector yields nullptr, so rows without an IV pass no IV rather than the data pointer of
// an empty vector.
const uint8_t* ptr(const Bytes& b) { return b.empty() ? nullptr : b.data(); }

// Plain text whose last byte is not zero, so that zero padding gives it back whole.
Bytes plainText(size_t len, uint32_t seed) {
  Bytes b = randomBytes(len, seed);
  // Setting the low bit makes the last byte nonzero. len must be at least 1, since back() on an
  // empty vector is undefined.
  b.back() |= 1;
  return b;
}

// A result: the bytes, or the negative code.
struct Result {
  // The byte count on success; otherwise the negative code, with bytes left empty.
  int code = 0;
  Bytes bytes;
};

Result oneShot(const CipherCase& c, bool encrypt, int mode, const Bytes& key, const Bytes& iv,
               const Bytes& in) {
  // 32 spare bytes cover a padding block for any row here, whose blocks are at most 16 bytes.
  Bytes out(in.size() + 32, 0);
  const int n = vopl_symc_xxcrypt(c.kid, key.data(), ptr(iv), mode, in.data(),
                                  static_cast<int>(in.size()), out.data(),
                                  static_cast<int>(out.size()), encrypt ? 1 : 0);
  if (n < 0) return {n, {}};
  // The buffer is cut to the count the call reports.
  out.resize(n);
  return {n, out};
}

// openssl enc over in; nullopt when it fails.
std::optional<Bytes> opensslEnc(const CipherCase& c, bool encrypt, bool pad, const Bytes& key,
                                const Bytes& iv, const Bytes& in) {
  TempDir dir;
  writeFile(dir / "in", std::string(in.begin(), in.end()));
  // -K and -iv take the raw hex key and IV, so openssl derives no key from a password; pad false
  // adds -nopad.
  std::string cmd = "openssl enc -" + std::string(c.cli) + (encrypt ? "" : " -d") +
                    (pad ? "" : " -nopad") + " -K " + toHex(key);
  if (!iv.empty()) cmd += " -iv " + toHex(iv);
  // RC4 needs the legacy provider. Naming any provider stops openssl loading the default on its
  // own, so default is named as well.
  if (c.legacy) cmd += " -provider legacy -provider default";
  cmd += " -in " + (dir / "in").string() + " -out " + (dir / "out").string();
  const auto r = runCommand(cmd);
  if (r.exitCode != 0) {
    // The failure is recorded with the command and its output. nullopt then never equals bytes in
    // the callers' comparisons.
    ADD_FAILURE() << cmd << "\n" << r.output;
    return std::nullopt;
  }
  const std::string out = readFile(dir / "out");
  return Bytes(out.begin(), out.end());
}

class CipherJudged : public ::testing::TestWithParam<CipherCase> {};

std::string cipherName(const ::testing::TestParamInfo<CipherCase>& info) {
  std::string name = info.param.cli;
  // Test names allow only letters, digits and underscores, so "des-ede3-cbc" becomes
  // "des_ede3_cbc".
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace

// Mode 0 is openssl's default padding; mode 1 equals -nopad over the data completed with
// zero bytes; mode 2 equals -nopad. Each way: openssl encrypts the same bytes as we do,
// decrypts ours, and we decrypt theirs.
TEST_P(CipherJudged, OpenSslJudgesBothDirections) {
  const CipherCase& c = GetParam();
  const Bytes key = keyFor(c, 21);
  const Bytes iv = ivFor(c, 22);
  const size_t b = static_cast<size_t>(c.block);
  // For 16-byte blocks the lengths are 1, 17, 32, 53 and 64; for RC4 (b = 1) they are 1, 2, 2, 8
  // and 64.
  for (const size_t len : {size_t{1}, b + 1, 2 * b, 3 * b + 5, size_t{64}}) {
    SCOPED_TRACE(len);
    const Bytes plain = plainText(len, static_cast<uint32_t>(len));
    Bytes zeroFilled = plain;
    // Rounds up to whole blocks: len 17 with b 16 gives (17 + 15) / 16 * 16 = 32.
    zeroFilled.resize((len + b - 1) / b * b, 0);

    const Result ours0 = oneShot(c, true, 0, key, iv, plain);
    EXPECT_EQ(opensslEnc(c, true, true, key, iv, plain), ours0.bytes);
    EXPECT_EQ(plain, opensslEnc(c, false, true, key, iv, ours0.bytes));
    EXPECT_EQ(plain, oneShot(c, false, 0, key, iv, ours0.bytes).bytes);

    const Result ours1 = oneShot(c, true, 1, key, iv, plain);
    const auto theirs1 = opensslEnc(c, true, false, key, iv, zeroFilled);
    EXPECT_EQ(theirs1, ours1.bytes);
    EXPECT_EQ(zeroFilled, opensslEnc(c, false, false, key, iv, ours1.bytes));
    // Decrypting the judge's output must give plain, not zeroFilled. Stripping trailing zeros
    // removes exactly the fill because plainText's last byte is nonzero.
    if (theirs1) EXPECT_EQ(plain, oneShot(c, false, 1, key, iv, *theirs1).bytes);

    // Mode 2 takes only whole blocks, so 17 and 53 are skipped for the 16-byte ciphers.
    if (len % b != 0) continue;
    const Result ours2 = oneShot(c, true, 2, key, iv, plain);
    const auto theirs2 = opensslEnc(c, true, false, key, iv, plain);
    EXPECT_EQ(theirs2, ours2.bytes);
    EXPECT_EQ(plain, opensslEnc(c, false, false, key, iv, ours2.bytes));
    if (theirs2) EXPECT_EQ(plain, oneShot(c, false, 2, key, iv, *theirs2).bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherJudged, ::testing::ValuesIn(kCiphers), cipherName);

TEST(SymCipher, RegistryRowsAndCipherLengths) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.kid);
    const vopl_symc_alg* row = vopl_symc_alg_kid2Cipher(c.kid);
    ASSERT_NE(nullptr, row);
    EXPECT_STREQ(c.name, row->name);
    // The oid must be null on both sides or on neither; only the DES_EDE3_ECB row has none.
    EXPECT_EQ(c.oid == nullptr, row->oid == nullptr);
    if (c.oid != nullptr && row->oid != nullptr) EXPECT_STREQ(c.oid, row->oid);
    EXPECT_EQ(c.cbc, row->cbc);
    const EVP_CIPHER* cipher = vopl_symc_alg_kid2EvpCipher(c.kid);
    ASSERT_NE(nullptr, cipher);
    // The EVP cipher behind each id must report the cipher's own key, IV and block lengths.
    EXPECT_EQ(c.keyLen, EVP_CIPHER_get_key_length(cipher));
    EXPECT_EQ(c.ivLen, EVP_CIPHER_get_iv_length(cipher));
    EXPECT_EQ(c.block, EVP_CIPHER_get_block_size(cipher));
  }
  EXPECT_EQ(1000, vopl_symc_alg_kid2Cipher(312)->nid);
  EXPECT_EQ(1001, vopl_symc_alg_kid2Cipher(313)->nid);
  // The SM4 records are made once.
  EXPECT_EQ(vopl_symc_alg_kid2EvpCipher(313), vopl_symc_alg_kid2EvpCipher(313));
}

TEST(SymCipher, UnknownIdHasNoCipher) {
  // Ids with no registry row, 311 being the neighbour of SM4-ECB's 312.
  for (const int kid : {311, 0, 110, 999}) {
    SCOPED_TRACE(kid);
    DiagnosticsRecorder recorder;
    EXPECT_EQ(nullptr, vopl_symc_alg_kid2Cipher(kid));
    EXPECT_EQ(nullptr, vopl_symc_alg_kid2EvpCipher(kid));
    const Bytes key(16, 1), in(16, 2);
    Bytes out(32, 0xee);
    // Encryption through an unknown id must fail at context creation and leave the output
    // untouched.
    EXPECT_EQ(VOPL_ERR_SYMC_NEW, vopl_symc_encrypt(kid, key.data(), nullptr, 0, in.data(), 16,
                                                   out.data(), 32));
    EXPECT_EQ(Bytes(32, 0xee), out);
    // The log text, spelling included, must match exactly, together with the numeric code.
    EXPECT_TRUE(recorder.contains("vopl_symc_alg_kid2Cipher unkown kid " + std::to_string(kid) +
                                  " error -152302"));
  }
}

struct PaddingCase {
  const char* why;
  int mode;
  bool encrypt;
  size_t len;
  // The expected return: the output length when positive, otherwise the negative code.
  int result;  // output length or code
};
constexpr PaddingCase kPaddingCases[] = {
    {"PKCS#7 adds a whole block to whole blocks", 0, true, 16, 32},
    {"PKCS#7 completes a partial block", 0, true, 20, 32},
    {"zero padding adds nothing to whole blocks", 1, true, 16, 16},
    {"zero padding completes a partial block", 1, true, 20, 32},
    {"no padding over whole blocks", 2, true, 16, 16},
    {"no padding refuses a partial block", 2, true, 15, VOPL_ERR_SYMC_PARTIAL_BLOCK},
    {"unknown mode fails at the final step", 3, true, 16, VOPL_ERR_SYMC_PADDING_MODE},
    {"negative mode is unknown too", -1, false, 16, VOPL_ERR_SYMC_PADDING_MODE},
    {"zero padding decryption of a partial block", 1, false, 15, VOPL_ERR_SYMC_PARTIAL_BLOCK},
    {"PKCS#7 decryption of a partial block", 0, false, 15, VOPL_ERR_SYMC_FINAL},
    {"no padding decryption of a partial block", 2, false, 15, VOPL_ERR_SYMC_PARTIAL_BLOCK},
};

TEST(SymCipher, PaddingModesOverSm4Ecb) {
  const Bytes key = fromHex("0123456789abcdeffedcba9876543210");
  for (const auto& c : kPaddingCases) {
    SCOPED_TRACE(c.why);
    const Bytes in = plainText(c.len, 31);
    // Filled with 0xee so any write shows.
    Bytes out(64, 0xee);
    const int n = vopl_symc_xxcrypt(312, key.data(), nullptr, c.mode, in.data(),
                                    static_cast<int>(in.size()), out.data(), 64, c.encrypt);
    EXPECT_EQ(c.result, n);
    if (n < 0) continue;
    Bytes back(64);
    // Decrypting with the same mode must restore the input length. In mode 1, 20 bytes pad to 32
    // and come back as 20 because the last plaintext byte is nonzero.
    const int m = vopl_symc_decrypt(312, key.data(), nullptr, c.mode, out.data(), n,
                                    back.data(), 64);
    ASSERT_EQ(static_cast<int>(in.size()), m);
    back.resize(m);
    EXPECT_EQ(in, back);
  }
}

// Zero padding cannot tell padding from data: trailing zero bytes of the last block go,
// but its first byte stays.
TEST(SymCipher, ZeroPaddingDropsTrailingZerosOfTheLastBlockOnly) {
  const Bytes key = randomBytes(16, 41);
  struct Case {
    const char* why;
    const char* plainHex;
    size_t back;
  } cases[] = {
      {"zeros inside the data stay", "00000000000000000000000000000000" "0102000000", 18},
      {"an all-zero last block keeps one byte", "0102030405060708090a0b0c0d0e0f10" "00000000", 17},
      {"a single zero block keeps one byte", "00000000000000000000000000000000", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes plain = fromHex(c.plainHex);
    Bytes enc(64), dec(64);
    // The key doubles as the IV, since SM4-CBC takes 16 bytes for both.
    const int n = vopl_symc_encrypt(313, key.data(), key.data(), 1, plain.data(),
                                    static_cast<int>(plain.size()), enc.data(), 64);
    ASSERT_GT(n, 0);
    const int m = vopl_symc_decrypt(313, key.data(), key.data(), 1, enc.data(), n, dec.data(), 64);
    // 16 zeros followed by 01 02 00 00 00 pad to 32 and come back as 18. Data followed by four
    // zeros keeps one byte of its zero last block, 17. A lone zero block gets no padding and keeps
    // 1.
    ASSERT_EQ(static_cast<int>(c.back), m);
    EXPECT_TRUE(std::equal(dec.begin(), dec.begin() + m, plain.begin()));
  }
}

namespace {

// Where each update writes: a separate buffer; one buffer with the output trailing the
// input (the pending bytes shift it); or exactly over its own input, the pending bytes then
// pushing the output past the input's end.
enum class Layout { kSeparate, kTrailing, kSameSpot };

// Streams in through updates of the given sizes (cycled). The bytes, or the first code.
Result streamed(const CipherCase& c, bool encrypt, int mode, const Bytes& key, const Bytes& iv,
                const Bytes& in, const std::vector<size_t>& sizes, Layout layout) {
  // A failed creation is reported as code -1 with no bytes.
  vopl_symc_ctx* ctx = vopl_symc_new(c.kid, key.data(), ptr(iv), encrypt ? 1 : 0);
  if (ctx == nullptr) return {-1, {}};
  EXPECT_EQ(0, vopl_symc_setPadding(ctx, mode));
  Bytes buf = in;
  // The 32 spare bytes give the final step room for a padding block in the trailing layout.
  buf.resize(in.size() + 32);
  Bytes separate(in.size() + 32);
  // The separate and same-spot layouts both gather their output in separate; only the trailing
  // layout writes into the input buffer.
  uint8_t* out = layout == Layout::kTrailing ? buf.data() : separate.data();
  size_t inOff = 0, outOff = 0;
  Result r;
  for (size_t i = 0; inOff < in.size(); ++i) {
    // Sizes are cycled, so {5, 33, 2} feeds 5, 33, 2, 5, and so on, with the last piece clipped to
    // the bytes left.
    const size_t n = std::min(sizes[i % sizes.size()], in.size() - inOff);
    int w = 0;
    if (layout == Layout::kSameSpot) {
      // The piece is copied into its own buffer and updated with input and output at one address.
      // The 32 spare bytes take the pending bytes that earlier calls held back.
      Bytes spot(buf.begin() + inOff, buf.begin() + inOff + n);
      spot.resize(n + 32);
      w = vopl_symc_update(ctx, spot.data(), static_cast<int>(n), spot.data(),
                           static_cast<int>(spot.size()));
      if (w > 0) std::copy(spot.begin(), spot.begin() + w, out + outOff);
    } else {
      w = vopl_symc_update(ctx, buf.data() + inOff, static_cast<int>(n), out + outOff,
                           static_cast<int>(buf.size() - outOff));
    }
    if (w < 0) r.code = w;
    // Stops at the first negative code, which skips final.
    if (w < 0) break;
    inOff += n;
    outOff += w;
  }
  if (r.code == 0) {
    const int w = vopl_symc_final(ctx, out + outOff, static_cast<int>(buf.size() - outOff));
    if (w < 0) r.code = w;
    // The result is everything written from the start of out, the final step's bytes included.
    if (w >= 0) r.bytes.assign(out, out + outOff + w);
  }
  // The context is freed on every path after a successful creation.
  vopl_symc_free(ctx);
  return r;
}

}  // namespace

// Splits that cross block edges, in every layout, give the one-shot result, which openssl
// judges above.
TEST(SymCipher, StreamingAndInPlaceEqualOneShot) {
  const std::vector<std::vector<size_t>> splits = {
      {1}, {7, 9}, {16}, {5, 33, 2}, {48}, {8, 8, 24}, {4096 + 3, 11}, {5, 4096 * 2 + 27}};
  for (const auto& c : kCiphers) {
    const Bytes key = keyFor(c, 51);
    const Bytes iv = ivFor(c, 52);
    for (const int mode : {0, 1, 2}) {
      // Mode 2 gets 4800 bytes, a whole number of blocks. The other modes get 4807 so the padding
      // has work to do.
      const Bytes plain = plainText(mode == 2 ? 16 * 300 : 16 * 300 + 7, 53);
      const Result cipher = oneShot(c, true, mode, key, iv, plain);
      ASSERT_GT(cipher.code, 0);
      for (const auto& sizes : splits) {
        for (const Layout layout : {Layout::kSeparate, Layout::kTrailing, Layout::kSameSpot}) {
          SCOPED_TRACE(testing::Message() << c.cli << " mode " << mode << " first split "
                                          << sizes[0] << " layout " << static_cast<int>(layout));
          EXPECT_EQ(cipher.bytes, streamed(c, true, mode, key, iv, plain, sizes, layout).bytes);
          EXPECT_EQ(plain, streamed(c, false, mode, key, iv, cipher.bytes, sizes, layout).bytes);
        }
      }
    }
  }
}

// SM4-CBC over 48 bytes in one update equals three updates of 16 (the running IV chains).
TEST(SymCipher, Sm4CbcChainsAcrossUpdates) {
  const Bytes key = randomBytes(16, 61), iv = randomBytes(16, 62), plain = randomBytes(48, 63);
  // kCiphers[1] is the SM4-CBC row (313); mode 2 over 48 bytes gives 48 bytes.
  const Result whole = oneShot(kCiphers[1], true, 2, key, iv, plain);
  ASSERT_EQ(48, whole.code);
  vopl_symc_ctx* ctx = vopl_symc_new(313, key.data(), iv.data(), 1);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(0, vopl_symc_setPadding(ctx, 2));
  Bytes out(48);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(16, vopl_symc_update(ctx, plain.data() + 16 * i, 16, out.data() + 16 * i, 16));
  // Nothing is pending, so final with no room writes nothing and returns 0.
  EXPECT_EQ(0, vopl_symc_final(ctx, out.data(), 0));
  EXPECT_EQ(whole.bytes, out);
  vopl_symc_free(ctx);
}

// A call that lacks room writes and consumes nothing; the same call with room continues.
TEST(SymCipher, TooLittleRoomLeavesTheStreamIntact) {
  const Bytes key = randomBytes(16, 71), iv = randomBytes(16, 72), plain = plainText(36, 73);
  const Result whole = oneShot(kCiphers[1], true, 0, key, iv, plain);
  // 36 bytes under PKCS#7 pad to 48.
  ASSERT_EQ(48, whole.code);
  vopl_symc_ctx* ctx = vopl_symc_new(313, key.data(), iv.data(), 1);
  ASSERT_NE(nullptr, ctx);
  Bytes out(48, 0xee);
  // 36 bytes would produce two whole blocks (32 bytes), and 31 is too little. Nothing must be
  // written or consumed, so the same call can be retried.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_symc_update(ctx, plain.data(), 36, out.data(), 31));
  EXPECT_EQ(Bytes(48, 0xee), out);
  // Two blocks come out and 4 bytes stay pending for final.
  ASSERT_EQ(32, vopl_symc_update(ctx, plain.data(), 36, out.data(), 32));
  // The padded last block needs 16 bytes, so 15 is refused without writing.
  EXPECT_EQ(VOPL_ERR_SYMC_OUT_TOO_SMALL, vopl_symc_final(ctx, out.data() + 32, 15));
  EXPECT_EQ(Bytes(16, 0xee), Bytes(out.begin() + 32, out.end()));
  ASSERT_EQ(16, vopl_symc_final(ctx, out.data() + 32, 16));
  EXPECT_EQ(whole.bytes, out);
  vopl_symc_free(ctx);

  // Decryption: the zero-padded last block is known only once decrypted; a final without
  // room keeps it for the next try.
  const Result zeroPadded = oneShot(kCiphers[1], true, 1, key, iv, plain);
  ctx = vopl_symc_new(313, key.data(), iv.data(), 0);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(0, vopl_symc_setPadding(ctx, 1));
  Bytes back(48, 0xee);
  // Decryption emits 32 bytes and holds back the last block, since its trailing zeros can be
  // stripped only at the final step.
  ASSERT_EQ(32, vopl_symc_update(ctx, zeroPadded.bytes.data(), 48, back.data(), 48));
  // The 4 remaining plaintext bytes need 4 bytes of room, so 3 is refused and the held block is
  // kept for the next try.
  EXPECT_EQ(VOPL_ERR_SYMC_OUT_TOO_SMALL, vopl_symc_final(ctx, back.data() + 32, 3));
  ASSERT_EQ(4, vopl_symc_final(ctx, back.data() + 32, 4));
  back.resize(36);
  EXPECT_EQ(plain, back);
  vopl_symc_free(ctx);
}

TEST(SymCipher, FinalCapacityZeroIsAllowed) {
  const Bytes key(16, 3);
  vopl_symc_ctx* ctx = vopl_symc_new(312, key.data(), nullptr, 1);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(0, vopl_symc_setPadding(ctx, 2));
  uint8_t out[1] = {0xee};
  // With nothing absorbed under mode 2, final has nothing to write, so capacity 0 succeeds.
  EXPECT_EQ(0, vopl_symc_final(ctx, out, 0));
  DiagnosticsRecorder recorder;
  EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_final(ctx, out, -1));
  EXPECT_TRUE(recorder.contains("vopl_symc_final arg nmaxout is < 0"));
  // Neither final call wrote into out.
  EXPECT_EQ(0xee, out[0]);
  vopl_symc_free(ctx);
}

// Output ahead of its input in the same buffer would overwrite input not yet read.
TEST(SymCipher, OutputAheadOfOverlappingInputIsRefused) {
  const Bytes key(16, 4);
  vopl_symc_ctx* ctx = vopl_symc_new(312, key.data(), nullptr, 1);
  ASSERT_NE(nullptr, ctx);
  Bytes buf = randomBytes(64, 81);
  const Bytes before = buf;
  // Output at buf + 8 lies ahead of input at buf, so writing would overwrite input bytes 8..31
  // before they are read. The call is refused and buf stays unchanged.
  EXPECT_EQ(VOPL_ERR_SYMC_UPDATE, vopl_symc_update(ctx, buf.data(), 32, buf.data() + 8, 56));
  EXPECT_EQ(before, buf);
  vopl_symc_free(ctx);
}

TEST(SymCipher, WrongKeyFailsThePkcs7Check) {
  const Bytes key = randomBytes(16, 91), wrong = randomBytes(16, 92), plain = plainText(40, 93);
  for (const int kid : {312, 313}) {
    SCOPED_TRACE(kid);
    // kCiphers[kid - 312] maps 312 to row 0 and 313 to row 1; the key also serves as the IV for
    // CBC.
    const Result c = oneShot(kCiphers[kid - 312], true, 0, key, key, plain);
    ASSERT_EQ(48, c.code);
    // With these seeds the wrongly decrypted last block fails the PKCS#7 check, so decryption
    // reports VOPL_ERR_SYMC_FINAL.
    EXPECT_EQ(VOPL_ERR_SYMC_FINAL, oneShot(kCiphers[kid - 312], false, 0, wrong, key, c.bytes).code);
  }
}

TEST(SymCipher, RefusesBadArguments) {
  // 32 bytes, the AES-256 key length of id 333.
  const Bytes key(32, 5), in(16, 6);
  Bytes out(32, 0xee);
  DiagnosticsRecorder recorder;
  EXPECT_EQ(nullptr, vopl_symc_new(333, nullptr, nullptr, 1));
  EXPECT_TRUE(recorder.contains("vopl_symc_new arg key is NULL"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_setPadding(nullptr, 1));
  EXPECT_TRUE(recorder.contains("vopl_symc_setPadding arg ctx is NULL"));

  // A null IV is accepted at creation; MissingIvIsAllZero shows it acts as all zeros.
  vopl_symc_ctx* ctx = vopl_symc_new(333, key.data(), nullptr, 1);
  ASSERT_NE(nullptr, ctx);
  struct Call {
    const char* log;
    vopl_symc_ctx* ctx;
    const uint8_t* in;
    int nin;
    uint8_t* out;
    int nmaxout;
  } updates[] = {
      {"vopl_symc_update arg ctx is NULL", nullptr, in.data(), 16, out.data(), 32},
      {"vopl_symc_update arg in is NULL", ctx, nullptr, 16, out.data(), 32},
      {"vopl_symc_update arg out is NULL", ctx, in.data(), 16, nullptr, 32},
      {"vopl_symc_update arg nin is <= 0", ctx, in.data(), 0, out.data(), 32},
      {"vopl_symc_update arg nmaxout is <= 0", ctx, in.data(), 16, out.data(), -5},
  };
  for (const auto& c : updates) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_update(c.ctx, c.in, c.nin, c.out, c.nmaxout));
    EXPECT_TRUE(recorder.contains(c.log));
  }
  EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_final(nullptr, out.data(), 16));
  EXPECT_TRUE(recorder.contains("vopl_symc_final arg ctx is NULL"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_final(ctx, nullptr, 16));
  EXPECT_TRUE(recorder.contains("vopl_symc_final arg out is NULL"));
  // None of the refused calls wrote into out.
  EXPECT_EQ(Bytes(32, 0xee), out);
  vopl_symc_free(ctx);
  // Freeing a null context must be accepted.
  vopl_symc_free(nullptr);

  EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_encrypt(333, nullptr, nullptr, 0, in.data(), 16, out.data(), 32));
  EXPECT_TRUE(recorder.contains("vopl_symc_xxcrypt arg key is NULL"));
  // Unlike vopl_symc_final, the one-shot call refuses a capacity of 0.
  EXPECT_EQ(VCORE_ERR_ARG, vopl_symc_decrypt(333, key.data(), nullptr, 0, in.data(), 16, out.data(), 0));
  EXPECT_TRUE(recorder.contains("vopl_symc_xxcrypt arg nmaxout is <= 0"));
  EXPECT_EQ(Bytes(32, 0xee), out);
}

TEST(SymCipher, MissingIvIsAllZero) {
  for (const auto& c : kCiphers) {
    // Only rows that take an IV are checked.
    if (!c.cbc) continue;
    SCOPED_TRACE(c.cli);
    const Bytes key = keyFor(c, 101), plain = plainText(40, 102), zeroIv(c.ivLen, 0);
    Bytes withNull(64), withZero(64);
    const int n = vopl_symc_encrypt(c.kid, key.data(), nullptr, 0, plain.data(), 40,
                                    withNull.data(), 64);
    ASSERT_GT(n, 0);
    EXPECT_EQ(n, vopl_symc_encrypt(c.kid, key.data(), zeroIv.data(), 0, plain.data(), 40,
                                   withZero.data(), 64));
    // A null IV must encrypt exactly as an all-zero IV of the cipher's length.
    EXPECT_EQ(withZero, withNull);
  }
}

// A second opinion on SM4-ECB and SM4-CBC from the npm package sm-crypto, installed by the
// test set-up into the build folder; skipped where it is not installed. Its PKCS#7 padding
// is mode 0, its 'none' mode 2; each way, it decrypts ours and we decrypt its output.
TEST(SymCipher, SmCryptoAgreesOnSm4) {
  const std::filesystem::path modules = testing_support::smCryptoModules();
  if (modules.empty()) GTEST_SKIP() << "sm-crypto is not installed";
  TempDir dir;
  writeFile(dir / "sm4.js",
            "const sm4 = require('sm-crypto').sm4;\n"
            "const [op, key, iv, padding, hex] = process.argv.slice(2);\n"
            "const opts = {padding, output: 'array'};\n"
            "if (iv !== '-') { opts.mode = 'cbc'; opts.iv = iv; }\n"
            "const out = sm4[op](Array.from(Buffer.from(hex, 'hex')), key, opts);\n"
            "process.stdout.write(Buffer.from(out).toString('hex'));\n");
  const auto smCrypto = [&](const char* op, const Bytes& key, const Bytes& iv, int mode, const Bytes& in) {
    // Mode 0 is sent as 'pkcs#7' and any other mode as 'none'.
    return fromHex(runOk("NODE_PATH=" + modules.string() + " node " + (dir / "sm4.js").string() + " " + op + " " +
                         toHex(key) + " " + (iv.empty() ? std::string("-") : toHex(iv)) + " " +
                         (mode == 0 ? "pkcs#7" : "none") + " " + toHex(in)));
  };
  // The first two rows are SM4-ECB and SM4-CBC.
  for (const CipherCase& c : {kCiphers[0], kCiphers[1]}) {
    const Bytes key = keyFor(c, 71);
    const Bytes iv = ivFor(c, 72);
    for (const int mode : {0, 2}) {
      for (const size_t len : {size_t{16}, size_t{48}, size_t{37}}) {
        // 37 bytes are tried only with PKCS#7, since mode 2 takes whole blocks only.
        if (mode == 2 && len % 16 != 0) continue;
        SCOPED_TRACE(testing::Message() << c.cli << " mode " << mode << " length " << len);
        const Bytes plain = plainText(len, static_cast<uint32_t>(len) + 73);
        const Result ours = oneShot(c, true, mode, key, iv, plain);
        ASSERT_GT(ours.code, 0);
        EXPECT_EQ(plain, smCrypto("decrypt", key, iv, mode, ours.bytes));
        const Bytes theirs = smCrypto("encrypt", key, iv, mode, plain);
        // The two sides must produce byte-identical ciphertext, padding included.
        EXPECT_EQ(ours.bytes, theirs);
        EXPECT_EQ(plain, oneShot(c, false, mode, key, iv, theirs).bytes);
      }
    }
  }
}
