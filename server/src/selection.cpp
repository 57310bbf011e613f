// Certificate selection and signing.
#include "selection.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_writer.h"
#include "dialogs/cert_sel_dlg.h"
#include "dialogs/pwd_dlg.h"
#include "log_text.h"
#include "morv/vcore_array.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vwcyt_cert.h"
#include "platform/winuser.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx/ptq_acx_sign.h"
#include "server_errors.h"
#include "server_form.h"
#include "server_results.h"

// The selection carried between requests. Every selecting operation releases it first, and a
// finished Sign or SignHash releases it afterwards.
ptq_acx_certinfo* g_selectedCert = nullptr;

void server_releaseSelection() {
  // The pointer is nulled after the free, so no later call sees the freed record.
  ptq_acx_certinfo_free(g_selectedCert);
  g_selectedCert = nullptr;
}

namespace {

// The record array's capacity; parseAll reports more certificates than this as -1003.
constexpr int kCandidateCount = 128;
constexpr size_t kRawSignatureSize = 1024;
constexpr size_t kSignedDataSize = 8192;

using OwnedText = vcore::VcorePtr<char>;

// One operation's found list and candidate records, released when the operation ends. A
// chosen record has left the array by then (ptq_acx_certinfo_move), so it survives.
class Candidates {
 public:
  // The array is initialized on construction and cleared on destruction; a record moved out by
  // selectRecord is no longer in it.
  Candidates() : records_(kCandidateCount) { ptq_acx_certinfo_initArray(records_.data(), kCandidateCount); }
  ~Candidates() {
    ptq_acx_certinfo_clearArray(records_.data(), kCandidateCount);
    dropList();
  }
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  vcore_array** listSlot() { return &list_; }
  const vcore_array* list() const { return list_; }
  void dropList() {
    vcore_array_free(list_);
    list_ = nullptr;
  }
  ptq_acx_certinfo* records() { return records_.data(); }
  // Parses the found list into the array: the number parsed, or -1003 for too many.
  int parseAll() { return ptq_acx_certinfo_parseAll(list_, records_.data(), kCandidateCount); }

