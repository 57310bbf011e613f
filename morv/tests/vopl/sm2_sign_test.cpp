/*
 * Checks the library's SM2 signing and verification against OpenSSL's API, the openssl command
 * line and, where it is installed, the sm-crypto npm package, in both directions. The library
 * signs to 64 raw bytes r || s. rawToDer and vopl_sm2sig_derToRaw convert between raw and DER for
 * outside verifiers that need one form or the other. The general verifiers take raw or DER. The
 * raw path tries two byte orders and remembers which one last verified, in state read by
 * vopl_sm2sig_rawOrder and set by vopl_sm2sig_setRawOrder, so checks of that state depend on the
 * calls made before them. Refusal cases check error codes, the logged diagnostics, and output
 * buffers that must stay unwritten.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sm2_helpers.h"
#include "support/der_builder.h"
#include "morv/vcore_errors.h"
#include "morv/vopl_errors.h"
#include "vopl/internal.h"

using namespace testing_support;
using namespace sm2test;

namespace {

// Hex of the value the range cases use as n: a DER s equal to it, or an r and s summing to it,
// must be refused with VOPL_ERR_SM2_SIG_RANGE.
constexpr char kOrderHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// Signs a ready digest e into 64 raw bytes. A failed call is recorded by EXPECT_EQ, but the buffer
// is still returned, so the test goes on and fails at its own checks.
Bytes signDigest(EVP_PKEY* key, const Bytes& e) {
  Bytes raw(64);
  EXPECT_EQ(64, vopl_sm2_sign_byDigest_raw(key, e.data(), static_cast<int>(e.size()), raw.data(), 64));
  return raw;
}

// Signs a message under an id. The library forms the digest from the id, the key and the message.
Bytes signData(EVP_PKEY* key, const std::string& id, const Bytes& msg) {
  Bytes raw(64);
  EXPECT_EQ(64, vopl_sm2_signData(key, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()),
                                  msg.data(), static_cast<int>(msg.size()), raw.data(), 64));
  return raw;
}

// Returns 0 when the signature verifies and an error code otherwise. The sig may be raw or DER;
// the library decides which form it is.
int verifyDigest(EVP_PKEY* key, const Bytes& e, const Bytes& sig) {
  return vopl_sm2_verify_byDigest_evp(key, e.data(), static_cast<int>(e.size()), sig.data(), static_cast<int>(sig.size()));
}

int verifyData(EVP_PKEY* key, const std::string& id, const Bytes& msg, const Bytes& sig) {
  return vopl_sm2_verifyData(key, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()),
                             msg.data(), static_cast<int>(msg.size()), sig.data(), static_cast<int>(sig.size()));
}

// vopl_sm2sig_swapHalves reverses the byte order inside each 32-byte half in place (see
// DerTestAndHalves). Taking raw by value leaves the caller's copy as it was.
Bytes swapped(Bytes raw) {
  EXPECT_EQ(64, vopl_sm2sig_swapHalves(raw.data()));
  return raw;
}

// A DER signature with the given INTEGER contents for r and s (written as they are).
Bytes derOf(const Bytes& r, const Bytes& s) {
  // SEQUENCE tag and content length 4 + |r| + |s| (two tag and length pairs plus contents), then
  // r's INTEGER header. Only one-byte lengths are written, which is enough for the small inputs
  // here.
  Bytes out = {0x30, static_cast<uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<uint8_t>(r.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The minimal DER INTEGER contents of an unsigned big-endian number.
Bytes minimalInt(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  // Leading zero bytes are trimmed only while the next byte's top bit is clear, and a set top bit
  // gets one zero sign byte in front. For example, {00,00,80} becomes {00,80}, and {80} becomes
  // {00,80}.
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  return v;
}

}  // namespace

TEST(Sm2Sign, OurSignaturesVerifyWithOpensslCommandLine) {
  TempDir dir;
  auto pair = makeSm2Pair();
  const std::string pubPem = publicKeyPem(pair.openssl.get());
  struct Case { const char* why; std::string id; Bytes msg; };
  const Case cases[] = {
      {"default id", kVoplSm2DefaultId, bytesOf("Velmo signs this text")},
      {"own id, binary message", "ALICE123@YAHOO.COM", randomBytes(4097, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The command line is given the DER form of our raw signature.
    const Bytes der = rawToDer(signData(pair.ours.get(), c.id, c.msg));
    const auto judged = cliVerify(dir, pubPem, c.id, c.msg, der);
    EXPECT_EQ(0, judged.exitCode) << judged.output;
    Bytes other = c.msg;
    // Flipping the low bit of the first byte gives a different message, which the same signature
    // must no longer verify.
    other[0] ^= 1;
    EXPECT_NE(0, cliVerify(dir, pubPem, c.id, other, der).exitCode) << "a changed message must fail";
  }
  // Signing with no id uses the default id.
  const Bytes msg = bytesOf("no id given");
  Bytes raw(64);
  // A null id with length 0 is accepted, and the command line below judges it against the default
  // id.
  ASSERT_EQ(64, vopl_sm2_signData(pair.ours.get(), nullptr, 0, msg.data(), static_cast<int>(msg.size()), raw.data(), 64));
  const auto judged = cliVerify(dir, pubPem, kVoplSm2DefaultId, msg, rawToDer(raw));
  EXPECT_EQ(0, judged.exitCode) << judged.output;
}

TEST(Sm2Sign, AgreesWithOpensslBothWaysOnRandomMessages) {
  auto pair = makeSm2Pair();
  // 40 rounds. Message lengths run from 1 to 1 + 39 * 37 = 1444 bytes. Odd seeds use the default
  // id; even seeds use 1 + seed % 60 'q' characters, so seed 0 gives "q".
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes msg = randomBytes(1 + seed * 37, seed);
    const std::string id = seed % 2 ? kVoplSm2DefaultId : std::string(1 + seed % 60, 'q');
    const Bytes ours = signData(pair.ours.get(), id, msg);
    EXPECT_TRUE(opensslVerifyData(pair.openssl.get(), id, msg, rawToDer(ours)));

    const Bytes theirs = opensslSignData(pair.openssl.get(), id, msg);
    // The verifier takes OpenSSL's DER bytes exactly as written.
    EXPECT_EQ(0, verifyData(pair.ours.get(), id, msg, theirs)) << "DER as OpenSSL wrote it";
    Bytes raw(64);
    // Converting to raw and back must reproduce OpenSSL's DER exactly, which checks that rawToDer
    // writes the minimal encoding.
    ASSERT_EQ(64, vopl_sm2sig_derToRaw(theirs.data(), static_cast<int>(theirs.size()), raw.data(), 64));
    EXPECT_EQ(0, verifyData(pair.ours.get(), id, msg, raw));
    EXPECT_EQ(theirs, rawToDer(raw)) << "OpenSSL's DER is minimal, so ours must be the same bytes";
  }
}

// OpenSSL's command line signs a file with the default id, passed as distid. The signature is
// checked with a public key taken from the certificate alone.
TEST(Sm2Sign, OpensslCommandLineSignatureVerifiesWithOurs) {
  TempDir dir;
  const auto fixture = makeCert(KeyKind::Sm2, CertSpec{});
  fixture.writeFiles(dir.path(), "signer");
  const Bytes msg = bytesOf("signed by the openssl command line");
  writeFile(dir / "msg", std::string(msg.begin(), msg.end()));
  const auto signedByCli = runCommand("openssl pkeyutl -sign -rawin -digest sm3 -pkeyopt distid:" +
                                      std::string(kVoplSm2DefaultId) + " -inkey " + (dir / "signer.key.pem").string() +
                                      " -in " + (dir / "msg").string() + " -out " + (dir / "sig.der").string());
  ASSERT_EQ(0, signedByCli.exitCode) << signedByCli.output;
  const Bytes sig = bytesOf(readFile(dir / "sig.der"));

  ASSERT_EQ(0, vopl_sm2_init());
  vopl::PkeyPtr pub(vopl_key_new_fromCert(fixture.cert.get()));
  ASSERT_NE(nullptr, pub);
  EXPECT_EQ(0, verifyData(pub.get(), kVoplSm2DefaultId, msg, sig));
  // The DER-only verifier with a null id and length 0 falls back to the default id the command
  // line signed with.
  EXPECT_EQ(0, vopl_sm2_verify_opl_byData(pub.get(), nullptr, 0, msg.data(), static_cast<int>(msg.size()), sig.data(),
                                          static_cast<int>(sig.size())));
  // A different id changes the digest, so the same signature is a bad signature, not a malformed
  // one.
  EXPECT_EQ(VOPL_ERR_SM2_SIG_BAD, verifyData(pub.get(), "another id", msg, sig));
}

TEST(Sm2Sign, ThreeFormsAndTheRawOrderMemory) {
  auto pair = makeSm2Pair();
  EVP_PKEY* key = pair.ours.get();
  const Bytes e = randomBytes(32, 3);
  const Bytes raw = signDigest(key, e);
  // The remembered raw order is shared with other tests, so it is set to a known 1 before the
  // counts below.
  vopl_sm2sig_setRawOrder(1);

  EXPECT_EQ(0, verifyDigest(key, e, raw));
  EXPECT_EQ(0, verifyDigest(key, e, rawToDer(raw)));
  // Neither the raw signature in its first order nor the DER one changes the remembered order.
  EXPECT_EQ(1, vopl_sm2sig_rawOrder());

  // Reversed halves succeed on the second attempt and switch the memory; the caller's
  // bytes are not touched.
  const Bytes reversed = swapped(raw);
  Bytes given = reversed;
  EXPECT_EQ(0, vopl_sm2_verify_raw_byDigest_evp(key, e.data(), 32, given.data(), 64));
  EXPECT_EQ(reversed, given);
  // The byte-reversed halves verified on the second attempt, so that order is now remembered as 2.
  EXPECT_EQ(2, vopl_sm2sig_rawOrder());

  // Now the given order is the second attempt, which switches back.
  EXPECT_EQ(0, verifyDigest(key, e, raw));
  EXPECT_EQ(1, vopl_sm2sig_rawOrder());

  // The same holds for the by-data verification.
  const Bytes msg = bytesOf("by data");
  // An empty id has length 0 and, like the null id passed at verification below, selects the
  // default id; otherwise the verification would fail.
  const Bytes rawData = signData(key, "", msg);
  Bytes givenData = swapped(rawData);
  const Bytes keep = givenData;
  EXPECT_EQ(0, vopl_sm2_verify_raw_byData(key, nullptr, 0, msg.data(), static_cast<int>(msg.size()), givenData.data(), 64));
  EXPECT_EQ(keep, givenData);
  EXPECT_EQ(2, vopl_sm2sig_rawOrder());

  // A failing check changes nothing.
  Bytes bad = raw;
  // With a bit of r flipped, no attempt verifies, and the remembered order is left at 2.
  bad[10] ^= 0x40;
  EXPECT_EQ(VOPL_ERR_SM2_SIG_BAD, verifyDigest(key, e, bad));
  EXPECT_EQ(2, vopl_sm2sig_rawOrder());
}

TEST(Sm2Sign, FreshNonceAndDigestLengths) {
  auto pair = makeSm2Pair();
  EVP_PKEY* key = pair.ours.get();
  const Bytes e = randomBytes(32, 9);
  const Bytes a = signDigest(key, e);
  const Bytes b = signDigest(key, e);
  // Each signing draws a new nonce, so two signatures over one digest differ and both verify.
  EXPECT_NE(a, b);
  EXPECT_EQ(0, verifyDigest(key, e, a));
  EXPECT_EQ(0, verifyDigest(key, e, b));

  // A 48-byte digest counts with its first 32 bytes; OpenSSL agrees on that e.
  const Bytes longE = randomBytes(48, 10);
  const Bytes first32(longE.begin(), longE.begin() + 32);
  const Bytes sig = signDigest(key, longE);
  EXPECT_EQ(0, verifyDigest(key, first32, sig));
  // Verification also reads only the first 32 bytes, so the full 48-byte digest verifies too.
  EXPECT_EQ(0, verifyDigest(key, longE, sig));
  // A short digest is used as it is.
  const Bytes shortE = randomBytes(20, 11);
  EXPECT_EQ(0, verifyDigest(key, shortE, signDigest(key, shortE)));
}

TEST(Sm2Verify, RefusedSignatures) {
  auto pair = makeSm2Pair();
  EVP_PKEY* key = pair.ours.get();
  const Bytes e = randomBytes(32, 5);
  const Bytes raw = signDigest(key, e);
  const Bytes r(raw.begin(), raw.begin() + 32), s(raw.begin() + 32, raw.end());
  const Bytes n = fromHex(kOrderHex);
  // r = 1 in big-endian, and s = n - 1. Lowering the last byte of n needs no borrow because that
  // byte is nonzero, so r + s = n.
  Bytes rPlusSIsN(64, 0);
  rPlusSIsN[31] = 1;
  std::copy(n.begin(), n.end(), rPlusSIsN.begin() + 32);
  rPlusSIsN[63] -= 1;
  Bytes rawTail = raw;
  // Six 0xAB bytes are appended after a valid raw signature; only the first 64 bytes are read.
  rawTail.resize(70, 0xAB);
  Bytes looksDer = raw;
  looksDer[0] = 0x30;
  // A tag of 0x30 and a length byte of 62 equal to 64 - 2 pass the header test in
  // vopl_sm2sig_isDer. The bytes are not valid DER, so the general verifier judges them as raw,
  // and the changed r fails as a bad signature.
  looksDer[1] = 62;

  struct Case { const char* why; Bytes sig; int code; };
  const Case cases[] = {
      {"raw of 63 bytes", Bytes(raw.begin(), raw.end() - 1), VOPL_ERR_SM2_SIG_SHORT},
      {"raw of 70 bytes is checked on its first 64", rawTail, 0},
      {"DER with r = 0", derOf({0}, minimalInt(s)), VOPL_ERR_SM2_SIG_RANGE},
      {"DER with s = n", derOf(minimalInt(r), minimalInt(n)), VOPL_ERR_SM2_SIG_RANGE},
      {"DER with r + s = n", derOf({1}, minimalInt(Bytes(rPlusSIsN.begin() + 32, rPlusSIsN.end()))), VOPL_ERR_SM2_SIG_RANGE},
      // The last attempt's result counts: reversed halves are in range and do not verify.
      {"raw r || s with r + s = n", rPlusSIsN, VOPL_ERR_SM2_SIG_BAD},
      {"DER over another e", rawToDer(signDigest(key, randomBytes(32, 6))), VOPL_ERR_SM2_SIG_BAD},
      {"raw passing the DER test is verified as raw", looksDer, VOPL_ERR_SM2_SIG_BAD},
      {"negative DER INTEGER: not DER, too short for raw", derOf({0xFF}, minimalInt(s)), VOPL_ERR_SM2_SIG_SHORT},
      {"non-minimal DER INTEGER: not DER, too short for raw", derOf({0, 1}, {1}), VOPL_ERR_SM2_SIG_SHORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes given = c.sig;
    // The verifier's attempts in other orders must not write back into the caller's buffer.
    EXPECT_EQ(c.code, verifyDigest(key, e, given));
    EXPECT_EQ(c.sig, given);
  }
  // The DER-only verifier has no raw fallback, so the same 64 bytes are refused as malformed DER.
  EXPECT_EQ(VOPL_ERR_SM2_SIG_DER, vopl_sm2_verify_opl_byDigest_evp(key, e.data(), 32, looksDer.data(), 64));
  // The raw-only verifier refuses a length of 63 before reading any bytes.
  EXPECT_EQ(VOPL_ERR_SM2_SIG_SHORT, vopl_sm2_verify_raw_byDigest_evp(key, e.data(), 32, raw.data(), 63));
}

// A DER signature counts only as the one encoding of (r, s): a SEQUENCE with a minimal
// length holding two minimal positive INTEGERs and nothing else, with nothing after it.
// OpenSSL's SM2 verifier judges every form.
TEST(Sm2Verify, OnlyTheDerEncodingCounts) {
  auto pair = makeSm2Pair();
  const Bytes msg = bytesOf("one encoding only");
  // OpenSSL's signature, drawn until r needs its sign byte, so that dropping it reads as a
  // negative INTEGER.
  Bytes theirs, r, s;
  // OpenSSL is asked for up to 64 signatures, stopping at the first whose minimal r is 33 bytes
  // long, meaning its top bit needs a sign byte.
  for (int tries = 0; tries < 64 && r.size() != 33; ++tries) {
    theirs = opensslSignData(pair.openssl.get(), kVoplSm2DefaultId, msg);
    Bytes raw(64);
    ASSERT_EQ(64, vopl_sm2sig_derToRaw(theirs.data(), static_cast<int>(theirs.size()), raw.data(), 64));
    r = minimalInt(Bytes(raw.begin(), raw.begin() + 32));
    s = minimalInt(Bytes(raw.begin() + 32, raw.end()));
  }
  ASSERT_EQ(33u, r.size());
  using testing_support::der::tlv;
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes body = cat(tlv(0x02, r), tlv(0x02, s));
  const Bytes valid = tlv(0x30, body);
  // The tlv builder must reproduce OpenSSL's bytes before any variant is built from the same
  // pieces.
  ASSERT_EQ(theirs, valid);

  struct Case { const char* why; Bytes sig; int code; };
  const Case cases[] = {
      {"as OpenSSL wrote it", valid, 0},
      {"one byte after it", cat(valid, {0x00}), VOPL_ERR_SM2_SIG_DER},
      {"long-form outer length", cat({0x30, 0x81, static_cast<uint8_t>(body.size())}, body), VOPL_ERR_SM2_SIG_DER},
      {"indefinite outer length", cat(cat({0x30, 0x80}, body), {0x00, 0x00}), VOPL_ERR_SM2_SIG_DER},
      {"non-minimal INTEGER: a redundant zero byte", tlv(0x30, cat(tlv(0x02, r), tlv(0x02, cat({0x00}, s)))),
       VOPL_ERR_SM2_SIG_DER},
      {"long-form INTEGER length", tlv(0x30, cat(cat({0x02, 0x81, 33}, r), tlv(0x02, s))), VOPL_ERR_SM2_SIG_DER},
      {"negative INTEGER: r without its sign byte", tlv(0x30, cat(tlv(0x02, Bytes(r.begin() + 1, r.end())), tlv(0x02, s))),
       VOPL_ERR_SM2_SIG_DER},
      {"a third INTEGER", tlv(0x30, cat(body, {0x02, 0x01, 0x01})), VOPL_ERR_SM2_SIG_DER},
  };
  const int n = static_cast<int>(msg.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int len = static_cast<int>(c.sig.size());
    // OpenSSL's own verifier must accept exactly the one valid case.
    EXPECT_EQ(c.code == 0, opensslVerifyData(pair.openssl.get(), kVoplSm2DefaultId, msg, c.sig));
    EXPECT_EQ(c.code, vopl_sm2_verify_opl_byData(pair.ours.get(), nullptr, 0, msg.data(), n, c.sig.data(), len));
    Bytes raw(64, 0xEE);
    // vopl_sm2sig_derToRaw returns 64 on success and the case's code on refusal. A refused input
    // must leave the 0xEE filler untouched.
    EXPECT_EQ(c.code == 0 ? 64 : c.code, vopl_sm2sig_derToRaw(c.sig.data(), len, raw.data(), 64));
    if (c.code != 0) {
      EXPECT_EQ(Bytes(64, 0xEE), raw);
      EXPECT_NE(0, verifyData(pair.ours.get(), kVoplSm2DefaultId, msg, c.sig)) << "nor as any other form";
    }
  }
}

TEST(Sm2Sign, RefusedArguments) {
  auto pair = makeSm2Pair();
  EVP_PKEY* key = pair.ours.get();
  const auto rsa = makeKey(KeyKind::Rsa, 1024);
  const Bytes e(32, 1);
  Bytes out(64, 0xEE);
  // Collects the diagnostics logged by the refused calls below, which the contains checks search.
  DiagnosticsRecorder log;
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_sign_byDigest_raw(nullptr, e.data(), 32, out.data(), 64));
  EXPECT_TRUE(log.contains("vopl_sm2_sign_byDigest_raw arg privKey is NULL"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_sign_byDigest_raw(key, nullptr, 32, out.data(), 64));
  EXPECT_TRUE(log.contains("vopl_sm2_sign_byDigest_raw arg pDigestData is NULL"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_sign_byDigest_raw(key, e.data(), 0, out.data(), 64));
  EXPECT_TRUE(log.contains("vopl_sm2_sign_byDigest_raw arg nDigestData is <= 0"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_sign_byDigest_raw(key, e.data(), 32, nullptr, 64));
  // 63 bytes of room is one short of the 64-byte raw signature.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_sm2_sign_byDigest_raw(key, e.data(), 32, out.data(), 63));
  // A non-SM2 key is refused by digest signing as a signing failure, while data signing and the
  // verifiers refuse it as an argument error.
  EXPECT_EQ(VOPL_ERR_SM2_SIGN, vopl_sm2_sign_byDigest_raw(rsa.get(), e.data(), 32, out.data(), 64));
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_sm2_signData(key, nullptr, 0, e.data(), 32, out.data(), 63));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_signData(key, nullptr, 0, e.data(), 0, out.data(), 64));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_signData(rsa.get(), nullptr, 0, e.data(), 32, out.data(), 64));
  // None of the refused calls above wrote to out.
  EXPECT_EQ(Bytes(64, 0xEE), out);

  // A public key cannot sign.
  const auto cert = makeCert(KeyKind::Sm2, CertSpec{});
  vopl::PkeyPtr pub(vopl_key_new_fromCert(cert.cert.get()));
  // A key built from a certificate holds no private part, so signing fails at the signing step
  // rather than at argument checks.
  EXPECT_EQ(VOPL_ERR_SM2_SIGN, vopl_sm2_sign_byDigest_raw(pub.get(), e.data(), 32, out.data(), 64));
  EXPECT_EQ(Bytes(64, 0xEE), out);

  const Bytes sig = signDigest(key, e);
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_verify_byDigest_evp(nullptr, e.data(), 32, sig.data(), 64));
  EXPECT_TRUE(log.contains("vopl_sm2_verify_byDigest_evp arg pubkey is NULL"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_verify_raw_byDigest_evp(key, e.data(), 32, sig.data(), 0));
  EXPECT_TRUE(log.contains("vopl_sm2_verify_raw_byDigest_evp arg nSignData is <= 0"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_verify_opl_byDigest_evp(key, e.data(), 32, nullptr, 64));
  EXPECT_TRUE(log.contains("vopl_sm2_verify_opl_byDigest_evp arg pSignData is NULL"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_verify_byDigest_evp(rsa.get(), e.data(), 32, sig.data(), 64));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_verifyData(key, nullptr, 0, e.data(), 32, sig.data(), 0));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2_verifyData(rsa.get(), nullptr, 0, e.data(), 32, sig.data(), 64));
}

TEST(Sm2SigForms, DerIsMinimalAndRoundTrips) {
  struct Case { const char* why; const char* rHex; const char* sHex; size_t derLen; };
  const Case cases[] = {
      {"high bits set: sign bytes", "80" "00000000000000000000000000000000000000000000000000000000000001",
       "FF" "00000000000000000000000000000000000000000000000000000000000002", 72},
      {"leading zero bytes dropped", "0000000000000000000000000000000000000000000000000000000000000001",
       "0000000000000000000000000000000000000000000000000000000000007F02", 9},
      {"plain", "1111111111111111111111111111111111111111111111111111111111111111",
       "2222222222222222222222222222222222222222222222222222222222222222", 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes raw = fromHex(c.rHex);
    const Bytes s = fromHex(c.sHex);
    raw.insert(raw.end(), s.begin(), s.end());
    const Bytes der = rawToDer(raw);
    // r = 80.. and s = FF.. have their top bits set, so each gets a sign byte: 2 + (2+33) + (2+33)
    // = 72. r = 1 and s = 7F02 shrink to 2 + 3 + 4 = 9. Plain 11.. and 22.. give 2 + 34 + 34 = 70.
    EXPECT_EQ(c.derLen, der.size());
    // OpenSSL 3 refuses non-minimal INTEGERs, so its decoder judges minimality.
    const unsigned char* p = der.data();
    // Decoding and re-encoding with OpenSSL must give the same bytes.
    vopl::EcdsaSigPtr decoded(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(nullptr, decoded);
    unsigned char* again = nullptr;
    const int againLen = i2d_ECDSA_SIG(decoded.get(), &again);
    EXPECT_EQ(der, Bytes(again, again + againLen));
    OPENSSL_free(again);
    Bytes back(64);
    EXPECT_EQ(64, vopl_sm2sig_derToRaw(der.data(), static_cast<int>(der.size()), back.data(), 64));
    EXPECT_EQ(raw, back);
    EXPECT_EQ(1, vopl_sm2sig_isDer(der.data(), static_cast<int>(der.size())));
  }
  Bytes zeroR(64, 0);
  // r = 0 and s = 1, so the range check refuses the conversion.
  zeroR[63] = 1;
  Bytes out(72);
  EXPECT_EQ(VOPL_ERR_SM2_SIG_RANGE, vopl_sm2sig_rawToDer(zeroR.data(), out.data(), 72));
  Bytes small(64, 0x11);
  // The 0x11 and 0x22 halves need 70 DER bytes, so 69 bytes of room are too few.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vopl_sm2sig_rawToDer(small.data(), out.data(), 69));
  const Bytes nonMinimal = derOf({0, 1}, {1});
  EXPECT_EQ(VOPL_ERR_SM2_SIG_DER, vopl_sm2sig_derToRaw(nonMinimal.data(), static_cast<int>(nonMinimal.size()), out.data(), 72));
  // A valid SEQUENCE followed by one extra zero byte.
  const Bytes trailing = [&] { Bytes v = derOf({1}, {1}); v.push_back(0); return v; }();
  EXPECT_EQ(VOPL_ERR_SM2_SIG_DER, vopl_sm2sig_derToRaw(trailing.data(), static_cast<int>(trailing.size()), out.data(), 72));
}

TEST(Sm2SigForms, DerTestAndHalves) {
  struct Case { const char* why; Bytes sig; int isDer; };
  // vopl_sm2sig_isDer only checks a 0x30 tag and a length byte equal to size - 2. Contents that
  // are no INTEGERs still pass, and two bytes are refused.
  const Case cases[] = {
      {"minimal SEQUENCE header", {0x30, 0x01, 0x00}, 1},
      {"two bytes only", {0x30, 0x00}, 0},
      {"length byte disagrees", {0x30, 0x02, 0x00}, 0},
      {"not a SEQUENCE", {0x31, 0x01, 0x00}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.isDer, vopl_sm2sig_isDer(c.sig.data(), static_cast<int>(c.sig.size())));
  }
  EXPECT_EQ(0, vopl_sm2sig_isDer(nullptr, 3));

  Bytes buf(64);
  for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i);
  const Bytes original = buf;
  ASSERT_EQ(64, vopl_sm2sig_swapHalves(buf.data()));
  // Bytes 0..63 after the call: each half is reversed in place, so index 0 holds 31 and index 32
  // holds 63. A second call restores the original.
  EXPECT_EQ(31, buf[0]);
  EXPECT_EQ(0, buf[31]);
  EXPECT_EQ(63, buf[32]);
  EXPECT_EQ(32, buf[63]);
  vopl_sm2sig_swapHalves(buf.data());
  EXPECT_EQ(original, buf);
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2sig_swapHalves(nullptr));
}

// A second opinion from the npm package sm-crypto, installed by the test set-up into the
// build folder; the case is skipped where it is not installed.
TEST(Sm2Sign, SmCryptoAgrees) {
  const std::filesystem::path modules = testing_support::smCryptoModules();
  // An empty path means the package was not found, and the case is skipped rather than failed.
  if (modules.empty()) GTEST_SKIP() << "sm-crypto is not installed";
  TempDir dir;
  auto pair = makeSm2Pair();
  const Bytes point = publicPoint(pair.ours.get());
  // 65 bytes is the uncompressed point: one prefix byte and two 32-byte coordinates.
  ASSERT_EQ(65u, point.size());
  const std::string msgText = "second opinion";
  const Bytes msg = bytesOf(msgText);
  const Bytes ours = signData(pair.ours.get(), kVoplSm2DefaultId, msg);
  writeFile(dir / "check.js",
            "const sm2 = require('sm-crypto').sm2;\n"
            "const [pub, sig, msg] = process.argv.slice(2);\n"
            "const ok = sm2.doVerifySignature(msg, sig, pub, {hash: true, der: false, userId: '" +
                std::string(kVoplSm2DefaultId) + "'});\n"
            "process.exit(ok ? 0 : 1);\n");
  // Shared command prefix: the module path, the script, and the public point in hex. The signature
  // hex and the quoted message are appended per call.
  const std::string base = "NODE_PATH=" + modules.string() + " node " + (dir / "check.js").string() + " " +
                           toHex(point) + " ";
  runOk(base + toHex(ours) + " '" + msgText + "'");
  // The same signature over another text must be refused, so the script's exit code really
  // reflects verification.
  EXPECT_NE(0, runCommand(base + toHex(ours) + " 'another text'").exitCode);

  // And sm-crypto's signature (raw r || s as hex) verifies with ours.
  Bytes priv(32);
  // The private scalar is written big-endian and left-padded to 32 bytes for the script.
  BN_bn2binpad(EC_KEY_get0_private_key(vopl::borrowEcKey(pair.ours.get())), priv.data(), 32);
  writeFile(dir / "sign.js",
            "const sm2 = require('sm-crypto').sm2;\n"
            "const [priv, msg] = process.argv.slice(2);\n"
            "process.stdout.write(sm2.doSignature(msg, priv, {hash: true, der: false, userId: '" +
                std::string(kVoplSm2DefaultId) + "'}));\n");
  const auto signedByJs = runCommand("NODE_PATH=" + modules.string() + " node " + (dir / "sign.js").string() + " " +
                                     toHex(priv) + " '" + msgText + "'");
  ASSERT_EQ(0, signedByJs.exitCode) << signedByJs.output;
  const Bytes theirs = fromHex(signedByJs.output);
  // With der set to false, sm-crypto prints raw r || s in hex, which decodes to 64 bytes.
  ASSERT_EQ(64u, theirs.size()) << signedByJs.output;
  EXPECT_EQ(0, verifyData(pair.ours.get(), kVoplSm2DefaultId, msg, theirs));
}
