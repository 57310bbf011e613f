/*
 * Checks the library's SM2 curve, Z and e preprocessing, and key constructors, using OpenSSL as
 * the reference. The curve is process-wide state: some tests tear it down with vopl_sm2_cleanup
 * and rebuild it with init, initForProcess or vopl_def_init, so within each test the order of
 * those calls is what is being tested. The preprocessing is judged end to end. The library's e is
 * signed by OpenSSL as a raw digest, then OpenSSL verifies that signature over the message and id,
 * recomputing Z itself. Key tests compare Z values, because Z depends on the public point.
 */
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <cstring>

#include "sm2_helpers.h"
#include "morv/vcore_errors.h"
#include "morv/sm3.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "vopl/internal.h"

using namespace testing_support;
using namespace sm2test;

namespace {

// z starts as 0xEE so a call that writes nothing still differs from a real Z. The id may be null
// and idLen zero or negative, which the signer-id test shows all fall back to the default id.
Bytes zOf(EVP_PKEY* key, const char* id, int idLen) {
  Bytes z(32, 0xEE);
  EXPECT_EQ(32, vol_sm2_sm3_preprocess1(z.data(), idLen, key, reinterpret_cast<const unsigned char*>(id)));
  return z;
}

// preprocess2 takes its arguments in a different order from preprocess1 (id, message, output, key,
// then the two lengths), and returns the 32-byte e.
Bytes eOf(EVP_PKEY* key, const std::string& id, const Bytes& msg) {
  Bytes e(32);
  EXPECT_EQ(32, vol_sm2_sm3_preprocess2(reinterpret_cast<const unsigned char*>(id.data()), msg.data(), e.data(),
                                        key, static_cast<int>(id.size()), static_cast<int>(msg.size())));
  return e;
}

}  // namespace

// The generator's y is compared as uppercase hex from BN_bn2hex. The full set of domain parameters
// is then compared against OpenSSL's built-in table.
TEST(Sm2Curve, MatchesThePublishedCurve) {
  ASSERT_EQ(0, vopl_sm2_init());
  const EC_GROUP* group = vopl_sm2_group();
  ASSERT_NE(nullptr, group);
  vopl::BnPtr x(BN_new()), y(BN_new());
  ASSERT_EQ(1, EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x.get(), y.get(), nullptr));
  vopl::OsslBytes<char> yHex(BN_bn2hex(y.get()));
  EXPECT_STREQ("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0", yHex.get());
  EXPECT_EQ(1, EC_POINT_is_on_curve(group, EC_GROUP_get0_generator(group), nullptr));
  // OpenSSL's own table of the same curve judges p, a, b, G, n and the cofactor at once.
  vopl::EcGroupPtr reference(EC_GROUP_new_by_curve_name(NID_sm2));
  // EC_GROUP_cmp returns 0 for equal groups, so this one check covers p, a, b, G, n and the
  // cofactor.
  EXPECT_EQ(0, EC_GROUP_cmp(group, reference.get(), nullptr));

  // A second init must succeed and keep the same group pointer, so init is idempotent while the
  // curve exists.
  EXPECT_EQ(0, vopl_sm2_init());
  EXPECT_EQ(group, vopl_sm2_group()) << "a second init must not rebuild";
}

// A key made while the curve existed keeps working after cleanup frees the library's group. Asking
// for Z then rebuilds the curve, and the rebuilt curve yields the same 32 bytes as before.
TEST(Sm2Curve, KeysOutliveCleanupAndZBuildsTheCurveAgain) {
  auto pair = makeSm2Pair();
  const Bytes before = zOf(pair.ours.get(), nullptr, 0);
  ASSERT_EQ(0, vopl_sm2_cleanup());
  EXPECT_EQ(nullptr, vopl_sm2_group());
  // Asked for before the curve exists, Z builds it first.
  EXPECT_EQ(before, zOf(pair.ours.get(), nullptr, 0));
  EXPECT_NE(nullptr, vopl_sm2_group());

  // After a second cleanup, preprocess2 with a null id and length 0 (default id) still succeeds on
  // the 7-byte "message".
  ASSERT_EQ(0, vopl_sm2_cleanup());
  const Bytes msg = bytesOf("message");
  Bytes e(32);
  EXPECT_EQ(32, vol_sm2_sm3_preprocess2(nullptr, msg.data(), e.data(), pair.ours.get(), 0, 7));
}

