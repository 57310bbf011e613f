// RSA operations, judged by OpenSSL's command line (pkeyutl, dgst) in both directions.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "support/der_builder.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_encrypt.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_key.h"
#include "morv/vopl_p7sign.h"

using testing_support::CertSpec;
using testing_support::DiagnosticsRecorder;
using testing_support::FixtureKey;
using testing_support::fromHex;
using testing_support::issueCert;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::der::tlv;
using vopl::X509SigPtr;

struct DigestRow {
  int kid;
  const char* name;  // the command line's digest name
  const EVP_MD* (*md)();
};
const DigestRow kDigests[] = {
    {101, "md5", EVP_md5},       {102, "sha1", EVP_sha1},     {103, "sha256", EVP_sha256},
    {105, "sha384", EVP_sha384}, {104, "sha512", EVP_sha512},
};

Bytes toBytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string toString(const Bytes& b) { return {b.begin(), b.end()}; }

Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  out.resize(len);
  return out;
}

// A 2048-bit key written as key.pem and pub.pem into the folder for the command line.
struct KeyFiles {
  explicit KeyFiles(const TempDir& dir, int bits = 2048)
      : key(EVP_RSA_gen(static_cast<unsigned int>(bits))), priv(dir / "key.pem"), pub(dir / "pub.pem") {
    vopl::BioPtr a(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(a.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    vopl::BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(b.get(), key.get());
    writeFile(priv, bioText(a.get()));
    writeFile(pub, bioText(b.get()));
  }
  static std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
  }
  vopl::PkeyPtr key;
  std::filesystem::path priv;
  std::filesystem::path pub;
};

// The command line's output file: the command gets "-out <file>" after its first two words
// (openssl and its command), or nothing when it failed.
Bytes runToFile(const std::string& command, const std::filesystem::path& out) {
  const size_t second = command.find(' ', command.find(' ') + 1);
  runOk(command.substr(0, second) + " -out " + out.string() + command.substr(second));
  return toBytes(readFile(out));
}

// A public key (n, e) without its private half: the low-exponent forgeries below need only
// a modulus larger than the cube of the signature.
vopl::PkeyPtr publicKeyOf(const BIGNUM* n, unsigned long e) {
  vopl::BnPtr bnE(BN_new());
  BN_set_word(bnE.get(), e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bnE.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx.get()));
  EXPECT_EQ(1, EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params));
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return vopl::PkeyPtr(key);
}

// The largest s with s^3 <= t, built bit by bit.
vopl::BnPtr cubeRootFloor(const BIGNUM* t) {
  vopl::BnCtxPtr ctx(BN_CTX_new());
  vopl::BnPtr s(BN_new());
  vopl::BnPtr cube(BN_new());
  BN_zero(s.get());
  for (int bit = BN_num_bits(t) / 3 + 1; bit >= 0; --bit) {
    BN_set_bit(s.get(), bit);
    BN_sqr(cube.get(), s.get(), ctx.get());
    BN_mul(cube.get(), cube.get(), s.get(), ctx.get());
    if (BN_cmp(cube.get(), t) > 0) BN_clear_bit(s.get(), bit);
  }
  return s;
}

const Bytes kSha256DigestInfoPrefix = fromHex("3031300d060960864801650304020105000420");

