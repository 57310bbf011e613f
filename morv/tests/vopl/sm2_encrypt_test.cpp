// SM2 encryption, judged by OpenSSL 3 (`openssl pkeyutl -encrypt/-decrypt`, whose DER form
// is GM/T 0009's) in both directions, with sm-crypto as a second opinion where installed.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sm2_helpers.h"
#include "support/der_builder.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2_encrypt.h"
#include "vopl/internal.h"

using testing_support::fromHex;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::toHex;
using testing_support::writeFile;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::der::integer;
using testing_support::der::seq;
using testing_support::der::tlv;

// Copies bytes one for one into a string, the form the file helpers write and readFile returns.
std::string toString(const Bytes& b) { return {b.begin(), b.end()}; }

// The buffer is sized exactly msg.size() + 97. The 97 bytes are the 65-byte uncompressed C1 (04 ‖
// x ‖ y) plus the 32-byte C3, so a 10-byte message gives 107. The buffer is returned even when the
// length check fails.
Bytes encrypt(EVP_PKEY* key, const Bytes& msg) {
  const int len = static_cast<int>(msg.size());
  Bytes out(msg.size() + 97);
  EXPECT_EQ(len + 97, vopl_sm2_encrypt(key, msg.data(), len, out.data(), static_cast<int>(out.size())));
  return out;
}

// The message, or an empty vector after a failure (whose code is checked).
Bytes decrypt(EVP_PKEY* key, const Bytes& cipher, int want = 0) {
  // One byte more than the ciphertext is more than any plaintext it can hold, since each form is
  // longer than its message. Capacity therefore never causes a refusal here, and an empty cipher
  // still gets a non-empty buffer.
  Bytes out(cipher.size() + 1);
  const int rc = vopl_sm2_decrypt(key, cipher.data(), static_cast<int>(cipher.size()), out.data(),
                                  static_cast<int>(out.size()));
  // With an expected error code, only the exact code is checked and an empty vector comes back.
  if (want != 0) {
    EXPECT_EQ(want, rc);
    return {};
  }
  EXPECT_GE(rc, 0);
  // A non-positive result yields an empty vector; otherwise the spare capacity is trimmed to the
  // plaintext length.
  out.resize(rc > 0 ? static_cast<size_t>(rc) : 0);
  return out;
}




// The byte form C1 ‖ C3 ‖ C2 rewritten in GM/T 0009's ASN.1 form.
Bytes toAsn1Form(const Bytes& c) {
  // Requires at least 97 bytes. Byte 0 (the 04 marker) is dropped; x is bytes 1–32, y 33–64, C3
  // 65–96 and C2 the rest, emitted in the x, y, C3, C2 order. The OpenSSL round trip compares this
  // output with OpenSSL's own DER, so its INTEGER encoding must match OpenSSL's.
  return seq({integer(c.data() + 1, 32), integer(c.data() + 33, 32), tlv(0x04, Bytes(c.begin() + 65, c.begin() + 97)),
                   tlv(0x04, Bytes(c.begin() + 97, c.end()))});
}

// No cipher is given, so the PEM is unencrypted and the command line opens it without a
// passphrase. The string copies the BIO's memory before the BIO is freed.
std::string privateKeyPem(EVP_PKEY* key) {
  vopl::BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// SM3 blocks are 32 bytes, so 31, 32 and 33 straddle the first block boundary, 64 is exactly two
// blocks and 1000 spans many.
const size_t kLengths[] = {1, 31, 32, 33, 64, 1000};

}  // namespace