// A curve kept for the process survives every later clean-up: the group a caller borrowed
// stays the same object and keys are still made on it.
TEST(Sm2Curve, CurveKeptForTheProcessOutlivesCleanup) {
  // Starts from a cleaned-up state so that the kept curve is the one built by initForProcess.
  ASSERT_EQ(0, vopl_sm2_cleanup());
  ASSERT_EQ(0, vopl_sm2_initForProcess());
  const EC_GROUP* group = vopl_sm2_group();
  ASSERT_NE(nullptr, group);
  // Two init/cleanup rounds must leave the same group object in place, not a fresh one.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, vopl_sm2_init());
    ASSERT_EQ(0, vopl_sm2_cleanup());
    EXPECT_EQ(group, vopl_sm2_group());
  }
  const auto cert = makeCert(KeyKind::Sm2, CertSpec{});
  EXPECT_NE(nullptr, vopl::PkeyPtr(vopl_key_new_fromCert(cert.cert.get())));
  // Only after the kept curve is released does cleanup actually drop the group. The final init
  // leaves a curve in place for later tests.
  vopl::sm2ReleaseKeptCurve();
  ASSERT_EQ(0, vopl_sm2_cleanup());
  EXPECT_EQ(nullptr, vopl_sm2_group());
  ASSERT_EQ(0, vopl_sm2_init());
}

// The certificate is made first. The curve is then torn down, and both constructors must refuse
// instead of building keys without a group.
TEST(Sm2Curve, ConstructorsNeedTheBuiltCurve) {
  const auto cert = makeCert(KeyKind::Sm2, CertSpec{});
  ASSERT_EQ(0, vopl_sm2_cleanup());
  DiagnosticsRecorder log;
  EXPECT_EQ(nullptr, vopl::PkeyPtr(vopl_key_new_fromCert(cert.cert.get())));
  // The failure surfaces in the diagnostics log, not only as a null return.
  EXPECT_TRUE(log.contains("EC_KEY_set_group error"));
  EXPECT_EQ(nullptr, vopl::PkeyPtr(vopl_key_new_fromDecodedSm2(cert.key.get())));
}