// PKCS#1 type-1 block of size bytes: 00 01, eight FF, 00, payload, then FF to the end.
Bytes blockWithTrailingBytes(size_t size, const Bytes& payload) {
  Bytes block(size, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[10] = 0x00;
  std::copy(payload.begin(), payload.end(), block.begin() + 11);
  return block;
}

// Raw private-key operation by the command line, the signature of an exact block
// (pkeyutl -sign refuses inputs longer than a digest; unpadded decryption is the same).
Bytes signRawBlock(const TempDir& dir, const KeyFiles& keys, const Bytes& block) {
  writeFile(dir / "block.bin", toString(block));
  return runToFile("openssl pkeyutl -decrypt -inkey " + keys.priv.string() + " -pkeyopt rsa_padding_mode:none -in " +
                       (dir / "block.bin").string(),
                   dir / "raw.sig");
}

Bytes pkcs1Type1Block(size_t size, const Bytes& payload) {
  Bytes block(size, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[size - payload.size() - 1] = 0x00;
  std::copy(payload.begin(), payload.end(), block.end() - static_cast<long>(payload.size()));
  return block;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


const Bytes kSha1Oid = fromHex("06052B0E03021A");
const Bytes kSha256Oid = fromHex("0609608648016503040201");
const Bytes kSha256WithRsaOid = fromHex("06092A864886F70D01010B");
const Bytes kNull = {0x05, 0x00};

Bytes algorithmId(const Bytes& oid, const Bytes& parameter) { return tlv(0x30, concat(oid, parameter)); }
Bytes digestInfo(const Bytes& algorithm, const Bytes& octets) { return tlv(0x30, concat(algorithm, tlv(0x04, octets))); }

// A SHA-256 DigestInfo of exactly size bytes whose AlgorithmIdentifier carries an OCTET
// STRING parameter: the room in which an e = 3 forgery leaves its garbage. head is what
// comes before the room, tail what follows it.
struct DigestInfoWithRoom {
  Bytes head;
  Bytes tail;
};
DigestInfoWithRoom digestInfoWithRoom(size_t size, const Bytes& digest) {
  const Bytes tail = tlv(0x04, digest);
  for (size_t room = size; room > 0; --room) {
    const Bytes info = digestInfo(algorithmId(kSha256Oid, tlv(0x04, Bytes(room, 0))), digest);
    if (info.size() == size) return {Bytes(info.begin(), info.end() - static_cast<long>(room + tail.size())), tail};
  }
  ADD_FAILURE() << "no DigestInfo of " << size << " bytes";
  return {};
}

Bytes cubeOf(const Bytes& sig) {
  vopl::BnCtxPtr ctx(BN_CTX_new());
  vopl::BnPtr s(BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr));
  vopl::BnPtr cube(BN_new());
  BN_sqr(cube.get(), s.get(), ctx.get());
  BN_mul(cube.get(), cube.get(), s.get(), ctx.get());
  Bytes out(sig.size());
  EXPECT_EQ(static_cast<int>(out.size()), BN_bn2binpad(cube.get(), out.data(), static_cast<int>(out.size())));
  return out;
}

// Bleichenbacher's e = 3 forgery with the modulus alone: a number of size bytes whose cube
// begins with head and ends with tail (its last byte odd), whatever lies between. The low
// bits are a cube root of tail modulo 2^k, lifted one bit at a time (3x^2 is odd, so bit i
// of x sets bit i of the cube); the high bits are the cube root of head followed by zeros,
// rounded up past the low bits.
Bytes cubeWithEnds(size_t size, const Bytes& head, const Bytes& tail) {
  vopl::BnCtxPtr ctx(BN_CTX_new());
  const int lowBits = static_cast<int>(8 * tail.size());
  vopl::BnPtr target(BN_bin2bn(tail.data(), static_cast<int>(tail.size()), nullptr));
  vopl::BnPtr low(BN_new()), cube(BN_new()), want(BN_new());
  BN_one(low.get());
  for (int bit = 1; bit < lowBits; ++bit) {
    BN_sqr(cube.get(), low.get(), ctx.get());
    BN_mul(cube.get(), cube.get(), low.get(), ctx.get());
    BN_mask_bits(cube.get(), bit + 1);
    BN_copy(want.get(), target.get());
    BN_mask_bits(want.get(), bit + 1);
    if (BN_cmp(cube.get(), want.get()) != 0) BN_set_bit(low.get(), bit);
  }
  Bytes top = head;
  top.resize(size, 0);
  vopl::BnPtr topBn(BN_bin2bn(top.data(), static_cast<int>(top.size()), nullptr));
  auto high = cubeRootFloor(topBn.get());
  BN_rshift(high.get(), high.get(), lowBits);
  BN_add_word(high.get(), 1);
  BN_lshift(high.get(), high.get(), lowBits);
  BN_add(high.get(), high.get(), low.get());
  Bytes sig(size);
  EXPECT_EQ(static_cast<int>(size), BN_bn2binpad(high.get(), sig.data(), static_cast<int>(size)));
  return sig;
}

std::string publicKeyPem(EVP_PKEY* key) {
  vopl::BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(1, PEM_write_bio_PUBKEY(bio.get(), key));
  return KeyFiles::bioText(bio.get());
}

}  // namespace

// Our signatures over data and over digests, for every digest, verified by the command line.
TEST(RsaSign, CommandLineVerifiesOurSignatures) {
  TempDir dir;
  KeyFiles keys(dir);
  const Bytes data = randomBytes(1000, 7);
  writeFile(dir / "data.bin", toString(data));
  for (const auto& d : kDigests) {
    SCOPED_TRACE(d.name);
    Bytes sig(256);
    ASSERT_EQ(256, vopl_rsa_signData(keys.key.get(), d.kid, data.data(), 1000, sig.data(), 256));
    writeFile(dir / "sig.bin", toString(sig));
    const std::string verify = std::string("openssl dgst -") + d.name + " -verify " + keys.pub.string() +
                               " -signature " + (dir / "sig.bin").string() + " ";
    EXPECT_NE(std::string::npos, runOk(verify + (dir / "data.bin").string()).find("Verified OK"));
    writeFile(dir / "other.bin", "other data");
    EXPECT_NE(0, runCommand(verify + (dir / "other.bin").string()).exitCode);

    const Bytes digest = digestOf(d.md(), data);
    Bytes sig2(256);
    ASSERT_EQ(256, vopl_rsa_signDigest(keys.key.get(), d.kid, digest.data(), static_cast<int>(digest.size()),
                                       sig2.data(), 256));
    EXPECT_EQ(sig, sig2) << "PKCS#1 v1.5 is deterministic: data and digest give one signature";
    writeFile(dir / "digest.bin", toString(digest));
    runOk("openssl pkeyutl -verify -pubin -inkey " + keys.pub.string() + " -pkeyopt digest:" + d.name + " -in " +
          (dir / "digest.bin").string() + " -sigfile " + (dir / "sig.bin").string());
  }

  // Digest id 0 stands for SHA-1.
  const Bytes sha1 = digestOf(EVP_sha1(), data);
  Bytes sig(256);
  ASSERT_EQ(256, vopl_rsa_signDigest(keys.key.get(), 0, sha1.data(), 20, sig.data(), 256));
  writeFile(dir / "sig.bin", toString(sig));
  runOk("openssl dgst -sha1 -verify " + keys.pub.string() + " -signature " + (dir / "sig.bin").string() + " " +
        (dir / "data.bin").string());
}

TEST(RsaSign, Refusals) {
  TempDir dir;
  KeyFiles keys(dir);
  vopl::PkeyPtr ec(EVP_EC_gen("P-256"));
  const Bytes d20(20, 1), d32(32, 2);
  EVP_PKEY* k = keys.key.get();
  struct Case {
    const char* why;
    int got;
    int want;
  };
  Bytes out(256, 0xEE);
  const Bytes untouched = out;
  const Case cases[] = {
      {"size query without output", vopl_rsa_signDigest(k, 102, d20.data(), 20, nullptr, 0), 256},
      {"32-byte digest named SHA-1", vopl_rsa_signDigest(k, 102, d32.data(), 32, out.data(), 256),
       VOPL_ERR_DIGEST_MISMATCH},
      {"SM3 is no RSA digest", vopl_rsa_signDigest(k, 110, d32.data(), 32, out.data(), 256),
       VOPL_ERR_UNSUPPORTED_ALG},
      {"capacity one below the key size", vopl_rsa_signDigest(k, 102, d20.data(), 20, out.data(), 255),
       VCORE_ERR_BUFFER_TOO_SMALL},
      {"EC key", vopl_rsa_signDigest(ec.get(), 102, d20.data(), 20, out.data(), 256), VOPL_ERR_KEY_UNSUPPORTED},
      {"empty digest", vopl_rsa_signDigest(k, 102, d20.data(), 0, out.data(), 256), VCORE_ERR_ARG},
      {"no key", vopl_rsa_signDigest(nullptr, 102, d20.data(), 20, out.data(), 256), VCORE_ERR_ARG},
      {"signData: id 110 digests with SHA-1, then is refused",
       vopl_rsa_signData(k, 110, d32.data(), 32, out.data(), 256), VOPL_ERR_UNSUPPORTED_ALG},
      {"signData needs an output", vopl_rsa_signData(k, 102, d32.data(), 32, nullptr, 256), VCORE_ERR_ARG},
      {"signData with no data", vopl_rsa_signData(k, 102, d32.data(), 0, out.data(), 256), VCORE_ERR_ARG},
      {"signData with an EC key", vopl_rsa_signData(ec.get(), 102, d32.data(), 32, out.data(), 256),
       VOPL_ERR_KEY_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ(untouched, out);
}

// Signatures made by the command line verify here, and the DigestInfo's digest id comes
// back through the pointer.
TEST(RsaVerify, AcceptsCommandLineSignatures) {
  TempDir dir;
  KeyFiles keys(dir);
  const Bytes data = randomBytes(333, 9);
  writeFile(dir / "data.bin", toString(data));
  for (const auto& d : kDigests) {
    SCOPED_TRACE(d.name);
    const Bytes sig = runToFile(std::string("openssl dgst -") + d.name + " -sign " + keys.priv.string() + " " +
                                    (dir / "data.bin").string(),
                                dir / "sig.bin");
    ASSERT_EQ(256u, sig.size());
    int kid = 0;
    EXPECT_EQ(0, vopl_rsa_verifyData(keys.key.get(), &kid, data.data(), 333, sig.data(), 256));
    EXPECT_EQ(d.kid, kid);
    const Bytes digest = digestOf(d.md(), data);
    kid = 0;
    EXPECT_EQ(0, vopl_rsa_verifyDigest(keys.key.get(), &kid, digest.data(), static_cast<int>(digest.size()),
                                       sig.data(), 256));
    EXPECT_EQ(d.kid, kid);

    Bytes other = data;
    other[100] ^= 1;
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_rsa_verifyData(keys.key.get(), nullptr, other.data(), 333, sig.data(), 256));
    Bytes badSig = sig;
    badSig[128] ^= 1;
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH,
              vopl_rsa_verifyData(keys.key.get(), nullptr, data.data(), 333, badSig.data(), 256))
        << "a damaged block is nearly always retried unpadded, and then matches nothing";
  }

  // pkeyutl signs a digest.
  const Bytes digest = digestOf(EVP_sha384(), data);
  writeFile(dir / "digest.bin", toString(digest));
  const Bytes sig = runToFile("openssl pkeyutl -sign -inkey " + keys.priv.string() +
                                  " -pkeyopt digest:sha384 -in " + (dir / "digest.bin").string(),
                              dir / "sig.bin");
  int kid = 105;
  EXPECT_EQ(0, vopl_rsa_verifyDigest(keys.key.get(), &kid, digest.data(), 48, sig.data(), 256));
  EXPECT_EQ(105, kid);
}

// How the caller's digest id meets the signature's DigestInfo.
TEST(RsaVerify, DigestIdRules) {
  TempDir dir;
  KeyFiles keys(dir);
  vopl::PkeyPtr ec(EVP_EC_gen("P-256"));
  const Bytes data = toBytes("signed text");
  writeFile(dir / "data.bin", toString(data));
  const auto signWith = [&](const char* md) {
    return runToFile(std::string("openssl dgst -") + md + " -sign " + keys.priv.string() + " " +
                         (dir / "data.bin").string(),
                     dir / "sig.bin");
  };
  const Bytes sha1Sig = signWith("sha1");
  const Bytes sha256Sig = signWith("sha256");
  const Bytes sha1 = digestOf(EVP_sha1(), data);
  EVP_PKEY* k = keys.key.get();
  const int n = static_cast<int>(data.size());

  int kid = 103;
  EXPECT_EQ(VOPL_ERR_DIGEST_MISMATCH, vopl_rsa_verifyData(k, &kid, data.data(), n, sha1Sig.data(), 256))
      << "SHA-256 expected, SHA-1 signed";
  EXPECT_EQ(103, kid) << "a refused signature leaves the id alone";
  EXPECT_EQ(0, vopl_rsa_verifyData(k, &kid, data.data(), n, sha256Sig.data(), 256));
  EXPECT_EQ(103, kid);
  kid = 110;
  EXPECT_EQ(VOPL_ERR_DIGEST_MISMATCH, vopl_rsa_verifyData(k, &kid, data.data(), n, sha256Sig.data(), 256))
      << "an id outside the RSA digests matches no DigestInfo";
  EXPECT_EQ(0, vopl_rsa_verifyData(k, nullptr, data.data(), n, sha1Sig.data(), 256));

  kid = 103;
  EXPECT_EQ(VOPL_ERR_DIGEST_MISMATCH, vopl_rsa_verifyDigest(k, &kid, sha1.data(), 20, sha1Sig.data(), 256))
      << "20 bytes are no SHA-256 digest";
  kid = 0;
  EXPECT_EQ(0, vopl_rsa_verifyDigest(k, &kid, sha1.data(), 20, sha1Sig.data(), 256));
  EXPECT_EQ(102, kid);

  Bytes longSig = sha1Sig;
  longSig.push_back(0);
  EXPECT_EQ(VOPL_ERR_SIG_LENGTH, vopl_rsa_verifyData(k, nullptr, data.data(), n, sha1Sig.data(), 255));
  EXPECT_EQ(VOPL_ERR_SIG_LENGTH, vopl_rsa_verifyData(k, nullptr, data.data(), n, longSig.data(), 257));
  EXPECT_EQ(VOPL_ERR_KEY_TYPE, vopl_rsa_verifyData(ec.get(), nullptr, data.data(), n, sha1Sig.data(), 256));
  EXPECT_EQ(VOPL_ERR_KEY_TYPE, vopl_rsa_verifyDigest(ec.get(), nullptr, sha1.data(), 20, sha1Sig.data(), 256));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_rsa_verifyData(k, nullptr, data.data(), 0, sha1Sig.data(), 256));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_rsa_verifyData(k, nullptr, nullptr, n, sha1Sig.data(), 256));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_rsa_verifyDigest(nullptr, nullptr, sha1.data(), 20, sha1Sig.data(), 256));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_rsa_verifyDigest(k, nullptr, sha1.data(), 20, nullptr, 256));
}