 private:
  std::vector<ptq_acx_certinfo> records_;  // ~1 MB: on the heap, not the worker's stack
  vcore_array* list_ = nullptr;
};

std::string logText(const char* text) { return server_escapeForLog(text ? text : ""); }

// "index:algorithm:name:issuer"; the DNs stand in when neither CN is there.
std::u16string chooserRow(int index, const ptq_acx_certinfo& record) {
  // For example, a record with both CNs empty shows "3:RSA:<subject DN>:<issuer DN>".
  const bool noCn = record.subjectCn[0] == '\0' && record.issuerCn[0] == '\0';
  char row[512] = {};
  // Leaving the last byte out keeps a truncated row terminated; n is the untruncated length, so
  // truncation still passes n > 0.
  const int n = std::snprintf(row, sizeof row - 1, "%d:%s:%s:%s", index, record.algName,
                              noCn ? record.subjectDn : record.subjectCn, noCn ? record.issuerDn : record.issuerCn);
  std::u16string wide;
  WCHAR* converted = nullptr;
  // A failed conversion gives an empty row, which is still pushed, so row indices stay aligned
  // with the records.
  if (n > 0 && vcore_utf8ToUnicode(row, 0, &converted) >= 0 && converted) wide = converted;
  vcore_free(converted);
  return wide;
}

int selectRecord(ptq_acx_certinfo& record) {
  // Moving the record out of the array keeps it alive after the operation's Candidates are
  // destroyed.
  g_selectedCert = ptq_acx_certinfo_move(&record);
  return 0;
}

// One candidate is taken as it is; any other count (none, several, or a count error)
// goes to the chooser.
int pickOrChoose(ptq_acx_certinfo* records, int count) {
  // A count of 0, or a negative count, opens the chooser with no rows, which ends in
  // PTQ_ERR_NO_CHOICE.
  return count == 1 ? selectRecord(records[0]) : SelectCertByDialog(records, count);
}

// The last step of every selecting operation: the choice, shown in g_signCert. A failure
// leaves no selection.
int finishSelection(ptq_acx_certinfo* records, int count) {
  int rc = pickOrChoose(records, count);
  // After a choice succeeds, g_signCert shows the chosen certificate; if that field refuses it,
  // the selection is released.
  if (rc >= 0) rc = server_setSignCert(g_selectedCert->certB64);
  if (rc < 0) server_releaseSelection();
  return rc;
}

int gatherAll(const char* algorithm, Candidates& candidates) {
  const int rc = ptq_acx_getAllSignCerts(algorithm, candidates.listSlot());
  // Zero found is logged too, and callers return that 0 unchanged, so finding nothing ends with 0
  // and no selection.
  if (rc <= 0) ptq_acx_logError("ptq_acx_getAllSignCerts failed %d (%d)", rc, rc);
  return rc;
}

// Empties the previous signature, certificate and DN, so a failed signing leaves no stale output.
void clearSignResults() {
  vcore_free(g_signData);
  g_signData = nullptr;
  g_signDataLen = 0;
  std::memset(g_signCert, 0, sizeof g_signCert);
  g_signCertLen = 0;
  std::memset(g_certDn, 0, sizeof g_certDn);
}

// Sign's own choice when no selecting request came before it.
int selectForSign(const char* algorithm) {
  // A selection left by an earlier selecting request is used as it is.
  if (g_selectedCert) return 0;
  Candidates candidates;
  const int rc = ptq_acx_getAllSignCerts(algorithm, candidates.listSlot());
  // Unlike the selecting operations, zero found is not an end here: the count goes on to
  // pickOrChoose.
  if (rc < 0) return rc;
  return pickOrChoose(candidates.records(), candidates.parseAll());
}

// Only RSA and SM2 are checked; a null or other algorithm name passes.
int checkAlgorithm(const char* algorithm) {
  if (!algorithm) return 0;
  if (strcasecmp(algorithm, "RSA") == 0 && ptq_acx_certinfo_isRsa(g_selectedCert) != 1)
    return PTQ_ACX_ERR_ALG_MISMATCH;
  if (strcasecmp(algorithm, "SM2") == 0 && vwcyt_cert_isSm2(g_selectedCert->certContext) != 1)
    return PTQ_ACX_ERR_ALG_MISMATCH;
  return 0;
}

// A record whose type is "CSP" signs without a PIN prompt; any other type asks.
bool needsPin(const ptq_acx_certinfo& record) { return strcasecmp(record.type, "CSP") != 0; }

// Asks for the token PIN until the token takes it; false when the user gave up. The PIN
// leaves the dialog as soon as the token entry holds it.
bool askPin(ptq_acx_certinfo& record) {
  CPwdDlg dialog;
  int remaining = -1;
  for (;;) {
    // Cancelling the dialog gives up; after a wrong PIN, the dialog reopens showing the retries
    // left.
    if (dialog.DoModal(GetActiveWindow()) != IDOK) return false;
    ptq_acx_certinfo_setPin(&record, dialog.m_szPin);
    dialog.wipePin();
    if (ptq_acx_certinfo_verifyPin(&record, &remaining) == 0) return true;
    dialog.m_nRetry = remaining;
  }
}

// The signature text (standard Base64) and the signer into the result fields.
int publishSignature(OwnedText signature) {
  // Ownership passes to g_signData only at the end, so an earlier failure frees the signature with
  // its OwnedText.
  int rc = server_setSignCert(g_selectedCert->certB64);
  if (rc < 0) return rc;
  Base64StdToUrl(signature.get());
  rc = server_setCertDn(g_selectedCert->subjectDn);
  if (rc < 0) return rc;
  g_signDataLen = static_cast<int>(std::strlen(signature.get()));
  g_signData = signature.release();
  return 0;
}

size_t signOutputSize(int mode, int length) {
  if (mode == 0) return kRawSignatureSize;
  if (mode == 2) return kSignedDataSize;
  // The output also holds the data in Base64. For example, length 1000 gives 1336 + 8192 = 9528
  // bytes.
  return (static_cast<size_t>(length) + 2) / 3 * 4 + kSignedDataSize;
}

int signSelected(const unsigned char* data, int length, int mode) {
  if (mode < 0 || mode > 2 || length < 0) return PTQ_ERR_BAD_ARG;
  const size_t size = signOutputSize(mode, length);
  // The size must fit the int passed to the signer; a length near INT_MAX gives about 2.86
  // billion.
  if (size > static_cast<size_t>(INT_MAX)) return VCORE_ERR_BUFFER_TOO_SMALL;
  OwnedText out(static_cast<char*>(vcore_malloc(size)));
  const int outSize = static_cast<int>(size);
  const int rc = mode == 0 ? ptq_acx_sign(g_selectedCert, data, length, out.get(), outSize)
                           : ptq_acx_p7sign(g_selectedCert, data, length, mode == 2, out.get(), outSize);
  if (rc < 0) {
    g_lastError = rc;
    ptq_acx_logError("ptq_acx_sign failed %d (%d)", rc, rc);
    return rc;
  }
  return publishSignature(std::move(out));
}

int signData(const unsigned char* data, const char* algorithm, int length, int mode) {
  int rc = selectForSign(algorithm);
  if (rc < 0) return rc;
  if ((rc = checkAlgorithm(algorithm)) < 0) return rc;
  // A cancelled PIN prompt ends with 0 and the empty results that Sign cleared, not an error code.
  if (needsPin(*g_selectedCert) && !askPin(*g_selectedCert)) return 0;
  return signSelected(data, length, mode);
}

// The found list of SignHash: the named CSP's certificates, or all when it has none.
int gatherForHash(const char* provider, Candidates& candidates) {
  if (provider && *provider) {
    const int rc = ptq_acx_getSignCertByType(nullptr, "CSP", provider, candidates.listSlot());
    if (rc > 0) return rc;
    if (rc != 0 && rc != PTQ_ACX_ERR_NO_CERTS) {
      VCORE_LOG("ptq_acx_getSignCertByType for %s failed %d", logText(provider).c_str(), rc);
      return rc;
    }
    // The empty list is freed before the slot is filled again.
    candidates.dropList();
  }
  const int rc = ptq_acx_getAllSignCerts(nullptr, candidates.listSlot());
  if (rc < 0) VCORE_LOG("ptq_acx_getAllSignCerts failed %d", rc);
  return rc;
}

int selectForHash(const char* hexSerial, Candidates& candidates) {
  if (!hexSerial || !*hexSerial) return pickOrChoose(candidates.records(), candidates.parseAll());
  // With a serial, the match is written into records[0] and selected directly, without the
  // chooser.
  const int at = ptq_acx_findCertBySn(candidates.list(), hexSerial, &candidates.records()[0]);
  if (at < 0) {
    ptq_acx_logError("ptq_acx_findCertBySn for %s failed %d", logText(hexSerial).c_str(), at);
    return at;
  }
  return selectRecord(candidates.records()[0]);
}

// The digest's bytes, counted by the decoder: a digest may hold zero bytes.
int decodeDigest(const char* text, int length, std::vector<unsigned char>& digest) {
  if (length <= 0) return PTQ_ERR_BASE64_DECODE;
  // Four Base64 characters decode to at most three bytes. For example, length 44 gives capacity 33
  // in a 34-byte buffer.
  const int capacity = length / 4 * 3;
  digest.assign(static_cast<size_t>(capacity) + 1, 0);
  const int n = vcore_base64_decode(text, length, digest.data(), capacity);
  if (n <= 0) return PTQ_ERR_BASE64_DECODE;
  digest.resize(static_cast<size_t>(n));
  return n;
}

int signDigest(const char* digestBase64, const char* hexSerial, int length, int hashAlg, const char* provider,
               int mode) {
  // Only modes 0 and 2 are accepted here.
  if (mode != 0 && mode != 2) return PTQ_ERR_BAD_ARG;
  Candidates candidates;
  int rc = gatherForHash(provider, candidates);
  if (rc < 0) return rc;
  if ((rc = selectForHash(hexSerial, candidates)) < 0) return rc;
  if (needsPin(*g_selectedCert) && !askPin(*g_selectedCert)) return 0;
  // The hash algorithm is checked against the certificate only after the PIN is accepted.
  if (ptq_acx_cert_isHashAlgMismatch(g_selectedCert->certContext, hashAlg) == 1) return PTQ_ERR_HASH_KEY_MISMATCH;
  std::vector<unsigned char> digest;
  const int digestLen = decodeDigest(digestBase64, length, digest);
  if (digestLen < 0) return digestLen;
  const size_t size = mode == 0 ? kRawSignatureSize : kSignedDataSize;
  OwnedText out(static_cast<char*>(vcore_malloc(size)));
  const int outSize = static_cast<int>(size);
  rc = mode == 0 ? ptq_acx_signHash(g_selectedCert, hashAlg, digest.data(), digestLen, out.get(), outSize)
                 : ptq_acx_p7signHash(g_selectedCert, hashAlg, digest.data(), digestLen, out.get(), outSize);
  if (rc < 0) {
    g_lastError = rc;
    ptq_acx_logError("ptq_acx_sign failed %d (%d)", PTQ_ACX_ERR_SIGN, rc);
    return rc;
  }
  return publishSignature(std::move(out));
}

}  // namespace