// Our byte form, rewritten as DER, is what `openssl pkeyutl -decrypt` opens.
TEST(Sm2Encrypt, OpensslDecryptsOurCiphertexts) {
  TempDir dir;
  auto pair = sm2test::makeSm2Pair();
  writeFile(dir / "key.pem", privateKeyPem(pair.openssl.get()));
  for (size_t len : kLengths) {
    SCOPED_TRACE(len);
    const Bytes msg = randomBytes(len, static_cast<uint32_t>(len));
    // A null output with capacity 0 is a size query and returns the full ciphertext length without
    // encrypting.
    EXPECT_EQ(static_cast<int>(len) + 97, vopl_sm2_encrypt(pair.ours.get(), msg.data(), static_cast<int>(len), nullptr, 0));
    const Bytes c = encrypt(pair.ours.get(), msg);
    // The byte form starts with the uncompressed-point marker that toAsn1Form skips.
    EXPECT_EQ(0x04, c[0]);
    writeFile(dir / "ct.der", toString(toAsn1Form(c)));
    const auto r = runCommand("openssl pkeyutl -decrypt -inkey " + (dir / "key.pem").string() + " -in " +
                              (dir / "ct.der").string() + " -out " + (dir / "pt.bin").string());
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(toString(msg), readFile(dir / "pt.bin"));
    // The same byte-form ciphertext must also open with the library's own decrypt.
    EXPECT_EQ(msg, decrypt(pair.ours.get(), c));
  }
}

// `openssl pkeyutl -encrypt` writes the ASN.1 form, which we open directly and after
// rewriting it into the byte form.
TEST(Sm2Encrypt, WeDecryptOpensslCiphertexts) {
  TempDir dir;
  auto pair = sm2test::makeSm2Pair();
  // The public key alone is written, read with -pubin, so OpenSSL encrypts without the private
  // key.
  writeFile(dir / "pub.pem", sm2test::publicKeyPem(pair.openssl.get()));
  for (size_t len : kLengths) {
    SCOPED_TRACE(len);
    const Bytes msg = randomBytes(len, static_cast<uint32_t>(len + 7));
    writeFile(dir / "msg.bin", toString(msg));
    const auto r = runCommand("openssl pkeyutl -encrypt -pubin -inkey " + (dir / "pub.pem").string() + " -in " +
                              (dir / "msg.bin").string() + " -out " + (dir / "ct.der").string());
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::string der = readFile(dir / "ct.der");
    const Bytes asn1(der.begin(), der.end());
    // 0x30 is the DER SEQUENCE tag, confirming OpenSSL wrote the ASN.1 form.
    ASSERT_EQ(0x30, asn1[0]);
    // vopl_sm2_decrypt accepts the DER form directly, telling it apart from the byte form by
    // itself.
    EXPECT_EQ(msg, decrypt(pair.ours.get(), asn1));

    unsigned char* bytes = nullptr;
    // The returned buffer is allocated by the library and must be released with vcore_free.
    const int n = vopl_sm2_cipherFromDer(asn1.data(), static_cast<int>(asn1.size()), &bytes);
    ASSERT_EQ(static_cast<int>(len) + 97, n);
    const Bytes byteForm(bytes, bytes + n);
    vcore_free(bytes);
    // Converting back must reproduce OpenSSL's DER exactly, so no coordinate, hash or ciphertext
    // byte is lost.
    EXPECT_EQ(toAsn1Form(byteForm), asn1) << "the rewriting keeps every part";
    EXPECT_EQ(msg, decrypt(pair.ours.get(), byteForm));
  }
}

// A fresh nonce per call: two ciphertexts of one message differ and both open.
TEST(Sm2Encrypt, FreshNonceEachTime) {
  auto pair = sm2test::makeSm2Pair();
  const Bytes msg = sm2test::bytesOf("same message");
  const Bytes a = encrypt(pair.ours.get(), msg);
  const Bytes b = encrypt(pair.ours.get(), msg);
  // C1 is the ephemeral point, so differing first 65 bytes show a new nonce. The differing C2
  // shows a different key stream.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 65), Bytes(b.begin(), b.begin() + 65));
  EXPECT_NE(Bytes(a.begin() + 97, a.end()), Bytes(b.begin() + 97, b.end()));
  EXPECT_EQ(msg, decrypt(pair.ours.get(), a));
  EXPECT_EQ(msg, decrypt(pair.ours.get(), b));
}