// OpenSSL signs our e as a raw digest; the command line then checks that signature over
// the message with the same id: it passes only when our Z and e are OpenSSL's.
TEST(Sm2Preprocess, ZAndEAgreeWithOpenssl) {
  TempDir dir;
  auto pair = makeSm2Pair();
  const std::string pubPem = publicKeyPem(pair.openssl.get());
  struct Case { const char* why; std::string id; Bytes msg; };
  // The 62-byte id is the longest the library accepts; the signer-id test shows 63 bytes is
  // refused.
  const Case cases[] = {
      {"default id", kVoplSm2DefaultId, bytesOf("message digest")},
      {"the standard's example id", "ALICE123@YAHOO.COM", bytesOf("abc")},
      {"one-byte id, binary message", "A", randomBytes(1000, 7)},
      {"62-byte id", std::string(62, 'z'), bytesOf("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes e = eOf(pair.ours.get(), c.id, c.msg);
    // The exit code and opensslVerifyData are two independent verdicts: one from the command line
    // with an explicit distid, one from the API with EVP_PKEY_CTX_set1_id.
    const Bytes sig = opensslSignDigest(pair.openssl.get(), e);
    const auto judged = cliVerify(dir, pubPem, c.id, c.msg, sig);
    EXPECT_EQ(0, judged.exitCode) << judged.output;
    EXPECT_TRUE(opensslVerifyData(pair.openssl.get(), c.id, c.msg, sig));
  }
}

TEST(Sm2Preprocess, SignerIdRules) {
  auto pair = makeSm2Pair();
  EVP_PKEY* key = pair.ours.get();
  // A null id, a zero length and a negative length all give the same Z as the default id. Changing
  // one byte of the id or its length must change Z.
  const Bytes byDefault = zOf(key, kVoplSm2DefaultId, kVoplSm2DefaultIdLen);
  EXPECT_EQ(byDefault, zOf(key, nullptr, 16)) << "no id";
  EXPECT_EQ(byDefault, zOf(key, "ignored", 0)) << "id length 0";
  EXPECT_EQ(byDefault, zOf(key, "ignored", -5)) << "negative id length";
  EXPECT_NE(byDefault, zOf(key, "1234567812345679", 16)) << "last id byte";
  EXPECT_NE(byDefault, zOf(key, "1234567812345678", 15)) << "id length";

  const std::string longId(63, 'i');
  // A 62-byte id fits and yields 32. At 63 the call reports BUFFER_TOO_SMALL and leaves the 0xEE
  // output untouched.
  EXPECT_EQ(32, vol_sm2_sm3_preprocess1(Bytes(32).data(), 62, key, reinterpret_cast<const unsigned char*>(longId.data())));
  Bytes out(32, 0xEE);
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL,
            vol_sm2_sm3_preprocess1(out.data(), 63, key, reinterpret_cast<const unsigned char*>(longId.data())));
  EXPECT_EQ(Bytes(32, 0xEE), out);

  // Another key changes Z.
  auto other = makeSm2Pair();
  // Z hashes the public point, so a second fixture key must give a different Z even with the same
  // default id.
  EXPECT_NE(byDefault, zOf(other.ours.get(), nullptr, 0));
}

TEST(Sm2Preprocess, RefusedArguments) {
  auto pair = makeSm2Pair();
  const auto rsa = makeKey(KeyKind::Rsa, 1024);
  const Bytes msg = bytesOf("m");
  Bytes out(32, 0xEE);
  struct Case { const char* why; EVP_PKEY* key; const uint8_t* msg; int msgLen; uint8_t* out; int code; };
  // preprocess2 is called with a null id and length 0 throughout, so only the key, message and
  // output arguments are under test. The RSA case is the only one reaching the key and failing for
  // want of a public point.
  const Case cases[] = {
      {"no key", nullptr, msg.data(), 1, out.data(), VCORE_ERR_ARG},
      {"no output", pair.ours.get(), msg.data(), 1, nullptr, VCORE_ERR_ARG},
      {"no message", pair.ours.get(), nullptr, 1, out.data(), VCORE_ERR_ARG},
      {"message length 0", pair.ours.get(), msg.data(), 0, out.data(), VCORE_ERR_ARG},
      {"RSA key has no public point", rsa.get(), msg.data(), 1, out.data(), VOPL_ERR_SM2_NO_PUBKEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.code, vol_sm2_sm3_preprocess2(nullptr, c.msg, c.out, c.key, 0, c.msgLen));
    // The output buffer must remain all 0xEE after every refusal.
    EXPECT_EQ(Bytes(32, 0xEE), out);
  }
  // preprocess1 refuses a null output or a null key before looking at the id.
  EXPECT_EQ(VCORE_ERR_ARG, vol_sm2_sm3_preprocess1(nullptr, 0, pair.ours.get(), nullptr));
  EXPECT_EQ(VCORE_ERR_ARG, vol_sm2_sm3_preprocess1(out.data(), 0, nullptr, nullptr));
}

TEST(Sm2Key, FromCertificates) {
  ASSERT_EQ(0, vopl_sm2_init());
  const auto sm2 = makeCert(KeyKind::Sm2, CertSpec{});
  const auto other = makeCert(KeyKind::Sm2, CertSpec{});
  const auto rsa = makeCert(KeyKind::Rsa, CertSpec{});
  const auto p256 = makeCert(KeyKind::EcP256, CertSpec{});

  // A key read from an SM2 certificate comes back as a plain EC key, not OpenSSL's SM2 type.
  vopl::PkeyPtr pub(vopl_key_new_fromCert(sm2.cert.get()));
  ASSERT_NE(nullptr, pub);
  EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_base_id(pub.get()));
  // The same point as OpenSSL decoded from the certificate.
  vopl::PkeyPtr rebuilt(vopl_key_new_fromDecodedSm2(X509_get0_pubkey(sm2.cert.get())));
  ASSERT_NE(nullptr, rebuilt);
  // Equal Z values show the certificate path and the decoded-key path produce the same public
  // point.
  EXPECT_EQ(zOf(pub.get(), nullptr, 0), zOf(rebuilt.get(), nullptr, 0));

  struct Case { const char* why; X509* cert; const char* logged; };
  // RSA and P-256 certificates fail in the same public-key loader with the same logged code; a
  // null certificate is caught earlier with its own message.
  const Case refused[] = {
      {"RSA certificate", rsa.cert.get(), "vopl_sm2key_loadPubKey error -150403"},
      {"point of another curve", p256.cert.get(), "vopl_sm2key_loadPubKey error -150403"},
      {"no certificate", nullptr, "vopl_key_new_fromCert arg is NULL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    DiagnosticsRecorder log;
    EXPECT_EQ(nullptr, vopl::PkeyPtr(vopl_key_new_fromCert(c.cert)));
    EXPECT_TRUE(log.contains(c.logged));
  }

  vopl::PkeyPtr priv(vopl_key_new_fromDecodedSm2(sm2.key.get()));
  ASSERT_NE(nullptr, priv);
  // checkCert returns 0 only when the certificate's public key matches the private key. A
  // certificate from another SM2 key gives KEY_PAIR.
  EXPECT_EQ(0, vopl_sm2key_checkCert(sm2.cert.get(), priv.get()));
  EXPECT_EQ(VOPL_ERR_SM2_KEY_PAIR, vopl_sm2key_checkCert(other.cert.get(), priv.get()));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2key_checkCert(nullptr, priv.get()));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2key_checkCert(sm2.cert.get(), nullptr));
}

