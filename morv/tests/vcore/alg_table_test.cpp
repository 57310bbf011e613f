// The algorithm table's look-ups are checked where it is compiled; here OpenSSL judges the
// facts in its columns that no other test reaches through the library.
#include "morv/alg_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::toHex;

namespace {

struct OsslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
struct SigFree {
  void operator()(X509_SIG* p) const noexcept { X509_SIG_free(p); }
};

// OpenSSL's DER DigestInfo for the row's OID with a NULL parameter and this digest.
std::string opensslDigestInfo(const vcore::AlgRow& row, const std::vector<uint8_t>& digest) {
  std::unique_ptr<X509_SIG, SigFree> sig(X509_SIG_new());
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_getm(sig.get(), &alg, &octets);
  ASN1_OBJECT* oid = OBJ_txt2obj(row.oid, 1);
  if (oid == nullptr || X509_ALGOR_set0(alg, oid, V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size())) != 1)
    return "OpenSSL refused";
  unsigned char* der = nullptr;
  const int len = i2d_X509_SIG(sig.get(), &der);
  std::unique_ptr<unsigned char, OsslFree> owned(der);
  return len > 0 ? toHex(der, static_cast<size_t>(len)) : "OpenSSL refused";
}

}  // namespace

// The prefix that an RSA verifier puts before the digest must be byte for byte the DigestInfo
// OpenSSL writes, for every digest the library computes.
TEST(AlgTable, DigestInfoPrefixIsOpensslsDigestInfo) {
  int judged = 0;
  for (const vcore::AlgRow& row : vcore::kAlgTable) {
    SCOPED_TRACE(row.id);
    const vcore::DerBytes prefix = vcore::digestInfoPrefix(row.id);
    if ((row.maps & vcore::kEvpDigest) == 0) {
      EXPECT_EQ(0u, prefix.len) << "only the digests the library computes have one";
      continue;
    }
    std::vector<uint8_t> digest(static_cast<size_t>(row.digestLen));
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(opensslDigestInfo(row, digest), toHex(prefix.bytes.data(), prefix.len) + toHex(digest.data(), digest.size()));
    ++judged;
  }
  EXPECT_EQ(6, judged);
  EXPECT_EQ(0u, vcore::digestInfoPrefix(VOPL_ALG_NONE).len);
  EXPECT_EQ(0u, vcore::digestInfoPrefix(999).len);
}

// Each NID names the row's OID in OpenSSL's object table, each digest NID has the row's
// length, and each OpenSSL cipher the row's key, IV and block sizes. The library's own
// records (SM3, SM4) are held to their constants where they are built.
TEST(AlgTable, OpensslAgreesWithNidsAndSizes) {
  for (const vcore::AlgRow& row : vcore::kAlgTable) {
    if (row.nid == NID_undef || row.ownNid) continue;
    SCOPED_TRACE(row.id);
    if (row.oid != nullptr) EXPECT_EQ(row.nid, OBJ_txt2nid(row.oid));
    if (row.digestLen != 0) {
      const EVP_MD* md = EVP_get_digestbynid(row.nid);
      ASSERT_NE(nullptr, md);
      EXPECT_EQ(row.digestLen, EVP_MD_get_size(md));
    }
    if ((row.maps & vcore::kSymCipher) != 0) {
      const EVP_CIPHER* cipher = EVP_get_cipherbynid(row.nid);
      ASSERT_NE(nullptr, cipher);
      EXPECT_EQ(row.keyLen, EVP_CIPHER_get_key_length(cipher));
      EXPECT_EQ(row.ivLen, EVP_CIPHER_get_iv_length(cipher));
      EXPECT_EQ(row.blockLen, EVP_CIPHER_get_block_size(cipher));
      EXPECT_EQ(row.cbc, EVP_CIPHER_get_mode(cipher) == EVP_CIPH_CBC_MODE);
    }
  }
}