TEST(Sm2Encrypt, Refusals) {
  auto pair = sm2test::makeSm2Pair();
  // Any non-EC key serves; its size does not matter.
  vopl::PkeyPtr rsa(EVP_RSA_gen(1024));
  vopl::PkeyPtr p384(EVP_EC_gen("P-384"));
  const Bytes msg(10, 0x42);
  Bytes out(200, 0xEE);
  const Bytes untouched = out;
  EVP_PKEY* k = pair.ours.get();
  struct Case {
    const char* why;
    int got;
    int want;
  };
  // Every call runs while the array is built, before the loop. All calls share out, so the final
  // check proves that no refusal wrote to it.
  const Case cases[] = {
      {"size query", vopl_sm2_encrypt(k, msg.data(), 10, nullptr, 0), 107},
      {"capacity one short", vopl_sm2_encrypt(k, msg.data(), 10, out.data(), 106), VCORE_ERR_BUFFER_TOO_SMALL},
      {"empty message", vopl_sm2_encrypt(k, msg.data(), 0, out.data(), 200), VCORE_ERR_ARG},
      {"length near INT_MAX", vopl_sm2_encrypt(k, msg.data(), INT_MAX - 96, nullptr, 0), VCORE_ERR_ARG},
      {"no message", vopl_sm2_encrypt(k, nullptr, 10, out.data(), 200), VCORE_ERR_ARG},
      {"no key", vopl_sm2_encrypt(nullptr, msg.data(), 10, out.data(), 200), VCORE_ERR_ARG},
      {"RSA key", vopl_sm2_encrypt(rsa.get(), msg.data(), 10, out.data(), 200), VCORE_ERR_ARG},
      {"coordinates wider than 32 bytes", vopl_sm2_encrypt(p384.get(), msg.data(), 10, out.data(), 200),
       VCORE_ERR_ARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.got);
  }
  EXPECT_EQ(untouched, out);
}

TEST(Sm2Decrypt, Refusals) {
  auto pair = sm2test::makeSm2Pair();
  auto other = sm2test::makeSm2Pair();
  // The key gets the curve and public point but no private scalar, so it can encrypt yet must be
  // refused for decryption.
  vopl::PkeyPtr pubOnly(EVP_PKEY_new());
  {
    vopl::EcKeyPtr ec(EC_KEY_new());
    EC_KEY_set_group(ec.get(), EC_KEY_get0_group(vopl::borrowEcKey(pair.ours.get())));
    EC_KEY_set_public_key(ec.get(), EC_KEY_get0_public_key(vopl::borrowEcKey(pair.ours.get())));
    EVP_PKEY_set1_EC_KEY(pubOnly.get(), ec.get());
  }
  const Bytes msg = sm2test::bytesOf("attack at dawn");
  const Bytes c = encrypt(pair.ours.get(), msg);
  // Returns a copy of the ciphertext with one byte XORed. Offset 20 falls in x (1–32), 70 in C3
  // (65–96) and 100 in C2 (97 on).
  const auto changed = [&](size_t at, uint8_t mask) {
    Bytes d = c;
    d[at] ^= mask;
    return d;
  };
  struct Case {
    const char* why;
    EVP_PKEY* key;
    Bytes cipher;
    int capacity;
    int want;
  };
  // "attack at dawn" is 14 bytes, so capacity 13 is one short. A wrong private key yields a
  // different shared point, so it surfaces as a C3 mismatch. Exactly 97 bytes (empty C2) is
  // refused as a point error; 96 bytes is too short to parse at all.
  const Case cases[] = {
      {"a C3 byte flipped", pair.ours.get(), changed(70, 0x01), 100, VOPL_ERR_SM2_CIPHER_HASH},
      {"a C2 byte flipped", pair.ours.get(), changed(100, 0x80), 100, VOPL_ERR_SM2_CIPHER_HASH},
      {"x1 moved off the curve", pair.ours.get(), changed(20, 0x01), 100, VOPL_ERR_SM2_CIPHER_POINT},
      {"another key", other.ours.get(), c, 100, VOPL_ERR_SM2_CIPHER_HASH},
      {"C1 and C3 only", pair.ours.get(), Bytes(c.begin(), c.begin() + 97), 100, VOPL_ERR_SM2_CIPHER_POINT},
      {"shorter than C1 and C3", pair.ours.get(), Bytes(c.begin(), c.begin() + 96), 100, VCORE_ERR_ARG},
      {"capacity below the message", pair.ours.get(), c, 13, VCORE_ERR_BUFFER_TOO_SMALL},
      {"no private key", pubOnly.get(), c, 100, VCORE_ERR_ARG},
      {"ASN.1 form, C3 flipped", pair.ours.get(), toAsn1Form(changed(70, 0x01)), 100, VOPL_ERR_SM2_CIPHER_HASH},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // A fresh 0xEE buffer for each case, so a partial write by any refusal shows up.
    Bytes out(100, 0xEE);
    EXPECT_EQ(k.want, vopl_sm2_decrypt(k.key, k.cipher.data(), static_cast<int>(k.cipher.size()), out.data(),
                                       k.capacity));
    EXPECT_EQ(Bytes(100, 0xEE), out) << "nothing is written on failure";
  }
  // None of the refusals may leave anything on OpenSSL's error queue.
  EXPECT_EQ(0u, ERR_peek_error());
  // A null output makes decryptCore return the plaintext length: 111 - 97 = 14.
  EXPECT_EQ(14, vopl_sm2_decryptCore(pair.ours.get(), c.data(), static_cast<int>(c.size()), nullptr, 0));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_decrypt(pair.ours.get(), nullptr, 10, nullptr, 0));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_decrypt(pair.ours.get(), c.data(), 0, nullptr, 0));
}

