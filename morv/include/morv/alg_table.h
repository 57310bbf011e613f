// The facts of every algorithm id, written once: the library's names, OpenSSL NIDs, OIDs,
// digest lengths, DER AlgorithmIdentifiers, CryptoAPI ALG_IDs and cipher sizes. The id maps
// of vasn1 and vopl (OID tables, digest and cipher registries, templates, ALG_IDs) are
// look-ups here, and the signing core reads its hash facts here too. It belongs to vcore, the
// lowest module of the library, so every module reaches it without an upward include. The
// checks at the end hold every row to its rules.
#pragma once

#include <openssl/obj_mac.h>  // NID numbers only: macros, nothing to link

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morv/vopl_algids.h"

namespace vcore {

// The id maps that list a row (bits of AlgRow::maps).
enum AlgMap : uint8_t {
  kEvpDigest = 1 << 0,     // the digest registry over EVP (vopl_evp_digest_alg_*)
  kFixedDigest = 1 << 1,   // the RSA operations' fixed digests (vopl_digest_*)
  kRsaSignature = 1 << 2,  // RSA signature OIDs to their digests (vopl_def_rsaSigOid2Kid)
  kSymCipher = 1 << 3,     // the cipher registry (vopl_symc_*)
  kKeyName = 1 << 4,       // key algorithms that callers name (vcore_alg_name2Kid)
};

// The shape of a row's DER AlgorithmIdentifier.
enum AlgIdForm : uint8_t {
  kNoAlgId,       // the id has none
  kOidWithNull,   // SEQUENCE { OID, NULL }
  kEcKeyOnCurve,  // SEQUENCE { id-ecPublicKey, OID }: an EC key named by its curve (SM2)
};

inline constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";  // RFC 5480

// CryptoAPI ALG_IDs (class hash). 0x800F is the SM3 id of the SM2 CSPs, outside CryptoAPI's
// own names.
inline constexpr unsigned kCalgMd5 = 0x8003;
inline constexpr unsigned kCalgSha1 = 0x8004;
inline constexpr unsigned kCalgSsl3ShaMd5 = 0x8008;
inline constexpr unsigned kCalgSha256 = 0x800C;
inline constexpr unsigned kCalgSha384 = 0x800D;
inline constexpr unsigned kCalgSha512 = 0x800E;
inline constexpr unsigned kCalgSm3 = 0x800F;

struct AlgRow {
  VoplAlgId id = VOPL_ALG_NONE;
  const char* name = nullptr;  // the library's name: registry rows, protocol tokens
  const char* oid = nullptr;   // dotted text
  AlgIdForm form = kNoAlgId;
  uint8_t maps = 0;
  int nid = NID_undef;  // OpenSSL's NID; with ownNid the library's private number
  bool ownNid = false;  // a record of the library's own, outside OpenSSL's tables
  int digestLen = 0;    // digests: bytes
  VoplAlgId digest = VOPL_ALG_NONE;  // RSA signatures: the digest they sign
  unsigned calg = 0;                 // CryptoAPI ALG_ID
  int keyLen = 0;  // symmetric ciphers: bytes
  int ivLen = 0;
  int blockLen = 0;
  bool cbc = false;
  bool legacyProvider = false;  // OpenSSL 3 keeps the cipher in its legacy provider
};

// In ascending id order (checked below).
inline constexpr AlgRow kAlgTable[] = {
    {.id = VOPL_ALG_MD5, .name = "MD5", .oid = "1.2.840.113549.2.5", .form = kOidWithNull,
     .maps = kEvpDigest | kFixedDigest, .nid = NID_md5, .digestLen = 16, .calg = kCalgMd5},
    {.id = VOPL_ALG_SHA1, .name = "SHA1", .oid = "1.3.14.3.2.26", .form = kOidWithNull,
     .maps = kEvpDigest | kFixedDigest, .nid = NID_sha1, .digestLen = 20, .calg = kCalgSha1},
    {.id = VOPL_ALG_SHA256, .name = "SHA256", .oid = "2.16.840.1.101.3.4.2.1", .form = kOidWithNull,
     .maps = kEvpDigest | kFixedDigest, .nid = NID_sha256, .digestLen = 32, .calg = kCalgSha256},
    {.id = VOPL_ALG_SHA512, .name = "SHA512", .oid = "2.16.840.1.101.3.4.2.3", .form = kOidWithNull,
     .maps = kEvpDigest | kFixedDigest, .nid = NID_sha512, .digestLen = 64, .calg = kCalgSha512},
    {.id = VOPL_ALG_SHA384, .name = "SHA384", .oid = "2.16.840.1.101.3.4.2.2", .form = kOidWithNull,
     .maps = kEvpDigest | kFixedDigest, .nid = NID_sha384, .digestLen = 48, .calg = kCalgSha384},
    // The SSL3 MD5 + SHA-1 pair exists for CryptoAPI: no OID and no one-shot.
    {.id = VOPL_ALG_SSL3_SHAMD5, .maps = kFixedDigest, .nid = NID_md5_sha1, .digestLen = 36,
     .calg = kCalgSsl3ShaMd5},
    {.id = VOPL_ALG_SM3, .name = "SM3", .oid = "1.2.156.10197.1.401", .form = kOidWithNull,
     .maps = kEvpDigest, .nid = 2000, .ownNid = true, .digestLen = 32, .calg = kCalgSm3},
    {.id = VOPL_ALG_SM3_OID2, .oid = "1.2.156.10197.1.401.1"},
    {.id = VOPL_ALG_RSA_KEY},
    {.id = VOPL_ALG_RSA, .name = "RSA", .oid = "1.2.840.113549.1.1.1", .form = kOidWithNull, .maps = kKeyName},
    {.id = VOPL_ALG_SHA1_RSA, .oid = "1.2.840.113549.1.1.5"},
    {.id = VOPL_ALG_SM2, .name = "SM2", .oid = "1.2.156.10197.1.301", .form = kEcKeyOnCurve, .maps = kKeyName},
    {.id = VOPL_ALG_SM2_SIGN, .oid = "1.2.156.10197.1.301.1", .form = kOidWithNull},
    {.id = VOPL_ALG_SM2_ENCRYPT, .oid = "1.2.156.10197.1.301.3"},
    {.id = VOPL_ALG_SM4, .oid = "1.2.156.10197.1.104"},
    {.id = VOPL_ALG_SM4_ECB, .name = "SM4_ECB", .oid = "1.2.156.10197.1.104.1", .maps = kSymCipher,
     .nid = 1000, .ownNid = true, .keyLen = 16, .ivLen = 0, .blockLen = 16},
    {.id = VOPL_ALG_SM4_CBC, .name = "SM4_CBC", .oid = "1.2.156.10197.1.104.2", .maps = kSymCipher,
     .nid = 1001, .ownNid = true, .keyLen = 16, .ivLen = 16, .blockLen = 16, .cbc = true},
    {.id = VOPL_ALG_DES_EDE_ECB, .name = "DES_EDE_ECB", .oid = "1.3.14.3.2.17", .maps = kSymCipher,
     .nid = NID_des_ede_ecb, .keyLen = 16, .ivLen = 0, .blockLen = 8},
    {.id = VOPL_ALG_DES_EDE3_CBC, .name = "DES_EDE3_CBC", .oid = "1.2.840.113549.3.7", .maps = kSymCipher,
     .nid = NID_des_ede3_cbc, .keyLen = 24, .ivLen = 8, .blockLen = 8, .cbc = true},
    {.id = VOPL_ALG_DES_EDE3_ECB, .name = "DES_EDE3_ECB", .maps = kSymCipher,
     .nid = NID_des_ede3_ecb, .keyLen = 24, .ivLen = 0, .blockLen = 8},
    {.id = VOPL_ALG_AES256_ECB, .name = "AES256_ECB", .oid = "2.16.840.1.101.3.4.1.41", .maps = kSymCipher,
     .nid = NID_aes_256_ecb, .keyLen = 32, .ivLen = 0, .blockLen = 16},
    {.id = VOPL_ALG_AES256_CBC, .name = "AES256_CBC", .oid = "2.16.840.1.101.3.4.1.42", .maps = kSymCipher,
     .nid = NID_aes_256_cbc, .keyLen = 32, .ivLen = 16, .blockLen = 16, .cbc = true},
    {.id = VOPL_ALG_AES128_CBC, .name = "AES128_CBC", .oid = "2.16.840.1.101.3.4.1.2", .maps = kSymCipher,
     .nid = NID_aes_128_cbc, .keyLen = 16, .ivLen = 16, .blockLen = 16, .cbc = true},
    // PKCS#1 signature algorithms (RFC 8017 appendix C).
    {.id = VOPL_ALG_MD5_RSA, .oid = "1.2.840.113549.1.1.4", .form = kOidWithNull, .maps = kRsaSignature,
     .digest = VOPL_ALG_MD5},
    {.id = VOPL_ALG_SHA1_RSA_SIG, .oid = "1.2.840.113549.1.1.5", .form = kOidWithNull, .maps = kRsaSignature,
     .digest = VOPL_ALG_SHA1},
    {.id = VOPL_ALG_SHA256_RSA, .oid = "1.2.840.113549.1.1.11", .form = kOidWithNull, .maps = kRsaSignature,
     .digest = VOPL_ALG_SHA256},
    {.id = VOPL_ALG_SHA384_RSA, .oid = "1.2.840.113549.1.1.12", .form = kOidWithNull, .maps = kRsaSignature,
     .digest = VOPL_ALG_SHA384},
    {.id = VOPL_ALG_SHA512_RSA, .oid = "1.2.840.113549.1.1.13", .form = kOidWithNull, .maps = kRsaSignature,
     .digest = VOPL_ALG_SHA512},
    {.id = VOPL_ALG_SM3_SM2, .oid = "1.2.156.10197.1.501"},
    {.id = VOPL_ALG_RC4, .name = "RC4", .oid = "1.2.840.113549.3.4", .maps = kSymCipher, .nid = NID_rc4,
     .keyLen = 16, .ivLen = 0, .blockLen = 1, .legacyProvider = true},
};

// The rows of the OID table in the order its prefix search visits them. A truncated OID
// finds the first row it begins, so this order is part of what the look-up answers.
inline constexpr VoplAlgId kOidSearchOrder[] = {
    VOPL_ALG_MD5,       VOPL_ALG_SHA1,         VOPL_ALG_SHA256,        VOPL_ALG_SHA384,
    VOPL_ALG_SHA512,    VOPL_ALG_SM3,          VOPL_ALG_SM3_OID2,      VOPL_ALG_RSA,
    VOPL_ALG_SHA1_RSA,  VOPL_ALG_SM2,          VOPL_ALG_SM2_SIGN,      VOPL_ALG_SM2_ENCRYPT,
    VOPL_ALG_SM3_SM2,   VOPL_ALG_SM4,          VOPL_ALG_SM4_ECB,       VOPL_ALG_SM4_CBC,
    VOPL_ALG_RC4,       VOPL_ALG_DES_EDE3_CBC, VOPL_ALG_DES_EDE_ECB,   VOPL_ALG_AES256_ECB,
    VOPL_ALG_AES256_CBC,
};

// The numbering has SHA-1 with RSA twice: 202 in the OID table and 602 among the RSA
// signatures. No other two rows share an OID.
inline constexpr std::array<VoplAlgId, 2> kSharedOid = {VOPL_ALG_SHA1_RSA, VOPL_ALG_SHA1_RSA_SIG};

// --- look-ups ---------------------------------------------------------------------------------

constexpr bool inMaps(const AlgRow& row, uint8_t maps) { return maps == 0 || (row.maps & maps) != 0; }

inline constexpr size_t kNoRow = SIZE_MAX;

// The index of id's row when it belongs to one of maps (0: any row), else kNoRow. Checks
// evaluated at compile time use this form: GCC under -fsanitize=undefined does not fold a
// comparison of the table's address with nullptr in a constant expression.
constexpr size_t rowOf(int id, uint8_t maps = 0) {
  for (size_t i = 0; i < std::size(kAlgTable); ++i)
    if (kAlgTable[i].id == id) return inMaps(kAlgTable[i], maps) ? i : kNoRow;
  return kNoRow;
}

// The row of id, when it belongs to one of maps (0: any row); nullptr otherwise.
constexpr const AlgRow* algById(int id, uint8_t maps = 0) {
  const size_t i = rowOf(id, maps);
  return i == kNoRow ? nullptr : &kAlgTable[i];
}

// The first row (in id order) of maps whose OID is exactly oid.
constexpr const AlgRow* algByOid(std::string_view oid, uint8_t maps = 0) {
  for (const AlgRow& row : kAlgTable)
    if (row.oid != nullptr && row.oid == oid && inMaps(row, maps)) return &row;
  return nullptr;
}

// The OID table's answer: the first row in search order whose OID begins with text ("" finds
// the first row).
constexpr const AlgRow* algByOidPrefix(std::string_view text) {
  for (const VoplAlgId id : kOidSearchOrder) {
    const AlgRow* row = algById(id);
    if (std::string_view(row->oid).starts_with(text)) return row;
  }
  return nullptr;
}

// The row of maps whose OpenSSL NID is nid; the library's private numbers are not NIDs.
constexpr const AlgRow* algByNid(int nid, uint8_t maps = 0) {
  for (const AlgRow& row : kAlgTable)
    if (nid != NID_undef && row.nid == nid && !row.ownNid && inMaps(row, maps)) return &row;
  return nullptr;
}

// ASCII only: algorithm names are protocol tokens, not text in the locale's charset.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The row of maps named name, in any ASCII case.
constexpr const AlgRow* algByName(std::string_view name, uint8_t maps = 0) {
  for (const AlgRow& row : kAlgTable)
    if (row.name != nullptr && equalsIgnoringAsciiCase(row.name, name) && inMaps(row, maps)) return &row;
  return nullptr;
}

// The row whose CryptoAPI ALG_ID is calg.
constexpr const AlgRow* algByCalg(unsigned calg) {
  for (const AlgRow& row : kAlgTable)
    if (calg != 0 && row.calg == calg) return &row;
  return nullptr;
}

constexpr size_t algIndex(const AlgRow& row) { return static_cast<size_t>(&row - kAlgTable); }

// --- DER ----------------------------------------------------------------------------------------

// A short constant DER encoding. ok turns false, for good, when a byte did not fit.
struct DerBytes {
  std::array<uint8_t, 32> bytes{};
  size_t len = 0;
  bool ok = true;