int server_setSignCert(const char* base64) {
  // The length is zeroed first, so a text that does not fit leaves a length of 0.
  g_signCertLen = 0;
  if (!base::setTextField(g_signCert, base64 ? base64 : "")) return PTQ_ERR_FIELD_TOO_LONG;
  // The certificate is converted to URL-safe Base64 in place, and the length is then taken from
  // the converted text.
  Base64StdToUrl(g_signCert);
  g_signCertLen = static_cast<int>(std::strlen(g_signCert));
  return 0;
}

int server_setCertDn(const char* dn) {
  std::memset(g_certDn, 0, sizeof g_certDn);
  const OwnedText encoded(Base64UrlEncode(dn));
  // When the encoding fails, the code returned is whatever g_lastError holds.
  if (!encoded) return g_lastError;
  return base::setTextField(g_certDn, encoded.get()) ? 0 : PTQ_ERR_FIELD_TOO_LONG;
}

int SelectCertByDialog(ptq_acx_certinfo* records, int count) {
  // The chooser starts with no selection, so cancelling it leaves none.
  server_releaseSelection();
  std::vector<std::u16string> rows;
  for (int i = 0; records && i < count; ++i) rows.push_back(chooserRow(i, records[i]));
  CCertifySelDlg chooser;
  chooser.m_pRows = &rows;
  chooser.m_nSelected = -1;
  const INT_PTR end = chooser.DoModal(GetActiveWindow());
  const int chosen = chooser.m_nSelected;
  // Cancelling, or an index outside the rows, gives PTQ_ERR_NO_CHOICE.
  if (end != IDOK || chosen < 0 || chosen >= static_cast<int>(rows.size())) return PTQ_ERR_NO_CHOICE;
  return selectRecord(records[chosen]);
}