// The ASN.1 reader: refusals, and that a coordinate's INTEGER may be shorter than 32 bytes.
TEST(Sm2CipherFromDer, Forms) {
  // Each part gets its own fill byte so a part copied to the wrong offset shows up. c2 is 5 bytes,
  // so a good parse returns 97 + 5 = 102.
  const Bytes x(32, 0x11), y(32, 0x22), c3(32, 0x33), c2(5, 0x44);
  const Bytes x33(33, 0x11);
  const Bytes okDer = seq({integer(x.data(), 32), integer(y.data(), 32), tlv(0x04, c3), tlv(0x04, c2)});
  // x is the one-byte INTEGER 05; the reader must accept it and widen it to 32 bytes.
  const Bytes shortX = seq({tlv(0x02, {0x05}), integer(y.data(), 32), tlv(0x04, c3), tlv(0x04, c2)});
  struct Case {
    const char* why;
    Bytes der;
    int want;
  };
  // Exactly four elements of the right types are accepted. A 33-byte x, a y with its high bit set
  // (negative) and an x given as an OCTET STRING are all refused with NOT_FOUND, while truncated
  // or non-SEQUENCE input fails earlier with its own codes.
  const Case cases[] = {
      {"four elements", okDer, 97 + 5},
      {"x of one byte", shortX, 97 + 5},
      {"three elements", seq({integer(x.data(), 32), integer(y.data(), 32), tlv(0x04, c3)}), VCORE_ERR_NOT_FOUND},
      {"five elements", seq({integer(x.data(), 32), integer(y.data(), 32), tlv(0x04, c3), tlv(0x04, c2), tlv(0x05, {})}),
       VCORE_ERR_NOT_FOUND},
      {"33-byte x", seq({integer(x33.data(), 33), integer(y.data(), 32), tlv(0x04, c3), tlv(0x04, c2)}),
       VCORE_ERR_NOT_FOUND},
      {"negative y", seq({integer(x.data(), 32), tlv(0x02, {0xFF}), tlv(0x04, c3), tlv(0x04, c2)}),
       VCORE_ERR_NOT_FOUND},
      {"x as an OCTET STRING", seq({tlv(0x04, x), integer(y.data(), 32), tlv(0x04, c3), tlv(0x04, c2)}),
       VCORE_ERR_NOT_FOUND},
      {"sequence runs past the input", Bytes(okDer.begin(), okDer.end() - 1), -210003},
      {"primitive, contents not elements", tlv(0x04, x), -210003},
      {"the four elements inside an OCTET STRING", tlv(0x04, Bytes(okDer.begin() + 2, okDer.end())), -210002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    unsigned char* out = nullptr;
    EXPECT_EQ(c.want, vopl_sm2_cipherFromDer(c.der.data(), static_cast<int>(c.der.size()), &out));
    // After a refusal the output pointer must still be null, so there is nothing to free.
    if (c.want < 0) {
      EXPECT_EQ(nullptr, out);
      continue;
    }
    const Bytes form(out, out + c.want);
    vcore_free(out);
    EXPECT_EQ(0x04, form[0]);
    EXPECT_EQ(Bytes(c3.begin(), c3.end()), Bytes(form.begin() + 65, form.begin() + 97));
    EXPECT_EQ(c2, Bytes(form.begin() + 97, form.end()));
  }
  unsigned char* out = nullptr;
  ASSERT_EQ(97 + 5, vopl_sm2_cipherFromDer(shortX.data(), static_cast<int>(shortX.size()), &out));
  // Skipping the 04 marker, x's first 31 bytes are zero and the 0x05 sits in the last byte, at
  // offset 32.
  EXPECT_EQ(Bytes(31, 0), Bytes(out + 1, out + 32)) << "x right-aligned";
  EXPECT_EQ(0x05, out[32]);
  vcore_free(out);
  // A zero input length is refused even with a valid buffer.
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_cipherFromDer(okDer.data(), 0, &out));
}

