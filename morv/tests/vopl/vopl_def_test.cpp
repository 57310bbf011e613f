/*
 * Checks the vopl_def helpers: OID text to numeric ids, RSA signature OIDs to digest ids, ids to
 * digest OIDs and CryptoAPI algorithm ids, PKCS#7 algorithm sets, one-time set-up, the legacy
 * provider, error logging, the store record and key sizes. Where OpenSSL keeps its own table for
 * the same facts, each case is also checked against it, so the ids cannot drift from OpenSSL's
 * names. Tests that touch the error queue or the legacy provider clear or unload what they set
 * before returning.
 */
#include "morv/vopl_def.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <regex>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2.h"

using testing_support::DiagnosticsRecorder;

namespace {

// Accepts only dotted numeric text, because the 1 passed to OBJ_txt2obj refuses names such as
// sha1; text that does not parse and OIDs OpenSSL has no object for both give NID_undef.
int opensslNidOf(const char* oidText) {
  vopl::Asn1ObjectPtr obj(OBJ_txt2obj(oidText, 1));
  return obj ? OBJ_obj2nid(obj.get()) : NID_undef;
}

// param is a curve name for EC and a decimal bit count for RSA, and is ignored for other types. A
// failure while setting up the context returns null, so callers check the key before use, as
// KeySizes does.
vopl::PkeyPtr generateKey(const char* type, const char* param = nullptr) {
  vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
  if (param != nullptr && std::string(type) == "EC" &&
      EVP_PKEY_CTX_set_group_name(ctx.get(), param) != 1) {
    return nullptr;
  }
  if (param != nullptr && std::string(type) == "RSA" &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), std::stoi(param)) != 1) {
    return nullptr;
  }
  EVP_PKEY_keygen(ctx.get(), &key);
  return vopl::PkeyPtr(key);
}

}  // namespace

