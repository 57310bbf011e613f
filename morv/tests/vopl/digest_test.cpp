/*
 * Checks the library's digest functions against the openssl dgst command and against sm3_hash. The
 * registry ties each library digest id to an OpenSSL nid, an output length and a dgst option. Each
 * id runs through the one-shot call and through a context fed in random pieces between init and
 * final. The SM3 record is checked as one EVP_MD built by the library, absent from OpenSSL's name
 * tables yet driven by OpenSSL's own EVP calls. Refused calls are checked for exact codes, log
 * lines and an untouched output buffer, and a second family of fixed one-shot functions and its id
 * maps get the same checks.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "vopl/ossl_owners.h"
#include "morv/sm3.h"
#include "morv/vopl_def.h"
#include "morv/vopl_digest.h"
#include "morv/vopl_evp_digest.h"

using testing_support::DiagnosticsRecorder;
using testing_support::randomBytes;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::toHex;

namespace {

// One expected mapping: the library id, the OpenSSL nid and digest length it must map to, and the
// dgst option whose output it must match.
struct DigestId {
  int kid;
  int nid;
  int length;
  const char* dgstOption;  // openssl dgst's name for it
};
const DigestId kRegistry[] = {
    {101, 4, 16, "-md5"},      {102, 64, 20, "-sha1"},    {105, 673, 48, "-sha384"},
    {103, 672, 32, "-sha256"}, {104, 674, 64, "-sha512"}, {110, 2000, 32, "-sm3"},
};

// openssl dgst over the bytes, upper-case hex.
std::string dgstHex(const TempDir& dir, const char* option, const std::vector<uint8_t>& data) {
  // Writes the bytes to a file and runs dgst with -r, whose output starts with the hex digest and
  // a space; the hex is cut there and upper-cased so it compares directly with toHex.
  const auto file = dir / "message";
  testing_support::writeFile(file, std::string(data.begin(), data.end()));
  const std::string output = runOk(std::string("openssl dgst ") + option + " -r '" + file.string() + "'");
  std::string hex = output.substr(0, output.find(' '));
  for (auto& ch : hex) ch = static_cast<char>(toupper(ch));
  return hex;
}

using vopl::EvpDigestCtxPtr;

}  // namespace

// The command line judges every digest id, through the one-shot and through the
// context in random pieces.
TEST(EvpDigest, EveryIdAgreesWithOpensslDgst) {
  vopl_def_init();
  TempDir dir;
  // A fixed seed keeps the random inputs and piece sizes the same on every run.
  std::mt19937 gen(1111);
  for (const auto& d : kRegistry) {
    // The lengths sit at block edges: with a 64-byte block, 55 bytes plus the 0x80 pad byte plus
    // the 8-byte length fill one block, while 56 needs two; 111 and 112 do the same for 128-byte
    // blocks with a 16-byte length, and 64 and 128 are whole blocks.
    for (size_t len : {1u, 3u, 55u, 56u, 64u, 111u, 112u, 128u, 5000u}) {
      SCOPED_TRACE(std::string(d.dgstOption) + " length " + std::to_string(len));
      EXPECT_EQ(d.nid, vopl_evp_digest_alg_kid2nid(d.kid));
      EXPECT_EQ(d.length, vopl_evp_digest_alg_kid2len(d.kid));
      const auto data = randomBytes(len, gen());
      const std::string want = dgstHex(dir, d.dgstOption, data);

      // 64 bytes is the largest length in the registry; the 0xEE fill makes stray writes visible.
      std::vector<uint8_t> out(64, 0xEE);
      ASSERT_EQ(d.length, vopl_evp_digest(d.kid, data.data(), static_cast<int>(len), out.data(),
                                          static_cast<int>(out.size())));
      EXPECT_EQ(want, toHex(out.data(), d.length));

      EvpDigestCtxPtr ctx(vopl_evp_digest_new(d.kid));
      ASSERT_TRUE(ctx);
      ASSERT_EQ(0, vopl_evp_digest_init(ctx.get()));
      for (size_t at = 0; at < len;) {
        // Each update takes 1 to 70 bytes, cut to what is left, so pieces both stay inside a block
        // and cross block edges.
        const size_t piece = std::min(len - at, size_t{1} + gen() % 70);
        ASSERT_EQ(0, vopl_evp_digest_update(ctx.get(), data.data() + at, static_cast<int>(piece)));
        at += piece;
      }
      ASSERT_EQ(d.length, vopl_evp_digest_final(ctx.get(), out.data(), d.length));
      EXPECT_EQ(want, toHex(out.data(), d.length));
    }
  }
}

// kid 110 and vopl_evp_sm3 must give the same pointer, whose fields are read back through
// OpenSSL's getters; even after vopl_def_init, nid 2000 has neither a digest nor a short name in
// OpenSSL's tables.
TEST(EvpDigest, Sm3RecordIsTheLibrarysOwnAndUnregistered) {
  const EVP_MD* md = vopl_evp_digest_alg_kid2EvpMd(110);
  ASSERT_NE(nullptr, md);
  EXPECT_EQ(md, vopl_evp_sm3());
  EXPECT_EQ(2000, EVP_MD_get_type(md));
  EXPECT_EQ(32, EVP_MD_get_size(md));
  EXPECT_EQ(64, EVP_MD_get_block_size(md));
  EXPECT_EQ(NID_undef, EVP_MD_get_pkey_type(md));
  EXPECT_EQ(0ul, EVP_MD_get_flags(md));
  vopl_def_init();
  EXPECT_EQ(nullptr, EVP_get_digestbynid(2000)) << "not entered in OpenSSL's name table";
  EXPECT_EQ(nullptr, OBJ_nid2sn(2000));

  // Both threads get the one record.
  const EVP_MD* seen[2] = {};
  // Two threads ask for the record at once; each must get the pointer already seen above.
  std::thread a([&] { seen[0] = vopl_evp_sm3(); }), b([&] { seen[1] = vopl_evp_sm3(); });
  a.join();
  b.join();
  EXPECT_EQ(md, seen[0]);
  EXPECT_EQ(md, seen[1]);
}

// OpenSSL drives the record on its own: EVP_Digest, and a copy of a context
// part-way.
TEST(EvpDigest, Sm3RecordUnderOpensslsOwnCalls) {
  const auto data = randomBytes(1000, 7);
  uint8_t want[32];
  sm3_hash(data.data(), 1000, want);

  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest drives the record with no library wrapper in between and must match sm3_hash over
  // the same 1000 bytes.
  ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), out, &len, vopl_evp_sm3(), nullptr));
  EXPECT_EQ(toHex(want, 32), toHex(out, len));

  vopl::MdCtxPtr first(EVP_MD_CTX_new()), copy(EVP_MD_CTX_new());
  ASSERT_EQ(1, EVP_DigestInit_ex(first.get(), vopl_evp_sm3(), nullptr));
  ASSERT_EQ(1, EVP_DigestUpdate(first.get(), data.data(), 333));
  // Copying after 333 bytes checks that the record's per-context state is carried into the copy;
  // both contexts then take the remaining 667 bytes and must give the same digest.
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.get(), first.get()));
  for (EVP_MD_CTX* c : {first.get(), copy.get()}) {
    ASSERT_EQ(1, EVP_DigestUpdate(c, data.data() + 333, data.size() - 333));
    ASSERT_EQ(1, EVP_DigestFinal_ex(c, out, &len));
    EXPECT_EQ(toHex(want, 32), toHex(out, len));
  }
}

TEST(EvpDigest, IdsWithoutARow) {
  // Ids without a registry row, including 0 and a negative; each lookup returns the same code and
  // logs a line naming the kid.
  for (int kid : {108, 111, 0, 610, -1}) {
    SCOPED_TRACE(kid);
    DiagnosticsRecorder recorder;
    EXPECT_EQ(-152401, vopl_evp_digest_alg_kid2nid(kid));
    EXPECT_EQ(-152401, vopl_evp_digest_alg_kid2len(kid));
    EXPECT_EQ(nullptr, vopl_evp_digest_alg_kid2EvpMd(kid));
    EXPECT_EQ(nullptr, vopl_evp_digest_new(kid));
    const std::string noRow =
        "vopl_evp_digest_alg_kid2md unkown kid " + std::to_string(kid) + " error -152401";
    EXPECT_TRUE(recorder.contains(noRow));
    EXPECT_TRUE(recorder.contains("vopl_evp_digest_alg_kid2nid unkown kid -152401 kid(" +
                                  std::to_string(kid) + ")"));
    uint8_t out[64];
    // The one-shot call fails with that same code for these ids.
    EXPECT_EQ(-152401, vopl_evp_digest(kid, out, 1, out, 64));
  }
}

// Failure rows: the exact code, and the output untouched.
TEST(EvpDigest, ContextArgumentsAndCapacity) {
  EvpDigestCtxPtr ctx(vopl_evp_digest_new(110));
  ASSERT_TRUE(ctx);
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t out[32];
  memset(out, 0xEE, sizeof out);
  {
    DiagnosticsRecorder recorder;
    // A context fresh from new refuses update and final until init runs, each with its own code
    // and log line.
    EXPECT_EQ(-152405, vopl_evp_digest_update(ctx.get(), abc, 3)) << "not initialised yet";
    EXPECT_EQ(-152406, vopl_evp_digest_final(ctx.get(), out, 32)) << "not initialised yet";
    EXPECT_TRUE(recorder.contains("EVP_DigestUpdate fail -152405"));
    EXPECT_TRUE(recorder.contains("EVP_DigestFinal fail -152406"));
  }
  ASSERT_EQ(0, vopl_evp_digest_init(ctx.get()));

  struct Case {
    const char* why;
    int rc;
    int want;
    const char* log;
  };
  // The recorder must exist before the table, because each row's call runs while the array is
  // built, before the loop that checks it.
  DiagnosticsRecorder recorder;
  const Case cases[] = {
      {"init without ctx", vopl_evp_digest_init(nullptr), -10002,
       "vopl_evp_digest_init arg ctx is NULL"},
      {"update without ctx", vopl_evp_digest_update(nullptr, abc, 3), -10002,
       "vopl_evp_digest_update arg ctx is NULL"},
      {"update without in", vopl_evp_digest_update(ctx.get(), nullptr, 3), -10002,
       "vopl_evp_digest_update arg in is NULL"},
      {"update of 0 bytes", vopl_evp_digest_update(ctx.get(), abc, 0), -10002,
       "vopl_evp_digest_update arg nin is <= 0"},
      {"update of -1 bytes", vopl_evp_digest_update(ctx.get(), abc, -1), -10002,
       "vopl_evp_digest_update arg nin is <= 0"},
      {"final without ctx", vopl_evp_digest_final(nullptr, out, 32), -10002,
       "vopl_evp_digest_final arg ctx is NULL"},
      {"final without out", vopl_evp_digest_final(ctx.get(), nullptr, 32), -10002,
       "vopl_evp_digest_final arg out is NULL"},
      {"final into 0 bytes", vopl_evp_digest_final(ctx.get(), out, 0), -10002,
       "vopl_evp_digest_final arg nmaxout is <= 0"},
      {"final into 31 bytes", vopl_evp_digest_final(ctx.get(), out, 31), -152407, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.rc);
    if (c.log) EXPECT_TRUE(recorder.contains(c.log));
  }
  for (uint8_t b : out) ASSERT_EQ(0xEE, b) << "a refused final writes nothing";

  // The refused calls left the context as it was: it still gives SM3("abc").
  ASSERT_EQ(0, vopl_evp_digest_update(ctx.get(), abc, 3));
  ASSERT_EQ(32, vopl_evp_digest_final(ctx.get(), out, 32));
  EXPECT_EQ("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0", toHex(out, 32));
  // After final, update is refused with the not-initialised code, so final leaves the context
  // needing init.
  EXPECT_EQ(-152405, vopl_evp_digest_update(ctx.get(), abc, 3)) << "final ended the context";
  ASSERT_EQ(0, vopl_evp_digest_init(ctx.get())) << "init starts it again";
  ASSERT_EQ(32, vopl_evp_digest_final(ctx.get(), out, 32));
  // Init followed straight by final, with no update, pins the digest of zero bytes of input.
  EXPECT_EQ("1AB21D8355CFA17F8E61194831E81A8F22BEC8C728FEFB747ED035EB5082AA2B", toHex(out, 32));
  vopl_evp_digest_free(nullptr);
}

TEST(EvpDigest, OneShotArguments) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t out[64];
  memset(out, 0xEE, sizeof out);
  // Each row's call runs when the array is built; null pointers give -10002, a length or capacity
  // of zero or below gives -10003, and a capacity below the digest's length gives -152407.
  const struct {
    const char* why;
    int rc;
    int want;
  } cases[] = {
      {"no data", vopl_evp_digest(110, nullptr, 3, out, 32), -10002},
      {"no output", vopl_evp_digest(110, abc, 3, nullptr, 32), -10002},
      {"length 0", vopl_evp_digest(110, abc, 0, out, 32), -10003},
      {"negative length", vopl_evp_digest(110, abc, -3, out, 32), -10003},
      {"capacity 0", vopl_evp_digest(110, abc, 3, out, 0), -10003},
      {"capacity 31 for SM3", vopl_evp_digest(110, abc, 3, out, 31), -152407},
      {"capacity 63 for SHA-512", vopl_evp_digest(104, abc, 3, out, 63), -152407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.rc);
  }
  // No refused call wrote into out.
  for (uint8_t b : out) ASSERT_EQ(0xEE, b);
  uint8_t sm3[32];
  sm3_hash(abc, 3, sm3);
  ASSERT_EQ(32, vopl_evp_digest(110, abc, 3, out, 32));
  EXPECT_EQ(toHex(sm3, 32), toHex(out, 32));
}

// Each row's function must agree with the id maps in both directions and with dgst over the same
// 777 bytes.
TEST(FixedDigest, OneShotsAgreeWithOpensslDgst) {
  const struct {
    vopl_digest_func func;
    int kid;
    int nid;
    int length;
    const char* dgstOption;
  } rows[] = {
      {vopl_digest_md5, 101, 4, 16, "-md5"},         {vopl_digest_sha1, 102, 64, 20, "-sha1"},
      {vopl_digest_sha256, 103, 672, 32, "-sha256"}, {vopl_digest_sha512, 104, 674, 64, "-sha512"},
      {vopl_digest_sha384, 105, 673, 48, "-sha384"},
  };
  TempDir dir;
  const auto data = randomBytes(777, 5);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dgstOption);
    EXPECT_EQ(r.nid, vopl_digest_kid2nid(r.kid));
    EXPECT_EQ(r.kid, vopl_digest_nid2kid(r.nid));
    EXPECT_EQ(r.length, vopl_digest_kid2len(r.kid));
    EXPECT_EQ(r.func, vopl_digest_kid2func(r.kid));

    std::vector<uint8_t> out(80, 0xEE);
    ASSERT_EQ(r.length, r.func(data.data(), 777, out.data(), 80));
    EXPECT_EQ(dgstHex(dir, r.dgstOption, data), toHex(out.data(), r.length));
    // The 80-byte buffer is larger than every length, and the bytes past the digest are expected
    // zeroed, e.g. bytes 16 to 79 for MD5.
    for (size_t i = r.length; i < out.size(); ++i) ASSERT_EQ(0, out[i]) << "cleared over outSize";

    std::fill(out.begin(), out.end(), 0xEE);
    // A null output with size 0 returns the digest length, so a caller can size a buffer first.
    EXPECT_EQ(r.length, r.func(data.data(), 777, nullptr, 0)) << "size query";
    // One byte short of the length is refused with -10003, while a null input or a negative length
    // gives -10002.
    EXPECT_EQ(-10003, r.func(data.data(), 777, out.data(), r.length - 1));
    EXPECT_EQ(-10002, r.func(nullptr, 777, out.data(), 80));
    EXPECT_EQ(-10002, r.func(data.data(), -1, out.data(), 80));
    for (uint8_t b : out) ASSERT_EQ(0xEE, b) << "refused calls write nothing";
    // Length 0 with a real pointer is accepted and must match dgst over an empty file.
    ASSERT_EQ(r.length, r.func(data.data(), 0, out.data(), r.length)) << "empty input";
    EXPECT_EQ(dgstHex(dir, r.dgstOption, {}), toHex(out.data(), r.length));
  }
}

TEST(FixedDigest, MapsKnowTheSsl3PairButNotSm3) {
  // kid 108 has length 36, the MD5 length 16 plus the SHA-1 length 20, and NID_md5_sha1 maps back
  // to it, though kid2nid refuses it.
  EXPECT_EQ(36, vopl_digest_kid2len(108));
  EXPECT_EQ(108, vopl_digest_nid2kid(NID_md5_sha1));
  EXPECT_EQ(-150050, vopl_digest_kid2nid(108)) << "no one-shot for the pair";
  for (int kid : {110, 111, 0, 999}) {
    SCOPED_TRACE(kid);
    EXPECT_EQ(-150050, vopl_digest_kid2len(kid));
    EXPECT_EQ(-150050, vopl_digest_kid2nid(kid));
    // For these ids, and for 108, kid2func does not fail but gives the SHA-1 function.
    EXPECT_EQ(vopl_digest_sha1, vopl_digest_kid2func(kid)) << "SHA-1 is the default";
  }
  EXPECT_EQ(vopl_digest_sha1, vopl_digest_kid2func(108));
  // The fixed maps have no SM3 entry, under either OpenSSL's NID_sm3 or the 2000 the library's own
  // record uses.
  EXPECT_EQ(-150050, vopl_digest_nid2kid(NID_sm3));
  EXPECT_EQ(-150050, vopl_digest_nid2kid(2000));
}