// The key stream against `openssl dgst -sm3` over x2 ‖ y2 ‖ counter.
TEST(Sm2Kdf, AgreesWithOpensslSm3) {
  TempDir dir;
  const Bytes xy = randomBytes(64, 3);
  Bytes want;
  // The expected stream is SM3(x2 ‖ y2 ‖ ct) for ct = 1, 2, 3 as a big-endian 32-bit counter,
  // giving 96 bytes across three blocks.
  for (uint8_t ct : {1, 2, 3}) {
    Bytes input = xy;
    input.insert(input.end(), {0, 0, 0, ct});
    writeFile(dir / "in.bin", toString(input));
    const auto r = runCommand("openssl dgst -sm3 -binary -out " + (dir / "out.bin").string() + " " +
                              (dir / "in.bin").string());
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::string block = readFile(dir / "out.bin");
    want.insert(want.end(), block.begin(), block.end());
  }
  // 96 uses all three blocks, 64 exactly two, 33 one byte into the second, and 32, 5 and 1 part or
  // all of the first.
  for (int klen : {96, 64, 33, 32, 5, 1}) {
    SCOPED_TRACE(klen);
    Bytes out(100, 0xEE);
    EXPECT_EQ(0, vopl_sm2_kdf(xy.data(), out.data(), klen));
    EXPECT_EQ(Bytes(want.begin(), want.begin() + klen), Bytes(out.begin(), out.begin() + klen));
    // The KDF writes exactly klen bytes; the rest of the 100-byte buffer keeps its 0xEE fill.
    EXPECT_EQ(Bytes(100 - klen, 0xEE), Bytes(out.begin() + klen, out.end())) << "nothing written past klen";
  }
  Bytes out(4, 0xEE);
  // Zero bytes requested is reported as -1, in line with the zero rule treating an empty stretch
  // as all zero.
  EXPECT_EQ(-1, vopl_sm2_kdf(xy.data(), out.data(), 0)) << "no key stream at all";
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_kdf(xy.data(), out.data(), -1));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_kdf(nullptr, out.data(), 32));
}

