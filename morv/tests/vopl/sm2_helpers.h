// Shared pieces of the SM2 tests: fixture keys rebuilt on the library's curve, and
// OpenSSL (its API and its command line) as the outside judge.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "vopl/internal.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_sign.h"

namespace sm2test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A fixture SM2 key (OpenSSL's SM2 type) and the same key on the library's curve.
struct Sm2Pair {
  testing_support::FixtureKey openssl;
  vopl::PkeyPtr ours;
};

inline Sm2Pair makeSm2Pair() {
  EXPECT_EQ(0, vopl_sm2_init());
  Sm2Pair pair{testing_support::makeKey(testing_support::KeyKind::Sm2), nullptr};
  pair.ours.reset(vopl_key_new_fromDecodedSm2(pair.openssl.get()));
  EXPECT_NE(nullptr, pair.ours);
  return pair;
}

// OpenSSL's SM2 signature (DER) over data with the signer id.
inline Bytes opensslSignData(EVP_PKEY* key, const std::string& id, const Bytes& data) {
  vopl::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(1, EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key));
  EXPECT_LT(0, EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()));
  size_t len = 0;
  EXPECT_EQ(1, EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()));
  Bytes sig(len);
  EXPECT_EQ(1, EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()));
  sig.resize(len);
  return sig;
}

// OpenSSL's verdict on a DER signature over data with the signer id.
inline bool opensslVerifyData(EVP_PKEY* key, const std::string& id, const Bytes& data, const Bytes& sig) {
  vopl::MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(1, EVP_DigestVerifyInit(md.get(), &pctx, EVP_sm3(), nullptr, key));
  EXPECT_LT(0, EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()));
  const bool ok = EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// OpenSSL's SM2 signature (DER) of a message representative e given as it is.
inline Bytes opensslSignDigest(EVP_PKEY* key, const Bytes& e) {
  vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EXPECT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
  size_t len = 0;
  EXPECT_EQ(1, EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()));
  Bytes sig(len);
  EXPECT_EQ(1, EVP_PKEY_sign(ctx.get(), sig.data(), &len, e.data(), e.size()));
  sig.resize(len);
  return sig;
}

inline Bytes rawToDer(const Bytes& raw) {
  Bytes der(kVoplSm2MaxDerSigLen);
  const int len = vopl_sm2sig_rawToDer(raw.data(), der.data(), static_cast<int>(der.size()));
  EXPECT_GT(len, 0);
  der.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return der;
}

// `openssl pkeyutl -verify -rawin -digest sm3` with the id always given: the command
// line's own default id differs from the standard's.
inline testing_support::CommandResult cliVerify(const testing_support::TempDir& dir, const std::string& pubPem,
                                                const std::string& id, const Bytes& msg, const Bytes& derSig) {
  testing_support::writeFile(dir / "pub.pem", pubPem);
  testing_support::writeFile(dir / "msg", std::string(msg.begin(), msg.end()));
  testing_support::writeFile(dir / "sig.der", std::string(derSig.begin(), derSig.end()));
  return testing_support::runCommand(
      "openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:" + id + " -pubin -inkey " +
      (dir / "pub.pem").string() + " -sigfile " + (dir / "sig.der").string() + " -in " + (dir / "msg").string());
}

// The uncompressed public point 04 || x || y of a key on the library's curve (the form
// sm-crypto takes); empty when the key has none.
inline Bytes publicPoint(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (vopl_key_getSm2PubXY(key, &x, &y) != 0) return {};
  const vopl::BnPtr ownedX(x), ownedY(y);
  Bytes point(65, 4);
  BN_bn2binpad(x, point.data() + 1, 32);
  BN_bn2binpad(y, point.data() + 33, 32);
  return point;
}

inline std::string publicKeyPem(EVP_PKEY* key) {
  vopl::BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(1, PEM_write_bio_PUBKEY(bio.get(), key));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace sm2test