TEST(Sm2Key, FromEcPrivateKeyDer) {
  auto pair = makeSm2Pair();
  EC_KEY* ec = vopl::borrowEcKey(pair.ours.get());
  ASSERT_NE(nullptr, ec);
  // derOf changes the encoding flags of the key it is given, so the flags must be reset before
  // that key is encoded or used again.
  const auto derOf = [](EC_KEY* key, unsigned flags) {
    EC_KEY_set_enc_flags(key, flags);
    unsigned char* out = nullptr;
    const int len = i2d_ECPrivateKey(key, &out);
    Bytes der(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    return der;
  };
  const Bytes full = derOf(ec, 0);
  // The bare form carries neither curve parameters nor the public point. Accepting it means the
  // constructor assumes the SM2 curve and derives the public point from the scalar.
  const Bytes bare = derOf(ec, EC_PKEY_NO_PARAMETERS | EC_PKEY_NO_PUBKEY);
  EC_KEY_set_enc_flags(ec, 0);
  const auto p256 = makeKey(KeyKind::EcP256);
  // The P-256 key's EC_KEY is borrowed, not owned, so nothing here frees it.
  const Bytes foreign = derOf(const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(p256.get())), 0);
  const Bytes expectedZ = zOf(pair.ours.get(), nullptr, 0);

  struct Case { const char* why; Bytes der; bool ok; };
  const Case cases[] = {
      {"with explicit parameters and public key", full, true},
      {"without parameters or public key", bare, true},
      {"a P-256 key", foreign, false},
      {"cut short", Bytes(full.begin(), full.end() - 3), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vopl::PkeyPtr key(vopl_key_new_fromEcPrivDer(c.der.data(), static_cast<int>(c.der.size())));
    ASSERT_EQ(c.ok, key != nullptr);
    if (!c.ok) continue;
    // Matching Z proves the public point was recovered correctly even from the bare form. Matching
    // scalars prove the private key came through intact.
    EXPECT_EQ(expectedZ, zOf(key.get(), nullptr, 0));
    EXPECT_EQ(0, BN_cmp(EC_KEY_get0_private_key(ec), EC_KEY_get0_private_key(vopl::borrowEcKey(key.get()))));
  }
  EXPECT_EQ(nullptr, vopl_key_new_fromEcPrivDer(nullptr, 4));
}

TEST(Sm2Key, PublicCoordinatesArePaddedInZ) {
  // A public key whose x has a leading zero byte must be left-padded in Z; OpenSSL judges.
  TempDir dir;
  ASSERT_EQ(0, vopl_sm2_init());
  // Each coordinate starts with a zero byte about once in 256 keys, so roughly one key in 128
  // qualifies. 2000 tries make running out very unlikely.
  for (int tries = 0; tries < 2000; ++tries) {
    auto pair = makeSm2Pair();
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // vopl_key_getSm2PubXY hands ownership of both BIGNUMs to the caller, hence the explicit
    // BN_free.
    ASSERT_EQ(0, vopl_key_getSm2PubXY(pair.ours.get(), &x, &y));
    const bool shortX = BN_num_bytes(x) < 32 || BN_num_bytes(y) < 32;
    BN_free(x);
    BN_free(y);
    if (!shortX) continue;
    const Bytes msg = bytesOf("padding");
    const Bytes e = eOf(pair.ours.get(), kVoplSm2DefaultId, msg);
    // OpenSSL verifies over the message with its own Z. It agrees only if the library left-padded
    // the short coordinate to 32 bytes when hashing it.
    EXPECT_TRUE(opensslVerifyData(pair.openssl.get(), kVoplSm2DefaultId, msg, opensslSignDigest(pair.openssl.get(), e)));
    return;
  }
  FAIL() << "no key with a short coordinate found";
}

TEST(Sm2Key, PublicCoordinatesArguments) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EXPECT_EQ(VCORE_ERR_ARG, vopl_key_getSm2PubXY(nullptr, &x, &y));
  const auto rsa = makeKey(KeyKind::Rsa, 1024);
  EXPECT_EQ(VCORE_ERR_ARG, vopl_key_getSm2PubXY(rsa.get(), &x, &y));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_sm2key_getPubXY(nullptr, &x, &y));
  // A refused call leaves both output pointers null.
  EXPECT_EQ(nullptr, x);
  EXPECT_EQ(nullptr, y);
}