// A block that does not begin 00 01 is decrypted again without padding and compared whole;
// any other padding fault ends the verification. OpenSSL 3 names the two faults by other
// reasons and codes than 1.0.1 did.
TEST(RsaVerify, UnpaddedRetryOnlyForBlockTypeFaults) {
  TempDir dir;
  KeyFiles keys(dir);
  struct Case {
    const char* why;
    const char* head;  // the block's first bytes; the rest is 0x5A
    bool retried;
    int want;
  };
  const Case cases[] = {
      {"block type 02", "0002", true, 0},
      {"first byte not zero", "01", true, 0},
      {"block type 01 with a bad filler byte", "0001FF01", false, VOPL_ERR_RSA_PUBLIC_DECRYPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes block(256, 0x5A);
    const Bytes head = fromHex(c.head);
    std::copy(head.begin(), head.end(), block.begin());
    const Bytes sig = signRawBlock(dir, keys, block);
    ASSERT_EQ(256u, sig.size());
    DiagnosticsRecorder log;
    EXPECT_EQ(c.want, vopl_rsa_verifyDigest(keys.key.get(), nullptr, block.data(), 256, sig.data(), 256));
    EXPECT_EQ(c.retried, log.contains("openssl error [67567722] , try rsa decrypt with nopadding"));
    EXPECT_EQ(!c.retried, log.contains("OPENSSL ERROR"));
    EXPECT_EQ(0u, ERR_peek_error()) << "no OpenSSL error is left behind";
    if (c.retried) {
      const Bytes data = toBytes("data");
      EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_rsa_verifyData(keys.key.get(), nullptr, data.data(), 4, sig.data(), 256))
          << "the whole block is no digest";
    }
  }
}