  constexpr void put(uint8_t b) {
    if (len == bytes.size()) {
      ok = false;
      return;
    }
    bytes[len++] = b;
  }
  constexpr void put(const DerBytes& other) {
    for (size_t i = 0; i < other.len; ++i) put(other.bytes[i]);
    ok = ok && other.ok;
  }
};

// Dotted text of at least two decimal arcs without leading zeros, a first arc of 0, 1 or 2
// and a second below 40 under 0 and 1 (X.660), each arc within 32 bits.
constexpr bool wellFormedOid(std::string_view text) {
  uint64_t arcs[2] = {};
  size_t count = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view arc = text.substr(0, dot);
    if (arc.empty() || arc.size() > 10 || (arc.size() > 1 && arc[0] == '0')) return false;
    uint64_t value = 0;
    for (const char c : arc) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    if (count < 2) arcs[count] = value;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return count >= 2 && arcs[0] <= 2 && (arcs[0] == 2 || arcs[1] < 40);
}

// Base 128, most significant group first, the high bit set on all groups but the last.
constexpr void putSubidentifier(DerBytes& out, uint64_t value) {
  uint8_t groups[10] = {};
  size_t n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.put(static_cast<uint8_t>(groups[--n] | 0x80));
  out.put(groups[0]);
}

// The OBJECT IDENTIFIER TLV of well-formed dotted text (X.690 8.19).
constexpr DerBytes oidTlv(std::string_view text) {
  DerBytes contents;
  uint64_t first = 0;
  for (size_t index = 0; !text.empty(); ++index) {
    const size_t dot = text.find('.');
    uint64_t arc = 0;
    for (const char c : text.substr(0, dot)) arc = arc * 10 + static_cast<uint64_t>(c - '0');
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    if (index == 0) first = arc;
    else if (index == 1) putSubidentifier(contents, first * 40 + arc);
    else putSubidentifier(contents, arc);
  }
  DerBytes out;
  out.ok = contents.len < 0x80;
  out.put(0x06);
  out.put(static_cast<uint8_t>(contents.len));
  out.put(contents);
  return out;
}

// A SEQUENCE of the given contents; short-form length only (these are all small).
constexpr DerBytes sequenceTlv(const DerBytes& contents) {
  DerBytes out;
  out.ok = contents.len < 0x80;
  out.put(0x30);
  out.put(static_cast<uint8_t>(contents.len));
  out.put(contents);
  return out;
}

// The row's AlgorithmIdentifier; empty for kNoAlgId.
constexpr DerBytes algorithmIdentifier(const AlgRow& row) {
  DerBytes contents;
  switch (row.form) {
    case kNoAlgId: return DerBytes{};
    case kOidWithNull:
      contents.put(oidTlv(row.oid));
      contents.put(0x05);
      contents.put(0x00);
      break;
    case kEcKeyOnCurve:
      contents.put(oidTlv(kEcPublicKeyOid));
      contents.put(oidTlv(row.oid));
      break;
  }
  return sequenceTlv(contents);
}

// Every row's AlgorithmIdentifier, by row index: constant bytes that items can point into.
inline constexpr auto kAlgIdDer = [] {
  std::array<DerBytes, std::size(kAlgTable)> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = algorithmIdentifier(kAlgTable[i]);
  return out;
}();

// The DigestInfo (RFC 8017 9.2) of a digest the library computes, up to the digest itself:
// SEQUENCE { AlgorithmIdentifier, OCTET STRING header }. A PKCS#1 v1.5 block carries this
// followed by exactly digestLen bytes. Empty for an id outside the EVP digest registry.
constexpr DerBytes digestInfoPrefix(int id) {
  const size_t i = rowOf(id, kEvpDigest);
  if (i == kNoRow) return DerBytes{};
  const AlgRow& row = kAlgTable[i];
  const DerBytes& algId = kAlgIdDer[i];
  const size_t contentLen = algId.len + 2 + static_cast<size_t>(row.digestLen);
  DerBytes out;
  out.ok = algId.ok && contentLen < 0x80;
  out.put(0x30);
  out.put(static_cast<uint8_t>(contentLen));
  out.put(algId);
  out.put(0x04);
  out.put(static_cast<uint8_t>(row.digestLen));
  return out;
}

// --- checks -------------------------------------------------------------------------------------

namespace alg_table_checks {

constexpr bool idsAscend() {
  for (size_t i = 0; i < std::size(kAlgTable); ++i)
    if (kAlgTable[i].id == VOPL_ALG_NONE || (i > 0 && kAlgTable[i - 1].id >= kAlgTable[i].id)) return false;
  return true;
}

constexpr bool isSharedOidPair(VoplAlgId a, VoplAlgId b) { return a == kSharedOid[0] && b == kSharedOid[1]; }

constexpr bool oidsWellFormedAndUnique() {
  for (size_t i = 0; i < std::size(kAlgTable); ++i) {
    const AlgRow& a = kAlgTable[i];
    if (a.oid == nullptr) continue;
    if (!wellFormedOid(a.oid)) return false;
    for (size_t j = i + 1; j < std::size(kAlgTable); ++j) {
      const AlgRow& b = kAlgTable[j];
      if (b.oid != nullptr && std::string_view(a.oid) == b.oid && !isSharedOidPair(a.id, b.id)) return false;
    }
  }
  return std::string_view(algById(kSharedOid[0])->oid) == algById(kSharedOid[1])->oid;
}

// Each id once, each with an OID, and no row before another whose OID begins with the later
// one's: an exact OID then finds its own row.
constexpr bool oidSearchOrderHolds() {
  for (size_t i = 0; i < std::size(kOidSearchOrder); ++i) {
    const size_t row = rowOf(kOidSearchOrder[i]);
    if (row == kNoRow || kAlgTable[row].oid == nullptr) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kOidSearchOrder[j] == kOidSearchOrder[i]) return false;
      if (std::string_view(algById(kOidSearchOrder[j])->oid).starts_with(kAlgTable[row].oid)) return false;
    }
  }
  return true;
}