// Every exact OID of the table finds its own id, and OpenSSL's object table names the same
// algorithm for each OID it knows.
TEST(VoplDef, OidTableAgreesWithOpensslObjects) {
  struct Case {
    const char* oid;
    int kid;
    int opensslNid;  // NID_undef: OpenSSL has no object for it
  };
  // The ids follow no OID order: SHA-512 is 104 and SHA-384 is 105. Child OIDs under SM3, SM2 and
  // SM4 each get an id of their own, so 401.1 maps to 111, not 110.
  const Case cases[] = {
      {"1.2.840.113549.2.5", 101, NID_md5},
      {"1.3.14.3.2.26", 102, NID_sha1},
      {"2.16.840.1.101.3.4.2.1", 103, NID_sha256},
      {"2.16.840.1.101.3.4.2.2", 105, NID_sha384},
      {"2.16.840.1.101.3.4.2.3", 104, NID_sha512},
      {"1.2.156.10197.1.401", 110, NID_sm3},
      {"1.2.156.10197.1.401.1", 111, NID_undef},
      {"1.2.840.113549.1.1.1", 201, NID_rsaEncryption},
      {"1.2.840.113549.1.1.5", 202, NID_sha1WithRSAEncryption},
      {"1.2.156.10197.1.301", 210, NID_sm2},
      {"1.2.156.10197.1.301.1", 211, NID_undef},
      {"1.2.156.10197.1.301.3", 212, NID_undef},
      {"1.2.156.10197.1.501", 610, NID_SM2_with_SM3},
      {"1.2.156.10197.1.104", 311, NID_undef},
      {"1.2.156.10197.1.104.1", 312, NID_sm4_ecb},
      {"1.2.156.10197.1.104.2", 313, NID_sm4_cbc},
      {"1.2.840.113549.3.4", 620, NID_rc4},
      {"1.2.840.113549.3.7", 323, NID_des_ede3_cbc},
      {"1.3.14.3.2.17", 322, NID_des_ede_ecb},
      {"2.16.840.1.101.3.4.1.41", 332, NID_aes_256_ecb},
      {"2.16.840.1.101.3.4.1.42", 333, NID_aes_256_cbc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(c.kid, vopl_def_oid2Kid(c.oid));
    if (c.opensslNid != NID_undef) EXPECT_EQ(c.opensslNid, opensslNidOf(c.oid));
  }
}

// Lookup is a text prefix match taken in table order. "1.2.840.113549.1.1" reaches rsaEncryption
// (201) before sha1WithRSA (202), the empty string matches the first row (101), and
// "1.2.156.10197.1.401." matches 401.1 (111). Text that no row begins with gives -150050.
TEST(VoplDef, OidLookupMatchesPrefixesInTableOrder) {
  struct Case {
    const char* why;
    const char* oid;
    int kid;
  };
  const Case cases[] = {
      {"truncated rsaEncryption finds the first row it begins", "1.2.840.113549.1.1", 201},
      {"empty text is a prefix of the first row", "", 101},
      {"SHA-256 with RSA is not in the OID table", "1.2.840.113549.1.1.11", -150050},
      {"an OID longer than any row", "1.2.156.10197.1.401.1.9", -150050},
      {"trailing dot", "1.2.156.10197.1.401.", 111},
      {"an unrelated OID", "1.3.6.1.5.5.7.3.1", -150050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.kid, vopl_def_oid2Kid(c.oid));
  }
  // The recorder is made only after the loop, so the line it checks comes from the null call.
  DiagnosticsRecorder recorder;
  EXPECT_EQ(-10002, vopl_def_oid2Kid(nullptr));
  EXPECT_TRUE(recorder.contains("vopl_def_oid2Kid arg oid is NULL"));
}

// OpenSSL's signature table names the digest of each PKCS#1 signature OID.
TEST(VoplDef, RsaSignatureOidsAgreeWithOpenssl) {
  // Each PKCS#1 signature OID maps to the id of its digest: sha256WithRSAEncryption gives 103, the
  // id the OID table gives SHA-256. OBJ_find_sigid_algs splits each signature into digest and key,
  // and the key must be rsaEncryption.
  const struct {
    const char* oid;
    int kid;
    int digestNid;
  } cases[] = {
      {"1.2.840.113549.1.1.4", 101, NID_md5},     {"1.2.840.113549.1.1.5", 102, NID_sha1},
      {"1.2.840.113549.1.1.11", 103, NID_sha256}, {"1.2.840.113549.1.1.12", 105, NID_sha384},
      {"1.2.840.113549.1.1.13", 104, NID_sha512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(c.kid, vopl_def_rsaSigOid2Kid(c.oid));
    int digestNid = 0, pkeyNid = 0;
    ASSERT_EQ(1, OBJ_find_sigid_algs(opensslNidOf(c.oid), &digestNid, &pkeyNid));
    EXPECT_EQ(c.digestNid, digestNid);
    EXPECT_EQ(NID_rsaEncryption, pkeyNid);
  }
  // Unlike vopl_def_oid2Kid, only whole OIDs match here. The empty text gives -150050, not 101,
  // and so does an OID that merely begins like 1.1.11.
  for (const char* other : {"1.2.840.113549.1.1", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.110",
                            ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(-150050, vopl_def_rsaSigOid2Kid(other)) << "exact match only";
  }
  EXPECT_EQ(-10002, vopl_def_rsaSigOid2Kid(nullptr));
}

// Id 108 has no digest OID but has an algorithm id of its own. Every other id outside the digest
// rows, including 111, which the OID table knows, falls back to UNKNOWN and to SHA-1's algorithm
// id.
TEST(VoplDef, DigestOidsAndCryptoApiAlgIds) {
  const struct {
    int kid;
    const char* digestOid;
    unsigned int algId;
  } cases[] = {
      {101, "1.2.840.113549.2.5", 0x8003},      {102, "1.3.14.3.2.26", 0x8004},
      {103, "2.16.840.1.101.3.4.2.1", 0x800C},  {104, "2.16.840.1.101.3.4.2.3", 0x800E},
      {105, "2.16.840.1.101.3.4.2.2", 0x800D},  {110, "1.2.156.10197.1.401", 0x800F},
      {108, "UNKNOWN", 0x8008},                 {0, "UNKNOWN", 0x8004},
      {111, "UNKNOWN", 0x8004},                 {999, "UNKNOWN", 0x8004},
      {-1, "UNKNOWN", 0x8004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid);
    EXPECT_STREQ(c.digestOid, vopl_def_kid2DigestOid(c.kid));
    EXPECT_EQ(c.algId, vopl_def_kid2AlgId(c.kid));
    // The digest OIDs are the ones the OID table maps back to the same id.
    if (std::string(c.digestOid) != "UNKNOWN") EXPECT_EQ(c.kid, vopl_def_oid2Kid(c.digestOid));
  }
}

// Each member starts as junk, so every expectation proves the call wrote that member, including
// signatureParamOid reset to null. Digest ids with no RSA digest (108, 110 and 0) fall back to the
// SHA-1 OID.
TEST(VoplDef, Pkcs7OidSetsOverwriteEveryMember) {
  const char* junk = "junk";
  const struct {
    int digestKid;
    const char* digestOid;
  } rsaCases[] = {
      {101, "1.2.840.113549.2.5"},     {102, "1.3.14.3.2.26"},
      {103, "2.16.840.1.101.3.4.2.1"}, {104, "2.16.840.1.101.3.4.2.3"},
      {105, "2.16.840.1.101.3.4.2.2"}, {108, "1.3.14.3.2.26"},
      {110, "1.3.14.3.2.26"},          {0, "1.3.14.3.2.26"},
  };
  for (const auto& c : rsaCases) {
    SCOPED_TRACE(c.digestKid);
    vopl_p7sign_algs algs{junk, junk, junk, junk, junk};
    ASSERT_EQ(&algs, vopl_def_rsaAlgs(&algs, c.digestKid));
    EXPECT_STREQ(c.digestOid, algs.digestOid);
    EXPECT_STREQ("1.2.840.113549.1.1.1", algs.signatureOid);
    EXPECT_EQ(nullptr, algs.signatureParamOid);
    EXPECT_STREQ("1.2.840.113549.1.7.1", algs.dataOid);
    EXPECT_STREQ("1.2.840.113549.1.7.2", algs.signedDataOid);
    EXPECT_EQ(NID_pkcs7_signed, opensslNidOf(algs.signedDataOid));
  }
  vopl_p7sign_algs algs{junk, junk, junk, junk, junk};
  // The SM2 set is fixed: the SM3 digest OID, and the 301.1 signature OID that the OID table maps
  // to 211.
  ASSERT_EQ(&algs, vopl_def_sm2Algs(&algs));
  EXPECT_STREQ("1.2.156.10197.1.401", algs.digestOid);
  EXPECT_STREQ("1.2.156.10197.1.301.1", algs.signatureOid);
  EXPECT_EQ(nullptr, algs.signatureParamOid);
  EXPECT_STREQ("1.2.156.10197.6.1.4.2.1", algs.dataOid);
  EXPECT_STREQ("1.2.156.10197.6.1.4.2.2", algs.signedDataOid);

  EXPECT_EQ(nullptr, vopl_def_rsaAlgs(nullptr, 103));
  EXPECT_EQ(nullptr, vopl_def_sm2Algs(nullptr));
}

// The user-interface thread and the worker may both reach the set-up first.
TEST(VoplDef, InitFromTwoThreadsThenAgain) {
  // Two threads enter the set-up at once, then a third call follows. Afterwards the SM2 group, the
  // five digests and AES-256-CBC must all be found.
  std::thread a(vopl_def_init), b(vopl_def_init);
  a.join();
  b.join();
  vopl_def_init();
  EXPECT_NE(nullptr, vopl_sm2_group()) << "the set-up builds the SM2 curve";
  for (const char* name : {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(nullptr, EVP_get_digestbyname(name));
  }
  EXPECT_NE(nullptr, EVP_get_cipherbyname("AES-256-CBC"));
}

// Whether RC4 (legacy provider) and AES (default provider) can be fetched right now.
bool canFetch(const char* cipher) {
  // Clears the error queue so that a failed fetch leaves nothing for later tests that read the
  // queue.
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EVP_CIPHER_free(fetched);
  ERR_clear_error();
  return fetched != nullptr;
}

// The server's final clean-up unloads the legacy provider; an earlier library kept it loaded
// to the end, where an optimised sanitizer build reported it as a leak.
TEST(VoplDef, LegacyProviderUnloadsAndLoadsAgain) {
  // Two loads and one unload leave legacy unavailable, so repeated loads do not stack. AES from
  // the default provider must survive the unload, and the test ends with an unload.
  vopl_def_loadLegacyProviders();
  vopl_def_loadLegacyProviders();
  EXPECT_EQ(1, OSSL_PROVIDER_available(nullptr, "legacy"));
  EXPECT_TRUE(canFetch("RC4"));
  vopl_def_unloadLegacyProviders();
  EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));
  EXPECT_FALSE(canFetch("RC4"));
  EXPECT_TRUE(canFetch("AES-128-CBC")) << "the default provider stays";
  vopl_def_unloadLegacyProviders();  // a second clean-up finds nothing to do
  vopl_def_loadLegacyProviders();
  EXPECT_TRUE(canFetch("RC4"));
  vopl_def_unloadLegacyProviders();
}

// Each call takes only the oldest queued error, writes one line and returns its packed code as an
// int, leaving later entries queued. An empty queue gives 0 and no line.
TEST(VoplDef, LogsOneOpensslErrorPerCall) {
  DiagnosticsRecorder recorder;
  ERR_clear_error();
  EXPECT_EQ(0, vopl_def_logOpensslError());
  EXPECT_TRUE(recorder.lines().empty()) << "empty queue writes nothing";

  vopl_def_init();  // error strings
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
  const unsigned long oldest = ERR_peek_error();
  EXPECT_EQ(static_cast<int>(oldest), vopl_def_logOpensslError());
  ASSERT_EQ(1u, recorder.lines().size());
  // The line holds the source file and line in parentheses, then the code as a signed decimal in
  // brackets and OpenSSL's error text; the capture is compared with the raised code.
  const std::regex line(R"(^\(vopl_def\.cpp \d+\)\nOPENSSL ERROR: \[(-?\d+)\] error:[0-9A-F]+:.*unsupported algorithm\n$)");
  std::smatch m;
  const std::string& text = recorder.lines()[0];
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(std::to_string(static_cast<int>(oldest)), m[1].str());
  EXPECT_EQ(ERR_LIB_BN, ERR_GET_LIB(ERR_peek_error())) << "the rest of the queue stays";
  ERR_clear_error();
}

// release() hands the key to the record. Clear frees both fields and nulls them, so a second clear
// is harmless. Free also releases what the record still holds, and both calls accept null.
TEST(VoplDef, StoreOwnsKeyAndCertificate) {
  vopl_store* store = vopl_store_new();
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(nullptr, store->key);
  EXPECT_EQ(nullptr, store->pCert);
  store->key = generateKey("EC", "prime256v1").release();
  store->pCert = X509_new();
  vopl_store_clear(store);
  EXPECT_EQ(nullptr, store->key);
  EXPECT_EQ(nullptr, store->pCert);
  vopl_store_clear(store);  // a cleared record clears again
  store->pCert = X509_new();
  vopl_store_free(store);  // frees the certificate too (the leak checker judges)
  vopl_store_clear(nullptr);
  vopl_store_free(nullptr);
}

// Only the RSA and named-curve EC keys give sizes: 2048-bit RSA gives 256 bytes, P-256 gives 32
// and P-384 gives 48, and bits are always eight times bytes. SM2-type and Ed25519 keys give
// -150050, and null gives -10002.
TEST(VoplDef, KeySizes) {
  const auto rsa = generateKey("RSA", "2048");
  const auto p256 = generateKey("EC", "prime256v1");
  const auto p384 = generateKey("EC", "secp384r1");
  const auto sm2 = generateKey("SM2");  // OpenSSL's own SM2 type: not yet an EC key
  const auto ed = generateKey("ED25519");
  ASSERT_TRUE(rsa && p256 && p384 && sm2 && ed);
  const struct {
    const char* why;
    EVP_PKEY* key;
    int bytes;
    int bits;
  } cases[] = {
      {"RSA 2048", rsa.get(), 256, 2048},
      {"EC P-256", p256.get(), 32, 256},
      {"EC P-384", p384.get(), 48, 384},
      {"OpenSSL SM2 type", sm2.get(), -150050, -150050},
      {"Ed25519", ed.get(), -150050, -150050},
      {"missing key", nullptr, -10002, -10002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.bytes, vopl_key_getSizeBytes(c.key));
    EXPECT_EQ(c.bits, vopl_key_getBits(c.key));
  }
}