// Only the DigestInfo that a signer writes counts (RFC 8017 8.2.2 compares the whole
// block): the digest's OID with a NULL parameter, a digest of that algorithm's length, no
// other length form and nothing after it. Each other form is refused, as the command line
// refuses it, and names no digest id.
TEST(RsaVerify, OnlyTheDigestInfoASignerWritesCounts) {
  TempDir dir;
  KeyFiles keys(dir);
  const Bytes data = toBytes("pay 100 to Mallory");
  writeFile(dir / "data.bin", toString(data));
  const Bytes sha256 = digestOf(EVP_sha256(), data);
  const Bytes sha1 = digestOf(EVP_sha1(), data);
  const Bytes info = digestInfo(algorithmId(kSha256Oid, kNull), sha256);
  ASSERT_EQ(concat(kSha256DigestInfoPrefix, sha256), info);
  Bytes longForm = fromHex("308131");
  longForm.insert(longForm.end(), info.begin() + 2, info.end());
  struct Case {
    const char* why;
    Bytes payload;
    Bytes digest;    // what the caller of verifyDigest holds
    const char* md;  // the command line's name of that digest
    int want;
  };
  const Case cases[] = {
      {"exact DigestInfo", info, sha256, "sha256", 0},
      {"one byte after it", concat(info, {0x00}), sha256, "sha256", VOPL_ERR_SIG_MISMATCH},
      {"twenty bytes after it", concat(info, Bytes(20, 0xAB)), sha256, "sha256", VOPL_ERR_SIG_MISMATCH},
      {"long-form length", longForm, sha256, "sha256", VOPL_ERR_SIG_MISMATCH},
      {"no parameter", digestInfo(algorithmId(kSha256Oid, {}), sha256), sha256, "sha256", VOPL_ERR_SIG_MISMATCH},
      {"an OCTET STRING parameter", digestInfo(algorithmId(kSha256Oid, tlv(0x04, fromHex("DEADBEEF"))), sha256),
       sha256, "sha256", VOPL_ERR_SIG_MISMATCH},
      {"SHA-256 named over 20 octets", digestInfo(algorithmId(kSha256Oid, kNull), sha1), sha1, "sha1",
       VOPL_ERR_SIG_MISMATCH},
      {"SHA-1 named over 32 octets", digestInfo(algorithmId(kSha1Oid, kNull), sha256), sha256, "sha256",
       VOPL_ERR_SIG_MISMATCH},
      {"a signature algorithm named in place of its digest", digestInfo(algorithmId(kSha256WithRsaOid, kNull), sha256),
       sha256, "sha256", VOPL_ERR_SIG_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes sig = signRawBlock(dir, keys, pkcs1Type1Block(256, c.payload));
    int kid = 0;
    EXPECT_EQ(c.want, vopl_rsa_verifyData(keys.key.get(), &kid, data.data(), static_cast<int>(data.size()),
                                          sig.data(), 256));
    EXPECT_EQ(c.want == 0 ? 103 : 0, kid);
    kid = 0;
    EXPECT_EQ(c.want, vopl_rsa_verifyDigest(keys.key.get(), &kid, c.digest.data(), static_cast<int>(c.digest.size()),
                                            sig.data(), 256));
    EXPECT_EQ(c.want == 0 ? 103 : 0, kid);
    writeFile(dir / "sig.bin", toString(sig));
    const auto judged = runCommand(std::string("openssl dgst -") + c.md + " -verify " + keys.pub.string() +
                                   " -signature " + (dir / "sig.bin").string() + " " + (dir / "data.bin").string());
    EXPECT_EQ(c.want == 0, judged.exitCode == 0) << judged.output;
  }
}

// Bleichenbacher's e = 3 forgery made from the modulus alone, its garbage hidden in an
// OCTET STRING parameter of the AlgorithmIdentifier: the DigestInfo fills the block and is
// DER that re-encodes to itself, so only the comparison with the one encoding of SHA-256
// refuses it. Refused in a type-1 padded block and through the unpadded retry, by every
// operation that verifies with the key, and by the command line.
TEST(RsaVerify, LowExponentForgeryInTheAlgorithmParameterRefused) {
  TempDir dir;
  // The cube root modulo 2^k needs an odd last byte, which is the digest's.
  Bytes data, digest;
  for (int i = 0; digest.empty() || (digest.back() & 1) == 0; ++i) {
    data = toBytes("pay 100 to Mallory #" + std::to_string(i));
    digest = digestOf(EVP_sha256(), data);
  }
  writeFile(dir / "data.bin", toString(data));
  vopl::BnPtr n(BN_new());
  ASSERT_EQ(1, BN_rand(n.get(), 2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
  auto key = publicKeyOf(n.get(), 3);
  ASSERT_NE(nullptr, key);
  writeFile(dir / "pub.pem", publicKeyPem(key.get()));
  const PkiCert ca = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "0A", .subject = "/CN=Velmo CA", .isCa = true});
  ASSERT_EQ(1, EVP_PKEY_up_ref(key.get()));
  const PkiCert holder = issueCert(FixtureKey(key.get()), CertSpec{.serialHex = "0B", .subject = "/CN=e3"}, &ca);

  struct Case {
    const char* why;
    Bytes padding;  // what precedes the DigestInfo in the block
  };
  const Case cases[] = {
      {"type-1 padded block", fromHex("0001FFFFFFFFFFFFFFFF00")},
      {"unpadded block, reached by the retry", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto room = digestInfoWithRoom(256 - c.padding.size(), digest);
    const Bytes head = concat(c.padding, room.head);
    const Bytes sig = cubeWithEnds(256, head, room.tail);
    // The cube lies below the modulus, so it is the block itself.
    const Bytes block = cubeOf(sig);
    ASSERT_TRUE(std::equal(head.begin(), head.end(), block.begin()));
    ASSERT_TRUE(std::equal(room.tail.begin(), room.tail.end(), block.end() - static_cast<long>(room.tail.size())));
    const unsigned char* p = block.data() + c.padding.size();
    const long infoLen = static_cast<long>(block.size() - c.padding.size());
    X509SigPtr decoded(d2i_X509_SIG(nullptr, &p, infoLen));
    ASSERT_NE(nullptr, decoded) << "the forged DigestInfo is DER";
    unsigned char* again = nullptr;
    ASSERT_EQ(infoLen, i2d_X509_SIG(decoded.get(), &again));
    OPENSSL_free(again);

    int kid = 0;
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH,
              vopl_rsa_verifyData(key.get(), &kid, data.data(), static_cast<int>(data.size()), sig.data(), 256));
    EXPECT_EQ(0, kid);
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_rsa_verifyDigest(key.get(), &kid, digest.data(), 32, sig.data(), 256));
    EXPECT_EQ(0, kid);
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_x509cert_verifyData(nullptr, holder.cert.get(), nullptr, nullptr,
                                                              data.data(), static_cast<int>(data.size()), sig.data(),
                                                              256));
    unsigned char* p7 = nullptr;
    const int p7Len = vopl_p7sign_encode(holder.cert.get(), data.data(), static_cast<int>(data.size()), sig.data(),
                                         256, 103, 0, &p7);
    ASSERT_GT(p7Len, 0);
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_p7sign_verify(nullptr, nullptr, nullptr, 1, 0, p7, p7Len, nullptr));
    vcore_free(p7);

    writeFile(dir / "sig.bin", toString(sig));
    const auto judged = runCommand("openssl dgst -sha256 -verify " + (dir / "pub.pem").string() + " -signature " +
                                   (dir / "sig.bin").string() + " " + (dir / "data.bin").string());
    EXPECT_NE(0, judged.exitCode);
    EXPECT_NE(std::string::npos, judged.output.find("Verification failure")) << judged.output;
  }
}