constexpr bool namesNidsAndCalgsUnique() {
  for (size_t i = 0; i < std::size(kAlgTable); ++i) {
    const AlgRow& a = kAlgTable[i];
    for (size_t j = i + 1; j < std::size(kAlgTable); ++j) {
      const AlgRow& b = kAlgTable[j];
      if (a.name != nullptr && b.name != nullptr && equalsIgnoringAsciiCase(a.name, b.name)) return false;
      if (a.nid != NID_undef && a.nid == b.nid && a.ownNid == b.ownNid) return false;
      if (a.calg != 0 && a.calg == b.calg) return false;
    }
  }
  return true;
}

// What each map needs of its rows.
constexpr bool rowFitsItsMaps(const AlgRow& row) {
  const bool digest = (row.maps & (kEvpDigest | kFixedDigest)) != 0;
  if (digest && (row.nid == NID_undef || row.digestLen <= 0 || row.digestLen > 64)) return false;
  if ((row.maps & kEvpDigest) != 0 && (row.name == nullptr || row.form != kOidWithNull)) return false;
  if ((row.maps & kFixedDigest) != 0 && row.ownNid) return false;
  if (!digest && row.digestLen != 0) return false;
  // ALG_CLASS_HASH: every ALG_ID here names a hash.
  if (row.calg != 0 && (row.calg >> 13) != 4) return false;
  if ((row.maps & kRsaSignature) != 0) {
    const size_t signedDigest = rowOf(row.digest, kFixedDigest);
    if (signedDigest == kNoRow || kAlgTable[signedDigest].form == kNoAlgId || row.form == kNoAlgId) return false;
  } else if (row.digest != VOPL_ALG_NONE) {
    return false;
  }
  if ((row.maps & kSymCipher) != 0) {
    if (row.name == nullptr || row.nid == NID_undef || row.keyLen <= 0 || row.blockLen <= 0) return false;
    if (row.ivLen != (row.cbc ? row.blockLen : 0)) return false;
  } else if (row.keyLen != 0 || row.ivLen != 0 || row.blockLen != 0 || row.cbc || row.legacyProvider) {
    return false;
  }
  if ((row.maps & kKeyName) != 0 && row.name == nullptr) return false;
  return row.form == kNoAlgId || row.oid != nullptr;
}

