// Certificate selection and signing.
#include "api/signing_session.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/base64_text.h"
#include "api/front_end_errors.h"
#include "base/log_text.h"
#include "base/owners.h"
#include "dialogs/cert_sel_dlg.h"
#include "dialogs/pwd_dlg.h"
#include "morv/vcore_array.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vutil_errors.h"
#include "morv/vwcyt_cert.h"
#include "platform/data_folder.h"
#include "platform/winuser.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx/ptq_acx_sign.h"

namespace api {

namespace {

constexpr int kCandidateCount = 128;
constexpr size_t kRawSignatureSize = 1024;
constexpr size_t kSignedDataSize = 8192;

// A copy of text from vcore_malloc, or null when it does not fit a field of fieldSize.
OwnedText copyFitting(const char* text, size_t fieldSize) {
  const size_t length = std::strlen(text);
  if (length >= fieldSize) return nullptr;
  OwnedText copy(static_cast<char*>(vcore_malloc(length + 1)));
  if (copy) std::memcpy(copy.get(), text, length + 1);
  return copy;
}

SignResult failed(int code) { return {code, nullptr, nullptr, nullptr}; }

// One operation's found list and candidate records, released when the operation ends. A
// chosen record has left the array by then (ptq_acx_certinfo_move), so it survives.
class Candidates {
 public:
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
  std::vector<ptq_acx_certinfo> records_;  // ~1 MB: on the heap, not the caller's stack
  vcore_array* list_ = nullptr;
};

std::string logText(const char* text) { return base::escapeForLog(text ? text : ""); }

// A file of the data folder that the platform refused (a key container of another account's,
// a FIFO where a key should be) fails a signature with a bare code; this line names the file
// and what mends it.
void logRefusedFile() {
  if (const auto problem = platform::lastFileProblem())
    ptq_acx_logError("signing met a file it cannot use: %s", platform::describeEscaped(*problem).c_str());
}

// "index:algorithm:name:issuer"; the DNs stand in when neither CN is there.
std::u16string chooserRow(int index, const ptq_acx_certinfo& record) {
  const bool noCn = record.subjectCn[0] == '\0' && record.issuerCn[0] == '\0';
  char row[512] = {};
  const int n = std::snprintf(row, sizeof row - 1, "%d:%s:%s:%s", index, record.algName,
                              noCn ? record.subjectDn : record.subjectCn, noCn ? record.issuerDn : record.issuerCn);
  std::u16string wide;
  WCHAR* converted = nullptr;
  if (n > 0 && vcore_utf8ToUnicode(row, 0, &converted) >= 0 && converted) wide = converted;
  vcore_free(converted);
  return wide;
}

int gatherAll(const char* algorithm, Candidates& candidates) {
  const int rc = ptq_acx_getAllSignCerts(algorithm, candidates.listSlot());
  if (rc <= 0) ptq_acx_logError("ptq_acx_getAllSignCerts failed %d (%d)", rc, rc);
  return rc;
}

// A failed step of the selection by serial number: "<step> failed" with its code once or
// twice, as the front end writes it.
void logSerialFailure(const Profile& profile, const std::string& step, int rc) {
  if (profile.serialFailureRepeatsCode)
    ptq_acx_logError("%s failed %d (%d)", step.c_str(), rc, rc);
  else
    ptq_acx_logError("%s failed %d", step.c_str(), rc);
}

bool needsPin(const ptq_acx_certinfo& record) { return ptq_acx_certinfo_needsPin(&record) == 1; }

size_t signOutputSize(SignMode mode, int length) {
  switch (mode) {
    case SignMode::Raw: return kRawSignatureSize;
    case SignMode::Detached: return kSignedDataSize;
    case SignMode::Attached: return (static_cast<size_t>(length) + 2) / 3 * 4 + kSignedDataSize;
  }
  return kRawSignatureSize;
}

bool isKnownMode(SignMode mode) {
  const int m = static_cast<int>(mode);
  return m >= 0 && m <= 2;
}

// The found list of SignHash: the named CSP's certificates, or all when it has none.
int gatherForHash(const char* provider, const char* algorithm, Candidates& candidates) {
  if (provider && *provider) {
    const int rc = ptq_acx_getSignCertByType(algorithm, "CSP", provider, candidates.listSlot());
    if (rc > 0) return rc;
    if (rc != 0 && rc != PTQ_ACX_ERR_NO_CERTS) {
      VCORE_LOG("ptq_acx_getSignCertByType for %s failed %d", provider, rc);
      return rc;
    }
    candidates.dropList();
  }
  const int rc = ptq_acx_getAllSignCerts(algorithm, candidates.listSlot());
  if (rc < 0) VCORE_LOG("ptq_acx_getAllSignCerts failed %d", rc);
  return rc;
}

// The bytes of a standard Base64 text, counted by the decoder: a digest may hold zero bytes.
int decodeBase64(const char* text, int length, std::vector<unsigned char>& out) {
  if (length <= 0) return PTQ_ERR_BASE64_DECODE;
  const int capacity = length / 4 * 3;
  out.assign(static_cast<size_t>(capacity) + 1, 0);
  const int n = vcore_base64_decode(text, length, out.data(), capacity);
  if (n <= 0) return PTQ_ERR_BASE64_DECODE;
  out.resize(static_cast<size_t>(n));
  return n;
}

// Sign's data given as standard Base64 text: the decoded bytes and their count, or -1011.
int decodeSignData(const SignInput& in, std::vector<unsigned char>& out) {
  const int capacity = in.length > 0 ? in.length / 4 * 3 : 0;
  out.assign(static_cast<size_t>(capacity) + 1, 0);
  const int n = vcore_base64_decode(reinterpret_cast<const char*>(in.data), in.length, out.data(), capacity);
  if (n < 0) {
    ptq_acx_logError("vcore_base64_decode failed %d ", n);
    return PTQ_ERR_BASE64_DECODE;
  }
  out.resize(static_cast<size_t>(n));
  return n;
}

}  // namespace

void Session::releaseSelection() {
  ptq_acx_certinfo_free(selected_);
  selected_ = nullptr;
}

int Session::selectRecord(ptq_acx_certinfo& record) {
  selected_ = ptq_acx_certinfo_move(&record);
  return 0;
}

// One candidate is taken as it is; any other count (none, several, or a count error)
// goes to the chooser.
int Session::pickOrChoose(ptq_acx_certinfo* records, int count) {
  return count == 1 ? selectRecord(records[0]) : selectByDialog(records, count);
}

// The last step of every selecting operation: the choice, with its certificate's text where
// the profile shows it. A failure leaves no selection.
SelectResult Session::finishSelection(ptq_acx_certinfo* records, int count) {
  SelectResult result{pickOrChoose(records, count), nullptr};
  if (result.code >= 0 && profile_.selectionShowsCert)
    result.certificate = certificateText(selected_->certB64, result.code);
  if (result.code < 0) releaseSelection();
  return result;
}

// Sign's own choice when no selecting request came before it.
int Session::selectForSign(const char* algorithm) {
  if (selected_) return 0;
  Candidates candidates;
  const int rc = ptq_acx_getAllSignCerts(algorithm, candidates.listSlot());
  if (rc < 0) return rc;
  return pickOrChoose(candidates.records(), candidates.parseAll());
}

int Session::checkAlgorithm(const char* algorithm) const {
  if (!algorithm) return 0;
  if (strcasecmp(algorithm, "RSA") == 0 && ptq_acx_certinfo_isRsa(selected_) != 1)
    return PTQ_ACX_ERR_ALG_MISMATCH;
  if (strcasecmp(algorithm, "SM2") == 0 && vwcyt_cert_isSm2(selected_->certContext) != 1)
    return PTQ_ACX_ERR_ALG_MISMATCH;
  return 0;
}

// Asks for the token PIN until the token takes it. Nothing when the token holds it; else
// the result the signature ends with: 0 when the user cancelled the dialog while it asked
// for a PIN, the token's refusal (logged) when the dialog closed on its locked text, so a
// page can tell a locked device from a signature the user chose not to make. The PIN
// leaves the dialog as soon as the token entry holds it.
std::optional<int> Session::askPin(ptq_acx_certinfo& record) {
  CPwdDlg dialog;
  dialog.m_nTemplate = profile_.pinTemplate;
  int remaining = -1;
  for (;;) {
    if (dialog.DoModal(GetActiveWindow()) != IDOK) {
      if (dialog.m_nRetry != 0) return 0;
      logSignFailure(VUTIL_ERR_SKF_PIN_LOCKED);
      return VUTIL_ERR_SKF_PIN_LOCKED;
    }
    ptq_acx_certinfo_setPin(&record, dialog.m_szPin);
    dialog.wipePin();
    if (ptq_acx_certinfo_verifyPin(&record, &remaining) == 0) return std::nullopt;
    dialog.m_nRetry = remaining;
  }
}

// Nothing when signing goes on with the selection; else the result it ends with.
std::optional<int> Session::unlockSelected() {
  if (!needsPin(*selected_)) return std::nullopt;
  return askPin(*selected_);
}

// The signature text (standard Base64) with the signer's certificate and DN.
SignResult Session::publishSignature(OwnedText signature) {
  SignResult result;
  result.certificate = certificateText(selected_->certB64, result.code);
  if (result.code < 0) return failed(result.code);
  if (profile_.outputsSubjectDn && !(result.dn = dnText(selected_->subjectDn, result.code)))
    return failed(result.code);
  toAlphabet(signature.get(), profile_.alphabet);
  result.signature = std::move(signature);
  return result;
}

void Session::logSignFailure(int rc) {
  lastError_ = rc;
  ptq_acx_logError("ptq_acx_sign failed %d (%d)", profile_.signFailureLogsSignCode ? int{PTQ_ACX_ERR_SIGN} : rc, rc);
}

SignResult Session::signSelected(const unsigned char* data, int length, SignMode mode) {
  if (!isKnownMode(mode) || length < 0) return failed(PTQ_ERR_BAD_ARG);
  const size_t size = signOutputSize(mode, length);
  if (size > static_cast<size_t>(INT_MAX)) return failed(VCORE_ERR_BUFFER_TOO_SMALL);
  OwnedText out(static_cast<char*>(vcore_malloc(size)));
  const int outSize = static_cast<int>(size);
  platform::forgetFileProblem();
  const int rc = mode == SignMode::Raw
                     ? ptq_acx_sign(selected_, data, length, out.get(), outSize)
                     : ptq_acx_p7sign(selected_, data, length, mode == SignMode::Detached, out.get(), outSize);
  if (rc < 0) {
    logSignFailure(rc);
    logRefusedFile();
    return failed(rc);
  }
  return publishSignature(std::move(out));
}

SignResult Session::signData(const SignInput& in) {
  const unsigned char* data = in.data;
  int length = in.length;
  std::vector<unsigned char> decoded;
  if (in.base64 && profile_.decodesBase64Data) {
    if ((length = decodeSignData(in, decoded)) < 0) return failed(length);
    data = decoded.data();
  }
  int rc = selectForSign(in.algorithm);
  if (rc < 0) return failed(rc);
  if ((rc = checkAlgorithm(in.algorithm)) < 0) return failed(rc);
  if (const auto stop = unlockSelected()) return failed(*stop);
  return signSelected(data, length, in.mode);
}

int Session::selectForHash(const SignHashInput& in) {
  if (profile_.hashSignKeepsSelection && selected_) return 0;
  Candidates candidates;
  int rc = gatherForHash(in.provider, in.algorithm, candidates);
  if (rc < 0) return rc;
  if (!in.hexSerial || !*in.hexSerial) return pickOrChoose(candidates.records(), candidates.parseAll());
  rc = ptq_acx_findCertBySn(candidates.list(), in.hexSerial, &candidates.records()[0]);
  if (rc < 0) {
    ptq_acx_logError("ptq_acx_findCertBySn for %s failed %d", logText(in.hexSerial).c_str(), rc);
    return rc;
  }
  return selectRecord(candidates.records()[0]);
}

SignResult Session::signDigest(const SignHashInput& in) {
  if (in.mode != SignMode::Raw && in.mode != SignMode::Detached) return failed(PTQ_ERR_BAD_ARG);
  int rc = selectForHash(in);
  if (rc < 0) return failed(rc);
  if (const auto stop = unlockSelected()) return failed(*stop);
  if (ptq_acx_cert_isHashAlgMismatch(selected_->certContext, in.hashAlg) == 1)
    return failed(PTQ_ERR_HASH_KEY_MISMATCH);
  std::vector<unsigned char> digest;
  const int digestLen = decodeBase64(in.digestBase64, in.length, digest);
  if (digestLen < 0) return failed(digestLen);
  const size_t size = in.mode == SignMode::Raw ? kRawSignatureSize : kSignedDataSize;
  OwnedText out(static_cast<char*>(vcore_malloc(size)));
  const int outSize = static_cast<int>(size);
  platform::forgetFileProblem();
  rc = in.mode == SignMode::Raw
           ? ptq_acx_signHash(selected_, in.hashAlg, digest.data(), digestLen, out.get(), outSize)
           : ptq_acx_p7signHash(selected_, in.hashAlg, digest.data(), digestLen, out.get(), outSize);
  if (rc < 0) {
    lastError_ = rc;
    ptq_acx_logError("ptq_acx_sign failed %d (%d)", PTQ_ACX_ERR_SIGN, rc);
    logRefusedFile();
    return failed(rc);
  }
  return publishSignature(std::move(out));
}

OwnedText Session::certificateText(const char* base64, int& code) const {
  OwnedText text = copyFitting(base64 ? base64 : "", kCertTextSize);
  if (!text) {
    code = PTQ_ERR_FIELD_TOO_LONG;
    return nullptr;
  }
  toAlphabet(text.get(), profile_.alphabet);
  return text;
}

OwnedText Session::dnText(const char* dn, int& code) {
  const OwnedText encoded(encodeText(dn, profile_.alphabet, lastError_));
  if (!encoded) {
    code = lastError_;
    return nullptr;
  }
  OwnedText text = copyFitting(encoded.get(), kDnTextSize);
  if (!text) code = PTQ_ERR_FIELD_TOO_LONG;
  return text;
}

int Session::selectByDialog(ptq_acx_certinfo* records, int count) {
  releaseSelection();
  std::vector<std::u16string> rows;
  for (int i = 0; records && i < count; ++i) rows.push_back(chooserRow(i, records[i]));
  CCertifySelDlg chooser;
  chooser.m_pRows = &rows;
  chooser.m_nTemplate = profile_.chooserTemplate;
  chooser.m_nSelected = -1;
  const INT_PTR end = chooser.DoModal(GetActiveWindow());
  const int chosen = chooser.m_nSelected;
  if (end != IDOK || chosen < 0 || chosen >= static_cast<int>(rows.size())) return PTQ_ERR_NO_CHOICE;
  return selectRecord(records[chosen]);
}

SelectResult Session::selectFromAll(const char* algorithm) {
  releaseSelection();
  Candidates candidates;
  const int rc = gatherAll(algorithm, candidates);
  if (rc <= 0) return {rc, nullptr};
  return finishSelection(candidates.records(), candidates.parseAll());
}

SelectResult Session::selectByProvider(const char* name, const char* algorithm) {
  if (!name || !*name) return {PTQ_ERR_BAD_ARG, nullptr};
  releaseSelection();
  Candidates candidates;
  int rc = ptq_acx_getCSPSignCert(name, algorithm, candidates.listSlot());
  if (rc <= 0) {
    if (profile_.logsProviderGatherFailure)
      ptq_acx_logError("SelectCertByProvider ptq_acx_getCSPSignCert failed %d (%d)", rc, rc);
    return {rc, nullptr};
  }
  if ((rc = candidates.parseAll()) <= 0) {
    ptq_acx_logError("find cert from %s failed %d (%d)", logText(name).c_str(), rc, rc);
    return {rc, nullptr};
  }
  return finishSelection(candidates.records(), rc);
}

SelectResult Session::selectByDn(const char* value, const char* algorithm, const char* oidName) {
  switch (profile_.dnLookup) {
    case DnLookup::DnOrAttribute: return selectByAttribute(value, algorithm, oidName);
    case DnLookup::SubjectContains: break;
  }
  if (!oidName || !*oidName || !value || !*value) return {PTQ_ERR_BAD_ARG, nullptr};
  releaseSelection();
  Candidates candidates;
  int rc = gatherAll(algorithm, candidates);
  if (rc <= 0) return {rc, nullptr};
  rc = ptq_acx_findCertInDn(candidates.list(), value, candidates.records(), kCandidateCount);
  if (rc <= 0) {
    ptq_acx_logError("ptq_acx_findCertInDn for %s=%s failed %d (%d)", logText(oidName).c_str(),
                     logText(value).c_str(), rc, rc);
    return {rc, nullptr};
  }
  return finishSelection(candidates.records(), rc);
}

SelectResult Session::selectByAttribute(const char* value, const char* algorithm, const char* oidName) {
  if (!oidName || !*oidName || !value || !*value) return {PTQ_ERR_BAD_ARG, nullptr};
  releaseSelection();
  Candidates candidates;
  int rc = gatherAll(algorithm, candidates);
  if (rc <= 0) return {rc, nullptr};
  if (strcasecmp(oidName, "DN") == 0) {
    rc = ptq_acx_findCertByDn(candidates.list(), value, candidates.records(), kCandidateCount);
  } else {
    std::vector<char> values(value, value + std::strlen(value) + 1);  // split in place
    rc = ptq_acx_findCertByRdn(candidates.list(), oidName, values.data(), candidates.records(), kCandidateCount,
                               ",", 0);
  }
  if (rc <= 0) {
    ptq_acx_logError("ptq_acx_findCertByDn for %s=%s failed %d (%d)", logText(oidName).c_str(),
                     logText(value).c_str(), rc, rc);
    return {rc, nullptr};
  }
  return finishSelection(candidates.records(), rc);
}

SelectResult Session::selectBySn(const char* hexSerial, const char* algorithm) {
  if (!hexSerial || !*hexSerial) return {PTQ_ERR_BAD_ARG, nullptr};
  releaseSelection();
  Candidates candidates;
  const int rc = ptq_acx_getAllSignCerts(algorithm, candidates.listSlot());
  if (rc <= 0) {
    logSerialFailure(profile_, "ptq_acx_getAllSignCerts", rc);
    return {rc, nullptr};
  }
  const int at = ptq_acx_findCertBySn(candidates.list(), hexSerial, &candidates.records()[0]);
  if (at < 0) {
    logSerialFailure(profile_, "ptq_acx_findCertBySn for " + logText(hexSerial), at);
    return {at, nullptr};
  }
  return finishSelection(candidates.records(), 1);
}

SignResult Session::sign(const SignInput& in) {
  if (profile_.logsSignBoundaries) ptq_acx_logInfo("------------Sign start-------------------\n");
  if (!in.data) return failed(PTQ_ERR_BAD_ARG);
  SignResult result = signData(in);
  releaseSelection();
  if (profile_.logsSignBoundaries) ptq_acx_logInfo("------------Sign end-------------------\n");
  return result;
}

SignResult Session::signHash(const SignHashInput& in) {
  if (profile_.logsSignBoundaries) ptq_acx_logInfo("------------SignHash start-------------------\n");
  if (!in.digestBase64) return failed(PTQ_ERR_BAD_ARG);
  if (!profile_.hashSignKeepsSelection) releaseSelection();
  SignResult result = signDigest(in);
  releaseSelection();
  if (profile_.logsSignBoundaries) ptq_acx_logInfo("------------SignHash end-------------------\n");
  return result;
}

}  // namespace api