// Bleichenbacher's e = 3 forgery: a cube root whose cube begins with a valid PKCS#1 header
// and DigestInfo and ends in garbage. On a modulus above 8192 bits the decrypted content is
// longer than 1024 bytes, the fixed buffer an earlier design used; the block buffer is
// sized by the key, and the forgery is refused.
TEST(RsaVerify, LowExponentForgeryRefusedAtAnyKeySize) {
  const Bytes data = toBytes("pay 100 to Mallory");
  const Bytes digest = digestOf(EVP_sha256(), data);
  for (int bits : {2048, 12000}) {
    SCOPED_TRACE(bits);
    vopl::BnPtr n(BN_new());
    ASSERT_EQ(1, BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
    auto key = publicKeyOf(n.get(), 3);
    ASSERT_NE(nullptr, key);
    const size_t size = static_cast<size_t>(bits + 7) / 8;
    const Bytes target = blockWithTrailingBytes(size, concat(kSha256DigestInfoPrefix, digest));
    vopl::BnPtr t(BN_bin2bn(target.data(), static_cast<int>(target.size()), nullptr));
    auto s = cubeRootFloor(t.get());
    Bytes sig(size);
    ASSERT_EQ(static_cast<int>(size), BN_bn2binpad(s.get(), sig.data(), static_cast<int>(size)));

    // OpenSSL's own PKCS#1 check accepts the padding: only the DigestInfo rule stops it.
    vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_verify_recover_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING));
    Bytes content(size);
    size_t contentLen = size;
    ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx.get(), content.data(), &contentLen, sig.data(), sig.size()));
    content.resize(contentLen);
    ASSERT_TRUE(std::equal(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end(), content.begin()));
    if (bits > 8192) ASSERT_GT(contentLen, 1024u);

    int kid = 0;
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_rsa_verifyData(key.get(), &kid, data.data(),
                                                         static_cast<int>(data.size()), sig.data(),
                                                         static_cast<int>(size)));
    EXPECT_EQ(0, kid);
    EXPECT_EQ(VOPL_ERR_SIG_MISMATCH,
              vopl_rsa_verifyDigest(key.get(), nullptr, digest.data(), 32, sig.data(), static_cast<int>(size)));
  }
}