int SelectCertFromAll(const char* algorithm) {
  server_releaseSelection();
  Candidates candidates;
  const int rc = gatherAll(algorithm, candidates);
  if (rc <= 0) return rc;
  return finishSelection(candidates.records(), candidates.parseAll());
}

int SelectCertByProvider(const char* name) {
  if (!name || !*name) return PTQ_ERR_BAD_ARG;
  server_releaseSelection();
  Candidates candidates;
  int rc = ptq_acx_getCSPSignCert(name, nullptr, candidates.listSlot());
  if (rc <= 0) return rc;
  // Zero, or a parse error such as -1003 for too many, is logged and returned.
  if ((rc = candidates.parseAll()) <= 0) {
    ptq_acx_logError("find cert from %s failed %d (%d)", logText(name).c_str(), rc, rc);
    return rc;
  }
  return finishSelection(candidates.records(), rc);
}

int SelectCertByDn(const char* value, const char* algorithm, const char* oidName) {
  if (!oidName || !*oidName || !value || !*value) return PTQ_ERR_BAD_ARG;
  server_releaseSelection();
  Candidates candidates;
  int rc = gatherAll(algorithm, candidates);
  if (rc <= 0) return rc;
  if (strcasecmp(oidName, "DN") == 0) {
    // "DN" matches the whole subject DN; any other oidName matches that RDN against the
    // comma-separated values. rc is the number of matching records placed in the array.
    rc = ptq_acx_findCertByDn(candidates.list(), value, candidates.records(), kCandidateCount);
  } else {
    // A copy is made because the values are split in place.
    std::vector<char> values(value, value + std::strlen(value) + 1);  // split in place
    rc = ptq_acx_findCertByRdn(candidates.list(), oidName, values.data(), candidates.records(), kCandidateCount,
                               ",", 0);
  }
  if (rc <= 0) {
    ptq_acx_logError("ptq_acx_findCertByDn for %s=%s failed %d (%d)", logText(oidName).c_str(),
                     logText(value).c_str(), rc, rc);
    return rc;
  }
  return finishSelection(candidates.records(), rc);
}

int SelectCertBySn(const char* hexSerial, const char* algorithm) {
  if (!hexSerial || !*hexSerial) return PTQ_ERR_BAD_ARG;
  server_releaseSelection();
  Candidates candidates;
  const int rc = gatherAll(algorithm, candidates);
  if (rc <= 0) return rc;
  const int at = ptq_acx_findCertBySn(candidates.list(), hexSerial, &candidates.records()[0]);
  if (at < 0) {
    ptq_acx_logError("ptq_acx_findCertBySn for %s failed %d (%d)", logText(hexSerial).c_str(), at, at);
    return at;
  }
  // The single match sits in records[0], so a count of 1 takes it without the chooser.
  return finishSelection(candidates.records(), 1);
}

int Sign(const unsigned char* data, const char* algorithm, int length, int mode) {
  ptq_acx_logInfo("------------Sign start-------------------\n");
  // Null data is refused before the earlier results are cleared.
  if (!data) return PTQ_ERR_BAD_ARG;
  clearSignResults();
  const int rc = signData(data, algorithm, length, mode);
  // The selection is released whatever the outcome, so the next Sign chooses again.
  server_releaseSelection();
  ptq_acx_logInfo("------------Sign end-------------------\n");
  return rc;
}

int SignHash(const char* digestBase64, const char* hexSerial, int length, int hashAlg, const char* provider,
             int mode) {
  ptq_acx_logInfo("------------SignHash start-------------------\n");
  if (!digestBase64) return PTQ_ERR_BAD_ARG;
  clearSignResults();
  // Releasing first means an earlier selecting request's choice is never used; the serial or the
  // chooser decides.
  server_releaseSelection();
  const int rc = signDigest(digestBase64, hexSerial, length, hashAlg, provider, mode);
  server_releaseSelection();
  ptq_acx_logInfo("------------SignHash end-------------------\n");
  return rc;
}