// Only the bytes that mask the message decide whether a key stream is refused; the rest of
// the last SM3 block never reaches the ciphertext.
TEST(Sm2Kdf, ZeroRuleCountsOnlyTheBytesUsed) {
  struct Case {
    const char* why;
    const char* hex;
    size_t used;
    bool zero;
  };
  // Only the first used bytes are checked: "000000FF" is zero over 3 bytes but not over 4. With 0
  // bytes used the stream counts as zero.
  const Case cases[] = {
      {"a zero byte masks a one-byte message, the rest of the block is not", "00FFFFFF", 1, true},
      {"three zero bytes before a non-zero one", "000000FF", 3, true},
      {"the last byte used is non-zero", "000000FF", 4, false},
      {"the first byte used is non-zero", "01000000", 4, false},
      {"nothing used", "FF", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes t = fromHex(c.hex);
    EXPECT_EQ(c.zero, vopl::sm2KeyStreamIsZero(t.data(), c.used));
  }
}

// A second opinion from the npm package sm-crypto (C1 without its 04 byte, then C3, C2),
// installed by the test set-up into the build folder; skipped where it is not installed.
TEST(Sm2Encrypt, SmCryptoAgrees) {
  const std::filesystem::path modules = testing_support::smCryptoModules();
  // An empty path means sm-crypto was not found, so the test is skipped instead of failed.
  if (modules.empty()) GTEST_SKIP() << "sm-crypto is not installed";
  TempDir dir;
  auto pair = sm2test::makeSm2Pair();
  const Bytes point = sm2test::publicPoint(pair.ours.get());
  ASSERT_EQ(65u, point.size());
  Bytes priv(32);
  // The private scalar is written as exactly 32 big-endian bytes, left-padded with zeros when
  // shorter.
  BN_bn2binpad(EC_KEY_get0_private_key(vopl::borrowEcKey(pair.ours.get())), priv.data(), 32);
  // Mode 1 in doEncrypt and doDecrypt selects the C1 ‖ C3 ‖ C2 order that matches the library's
  // byte form.
  writeFile(dir / "enc.js",
            "const sm2 = require('sm-crypto').sm2;\n"
            "const [pub, msg] = process.argv.slice(2);\n"
            "process.stdout.write(sm2.doEncrypt(Array.from(Buffer.from(msg, 'hex')), pub, 1));\n");
  writeFile(dir / "dec.js",
            "const sm2 = require('sm-crypto').sm2;\n"
            "const [priv, ct] = process.argv.slice(2);\n"
            "process.stdout.write(Buffer.from(sm2.doDecrypt(ct, priv, 1, {output: 'array'})).toString('hex'));\n");
  // NODE_PATH lets require find the package installed in the build folder.
  const std::string node = "NODE_PATH=" + modules.string() + " node ";
  for (size_t len : {1u, 33u, 200u}) {
    SCOPED_TRACE(len);
    const Bytes msg = randomBytes(len, static_cast<uint32_t>(len));
    const auto theirs = runCommand(node + (dir / "enc.js").string() + " " + toHex(point) + " " + toHex(msg));
    ASSERT_EQ(0, theirs.exitCode) << theirs.output;
    // sm-crypto's output lacks the 04 marker, so it is prefixed before the library decrypts.
    Bytes c = fromHex("04" + theirs.output);
    ASSERT_EQ(len + 97, c.size());
    EXPECT_EQ(msg, decrypt(pair.ours.get(), c));

    const Bytes ours = encrypt(pair.ours.get(), msg);
    const auto opened = runCommand(node + (dir / "dec.js").string() + " " + toHex(priv) + " " +
                                   toHex(Bytes(ours.begin() + 1, ours.end())));
    ASSERT_EQ(0, opened.exitCode) << opened.output;
    EXPECT_EQ(msg, fromHex(opened.output));
  }
}