// PKCS#1 v1.5 (and OAEP by its padding number) in both directions with pkeyutl.
TEST(RsaCrypt, CommandLineBothWays) {
  TempDir dir;
  KeyFiles keys(dir);
  struct Case {
    size_t len;
    int padding;
    const char* option;  // pkeyutl's matching option
  };
  const Case cases[] = {
      {1, -1, ""},
      {100, RSA_PKCS1_PADDING, ""},
      {245, -1, ""},  // the most PKCS#1 v1.5 carries in 256 bytes
      {50, RSA_PKCS1_OAEP_PADDING, " -pkeyopt rsa_padding_mode:oaep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes msg = randomBytes(c.len, static_cast<uint32_t>(c.len));
    ASSERT_EQ(256, vopl_rsa_encrypt(keys.key.get(), msg.data(), static_cast<int>(c.len), nullptr, 0, c.padding));
    Bytes ct(256);
    ASSERT_EQ(256, vopl_rsa_encrypt(keys.key.get(), msg.data(), static_cast<int>(c.len), ct.data(), 256, c.padding));
    writeFile(dir / "ct.bin", toString(ct));
    EXPECT_EQ(msg, runToFile("openssl pkeyutl -decrypt -inkey " + keys.priv.string() + c.option + " -in " +
                                 (dir / "ct.bin").string(),
                             dir / "pt.bin"));

    writeFile(dir / "msg.bin", toString(msg));
    const Bytes theirs = runToFile("openssl pkeyutl -encrypt -pubin -inkey " + keys.pub.string() + c.option +
                                       " -in " + (dir / "msg.bin").string(),
                                   dir / "ct2.bin");
    Bytes pt(256);
    ASSERT_EQ(static_cast<int>(c.len), vopl_rsa_decrypt(keys.key.get(), theirs.data(), static_cast<int>(theirs.size()),
                                                         pt.data(), 256, c.padding));
    pt.resize(c.len);
    EXPECT_EQ(msg, pt);
  }
}

TEST(RsaCrypt, Refusals) {
  TempDir dir;
  KeyFiles keys(dir);
  TempDir otherDir;
  KeyFiles other(otherDir);
  vopl::PkeyPtr ec(EVP_EC_gen("P-256"));
  EVP_PKEY* k = keys.key.get();
  const Bytes msg(246, 0x11);
  Bytes ct(256);
  ASSERT_EQ(256, vopl_rsa_encrypt(k, msg.data(), 10, ct.data(), 256, -1));
  // The public half alone.
  vopl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), k);
  vopl::PkeyPtr pubOnly(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  const Bytes big(257, 0x01);

  Bytes out(256, 0xEE);
  const Bytes untouched = out;
  struct Case {
    const char* why;
    int got;
    int want;
  };
  const Case cases[] = {
      {"decrypt size query", vopl_rsa_decrypt(k, ct.data(), 256, nullptr, 0, -1), 256},
      {"encrypt capacity below the key size", vopl_rsa_encrypt(k, msg.data(), 10, out.data(), 255, -1),
       VOPL_ERR_RSA_SIZE},
      {"decrypt capacity below the key size", vopl_rsa_decrypt(k, ct.data(), 256, out.data(), 255, -1),
       VOPL_ERR_RSA_SIZE},
      {"input longer than the key", vopl_rsa_decrypt(k, big.data(), 257, out.data(), 256, -1), VOPL_ERR_RSA_SIZE},
      {"246 bytes do not fit PKCS#1 v1.5", vopl_rsa_encrypt(k, msg.data(), 246, out.data(), 256, -1),
       VOPL_ERR_RSA_ENCRYPT},
      {"another key's ciphertext", vopl_rsa_decrypt(other.key.get(), ct.data(), 256, out.data(), 256, -1),
       VOPL_ERR_RSA_DECRYPT},
      {"no private key", vopl_rsa_decrypt(pubOnly.get(), ct.data(), 256, out.data(), 256, -1), VOPL_ERR_RSA_DECRYPT},
      {"EC key", vopl_rsa_encrypt(ec.get(), msg.data(), 10, out.data(), 256, -1), VOPL_ERR_KEY_UNSUPPORTED},
      {"EC key decrypt", vopl_rsa_decrypt(ec.get(), ct.data(), 256, out.data(), 256, -1), VOPL_ERR_KEY_UNSUPPORTED},
      {"no input", vopl_rsa_encrypt(k, nullptr, 10, out.data(), 256, -1), VCORE_ERR_ARG},
      {"empty input", vopl_rsa_decrypt(k, ct.data(), 0, out.data(), 256, -1), VCORE_ERR_ARG},
      {"no key", vopl_rsa_encrypt(nullptr, msg.data(), 10, out.data(), 256, -1), VCORE_ERR_ARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ(untouched, out);
  EXPECT_EQ(0u, ERR_peek_error());
}