TEST(Sm2Curve, LibrarySetUpBuildsIt) {
  ASSERT_EQ(0, vopl_sm2_cleanup());
  // vopl_def_init must build the curve even when a cleanup has just removed it.
  vopl_def_init();
  EXPECT_NE(nullptr, vopl_sm2_group());
}

// The set-up ran once per process and so left a process whose curve was cleaned up (the
// server's worker releases it at its end) without one for good.
TEST(Sm2Curve, LibrarySetUpBuildsItAgainAfterACleanUp) {
  // Set-up, cleanup, then set-up again must leave a curve. A set-up that ran only once per process
  // would leave the second call with none.
  vopl_def_init();
  ASSERT_EQ(0, vopl_sm2_cleanup());
  vopl_def_init();
  EXPECT_NE(nullptr, vopl_sm2_group());
}

// The fixtures' SM2 certificates are signed with SM2-with-SM3 and the default signer id:
// OpenSSL checks the chain with that id.
TEST(Sm2Fixture, ChainVerifiesWithOpenssl) {
  TempDir dir;
  CertSpec caSpec;
  caSpec.subject = "/CN=Fixture Root";
  caSpec.isCa = true;
  caSpec.keyUsage = "critical,keyCertSign,cRLSign";
  const auto root = makeCert(KeyKind::Sm2, caSpec);
  CertSpec leafSpec;
  leafSpec.serialHex = "1001";
  leafSpec.subject = "/CN=Fixture Leaf";
  const auto leaf = makeCert(KeyKind::Sm2, leafSpec, &root);
  root.writeFiles(dir.path(), "root");
  leaf.writeFiles(dir.path(), "leaf");
  const auto text = runCommand("openssl x509 -noout -text -in " + (dir / "leaf.pem").string());
  // The leaf's text form must name SM2-with-SM3 as its signature algorithm.
  EXPECT_NE(std::string::npos, text.output.find("Signature Algorithm: SM2-with-SM3")) << text.output;
  // OpenSSL checks the chain only with the default signer id passed explicitly through -vfyopt
  // distid.
  runOk("openssl verify -vfyopt distid:" + std::string(kVoplSm2DefaultId) + " -CAfile " + (dir / "root.pem").string() +
        " " + (dir / "leaf.pem").string());
}