constexpr bool rowsFitTheirMaps() {
  for (const AlgRow& row : kAlgTable)
    if (!rowFitsItsMaps(row)) return false;
  return true;
}

constexpr bool encodingsFit() {
  for (const AlgRow& row : kAlgTable) {
    if (!kAlgIdDer[algIndex(row)].ok) return false;
    if (!digestInfoPrefix(row.id).ok) return false;
  }
  return true;
}

// Every row is found again through every look-up that covers it.
constexpr bool everyRowRoundTrips() {
  for (const AlgRow& row : kAlgTable) {
    if (algById(row.id) != &row) return false;
    if (row.oid != nullptr && row.id != kSharedOid[1] && algByOid(row.oid) != &row) return false;
    if (row.oid != nullptr && row.maps != 0 && algByOid(row.oid, row.maps) != &row) return false;
    if (row.name != nullptr && algByName(row.name) != &row) return false;
    if (row.nid != NID_undef && !row.ownNid && algByNid(row.nid) != &row) return false;
    if (row.calg != 0 && algByCalg(row.calg) != &row) return false;
  }
  for (const VoplAlgId id : kOidSearchOrder)
    if (algByOidPrefix(algById(id)->oid) != algById(id)) return false;
  return true;
}

static_assert(idsAscend(), "rows in ascending id order, each id once");
static_assert(oidsWellFormedAndUnique(), "an OID is dotted text and names one row (202 and 602 aside)");
static_assert(oidSearchOrderHolds(), "an OID precedes every longer OID that extends it");
static_assert(namesNidsAndCalgsUnique(), "a name, NID or ALG_ID names one row");
static_assert(rowsFitTheirMaps(), "a row carries the facts its maps need, and no others");
static_assert(encodingsFit(), "AlgorithmIdentifiers and DigestInfo prefixes fit their buffers");
static_assert(everyRowRoundTrips(), "each look-up finds its own row");

}  // namespace alg_table_checks

}  // namespace vcore
