// Verification, certificate and PKCS#7 fields, log, provider list and server information.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "base/owners.h"
#include "api/log_place.h"
#include "handler_args.h"
#include "handlers.h"
#include "install_data.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_def.h"
#include "morv/vopl_pkcs12.h"
#include "morv/vopl_x509.h"
#include "morv/vwcyt_csp.h"
#include "platform/commdlg.h"
#include "platform/data_folder.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx/ptq_acx_verify.h"
#include "server_errors.h"
#include "server_form.h"
#include "server_results.h"

namespace {

using handler::setResult;

using handler::DecodedText;
using handler::OwnedText;

// A certData or p7Data value as the standard Base64 text the core decodes itself.
std::string standardBase64(const char* value) {
  // Works on a copy, so the request's value stays in its URL-safe form.
  std::string text(value);
  Base64UrlToStd(text.data());
  return text;
}

template <size_t N>
int fillField(char (&field)[N], std::string_view text) {
  // base::setTextField refuses text that does not fit; that refusal becomes PTQ_ERR_FIELD_TOO_LONG
  // in the last error.
  return base::setTextField(field, text) ? 0 : setResult(PTQ_ERR_FIELD_TOO_LONG);
}

// The URL-safe Base64 of text into a fixed result field (zeroed first).
template <size_t N>
int encodeIntoField(char (&field)[N], const char* text) {
  // The whole field is zeroed first, so a failed encoding leaves no text from an earlier request.
  std::memset(field, 0, N);
  const OwnedText encoded(Base64UrlEncode(text));
  // The encoder's failure code is already in the last error.
  if (!encoded) return g_lastError;
  return fillField(field, encoded.get());
}

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }
int length(const std::string& text) { return static_cast<int>(text.size()); }

}  // namespace

int Vyr_Verify(vcore_map* fields) {
  handler::logStart("Vyr_Verify");
  const char* cert = handler::requiredKey(fields, "certData");
  // Each later field is looked up only if the one before was found. The first missing field
  // therefore sets PTQ_ERR_BAD_ARG, and the chain ends with sig null.
  const char* ori = cert ? handler::requiredKey(fields, "oriData") : nullptr;
  const char* sig = ori ? handler::requiredKey(fields, "signData") : nullptr;
  if (!sig) return g_lastError;
  DecodedText data;
  if (handler::decodeText(ori, data) != 0) return g_lastError;
  const std::string certText = standardBase64(cert);
  const std::string sigText = standardBase64(sig);
  // Room for the decoded signature: every 4 Base64 characters give at most 3 bytes, plus one
  // spare. For example, 96 characters give 73 bytes.
  std::vector<unsigned char> signature(sigText.size() / 4 * 3 + 1);
  const int sigLen = vcore_base64_decode(sigText.c_str(), length(sigText), signature.data(),
                                         static_cast<int>(signature.size()));
  // A negative length is the decoder's error and becomes the result as it stands.
  if (sigLen < 0) return setResult(sigLen);
  // The certificate goes in as standard Base64 text, while the signature goes in as raw bytes.
  const int rc = dwq_vs_Verify(bytes(data.text()), static_cast<int>(data.length), bytes(certText.c_str()),
                               length(certText), signature.data(), sigLen);
  if (rc != 0) {
    ptq_acx_logError("dwq_vs_Verify failed %d ", rc);
    return setResult(rc);
  }
  handler::logEnd("Vyr_Verify");
  return setResult(0);
}

int Vyr_P7_Verify(vcore_map* fields) {
  handler::logStart("Vyr_P7_Verify");
  const char* detached = handler::requiredKey(fields, "isDetached");
  const char* ori = detached ? handler::requiredKey(fields, "oriData") : nullptr;
  const char* p7 = ori ? handler::requiredKey(fields, "p7Data") : nullptr;
  if (!p7) return g_lastError;
  DecodedText data;
  if (handler::decodeText(ori, data) != 0) return g_lastError;
  const std::string p7Text = standardBase64(p7);
  // Only the exact text "1" selects detached verification; any other value verifies the content
  // held inside the SignedData.
  const bool isDetached = std::strcmp(detached, "1") == 0;
  const auto verify = isDetached ? dwq_vs_pkcs7DetachVerify : dwq_vs_pkcs7Verify;
  const int rc = verify(bytes(data.text()), static_cast<int>(data.length), bytes(p7Text.c_str()), length(p7Text));
  if (rc != 0) {
    // The log line names the same core call that ran.
    ptq_acx_logError(isDetached ? "dwq_vs_pkcs7DetachVerify failed %d " : "dwq_vs_pkcs7Verify failed %d ", rc);
    return setResult(rc);
  }
  handler::logEnd("Vyr_P7_Verify");
  return setResult(0);
}

int Vyr_GetCertSubject(vcore_map* fields) {
  handler::logStart("Vyr_GetCertSubject");
  const char* cert = handler::requiredKey(fields, "certData");
  if (!cert) return g_lastError;
  // The core writes the DN as text into this zeroed 1024-byte buffer.
  char dn[1024] = {};
  if (const int rc = ptq_acx_cert_getSubjectDn(standardBase64(cert).c_str(), dn, sizeof dn); rc < 0) {
    ptq_acx_logError("Vyr_GetCertSubject ptq_acx_cert_getSubjectDn failed %d (%d)", rc, rc);
    return setResult(rc);
  }
  // The DN is stored as URL-safe Base64 in g_certDn.
  if (encodeIntoField(g_certDn, dn) != 0) return g_lastError;
  handler::logEnd("Vyr_GetCertSubject");
  return setResult(0);
}

int Vyr_GetSerialNumber(vcore_map* fields) {
  handler::logStart("Vyr_GetSerialNumber");
  const char* cert = handler::requiredKey(fields, "certData");
  if (!cert) return g_lastError;
  char serial[256] = {};
  if (const int rc = ptq_acx_cert_getHexSn(standardBase64(cert).c_str(), serial, sizeof serial); rc < 0) {
    ptq_acx_logError("Vyr_GetSerialNumber ptq_acx_cert_getHexSn failed %d (%d)", rc, rc);
    return setResult(rc);
  }
  // The hex serial is stored as URL-safe Base64 in g_certSn.
  if (encodeIntoField(g_certSn, serial) != 0) return g_lastError;
  handler::logEnd("Vyr_GetSerialNumber");
  return setResult(0);
}

int Vyr_GetCertSubjectInfo(vcore_map* fields) {
  handler::logStart("Vyr_GetCertSubjectInfo");
  const char* cert = handler::requiredKey(fields, "certData");
  const char* rdnName = cert ? handler::requiredKey(fields, "rdnName") : nullptr;
  if (!rdnName) return g_lastError;
  // Cleared before the lookup, so a failure leaves the field empty rather than holding an earlier
  // certificate's value.
  std::memset(g_certRdn, 0, sizeof g_certRdn);
  char value[256] = {};
  if (const int rc = ptq_acx_cert_getSubjectRdn(standardBase64(cert).c_str(), rdnName, value, sizeof value); rc < 0) {
    ptq_acx_logError("Vyr_GetCertSubjectInfo ptq_acx_cert_getSubjectRdn failed %d (%d)", rc, rc);
    return setResult(rc);
  }
  if (encodeIntoField(g_certRdn, value) != 0) return g_lastError;
  handler::logEnd("Vyr_GetCertSubjectInfo");
  return setResult(0);
}

int Vyr_P7_GetCert(vcore_map* fields) {
  handler::logStart("Vyr_P7_GetCert");
  const char* p7 = handler::requiredKey(fields, "p7Data");
  if (!p7) return g_lastError;
  // Cleared first, so any failure below leaves no earlier certificate in the field.
  std::memset(g_certData, 0, sizeof g_certData);
  const std::string p7Text = standardBase64(p7);
  // The signer certificate is part of the SignedData, so its Base64 never outgrows that of
  // the SignedData's own bytes; taken whole here, a certificate too long for the field is
  // refused rather than cut.
  std::vector<char> cert(p7Text.size() / 3 * 4 + 8);
  // One byte less than the buffer is passed, so the last zero byte stays and fillField always sees
  // terminated text.
  if (const int rc = ptq_acx_p7_getCertData(p7Text.c_str(), cert.data(), static_cast<int>(cert.size()) - 1); rc < 0) {
    ptq_acx_logError("Vyr_P7_GetCert ptq_acx_p7_getCertData failed %d (%d)", rc, rc);
    return setResult(rc);
  }
  if (fillField(g_certData, cert.data()) != 0) return g_lastError;
  // The core gives standard Base64; the result field carries the URL-safe alphabet, converted in
  // place.
  Base64StdToUrl(g_certData);
  handler::logEnd("Vyr_P7_GetCert");
  return setResult(0);
}

namespace {

// The content of a SignedData as URL-safe Base64 into *out (replaced). 0 also for no
// content (*out then stays null); negative codes as the core gives them.
int takeContent(const char* method, const char* p7, char*& out, bool quietWhenEmpty) {
  const std::string p7Text = standardBase64(p7);
  const int len = ptq_acx_p7_getOriDataLen(p7Text.c_str());
  // With quietWhenEmpty, empty content is a success and out is not touched.
  if (len == 0 && quietWhenEmpty) return setResult(0);
  if (len <= 0) {
    ptq_acx_logError("%s ptq_acx_p7_getOriDataLen failed %d (%d)", method, len, len);
    return setResult(len);
  }
  // The previous result is freed before reading, so a failure below leaves out null.
  vcore_free(out);
  out = nullptr;
  // Two zero bytes more than the content and one more passed to the core. The buffer therefore
  // ends in a zero, which Base64UrlEncode reads as the text's end.
  std::vector<unsigned char> content(static_cast<size_t>(len) + 2, 0);
  if (const int rc = ptq_acx_p7_getOriData(p7Text.c_str(), content.data(), len + 1); rc < 0) {
    ptq_acx_logError("%s ptq_acx_p7_getOriData failed %d (%d)", method, rc, rc);
    return setResult(rc);
  }
  out = Base64UrlEncode(reinterpret_cast<const char*>(content.data()));
  return out ? setResult(0) : g_lastError;
}

int contentHandler(vcore_map* fields, const char* method, char*& out, bool quietWhenEmpty) {
  handler::logStart(method);
  const char* p7 = handler::requiredKey(fields, "p7Data");
  if (!p7) return g_lastError;
  if (takeContent(method, p7, out, quietWhenEmpty) < 0) return g_lastError;
  handler::logEnd(method);
  // After success, takeContent has already set the last error to 0.
  return g_lastError;
}

}  // namespace

// Reports empty content as a failure in the log.
int Vyr_P7_GetOriData(vcore_map* fields) { return contentHandler(fields, "Vyr_P7_GetOriData", g_p7OriData, false); }

int Vyr_P7_GetB64OriData(vcore_map* fields) {
  // Treats empty content as a quiet success.
  return contentHandler(fields, "Vyr_P7_GetB64OriData", g_p7B64OriData, true);
}

// A page names only a file inside the log folder: one plain name, nothing that climbs out.
int Vyr_SetLog(vcore_map* fields) {
  // Cleared so that a success path's result is not mixed up with an earlier request's error.
  g_lastError = 0;
  const char* value = handler::requiredKey(fields, "filePath");
  const char* fileSize = value ? handler::requiredKey(fields, "fileSize") : nullptr;
  if (!fileSize) return g_lastError;
  DecodedText name;
  if (handler::decodeText(value, name) != 0) return g_lastError;
  // A name that is not a bare file name is refused with the same code as a log that cannot be
  // created.
  if (!api::isBareFileName(name.text())) return setResult(PTQ_ACX_ERR_LOG_CREATE);
  char* acp = nullptr;
  if (vcore_utf8ToAcp(name.text(), 0, &acp) < 0 || !acp) {
    vcore_free(acp);
    return setResult(PTQ_ERR_PATH_CONVERT);
  }
  const OwnedText acpName(acp);
  const auto path = api::confinedLogPath(acpName.get());
  if (!path) return setResult(PTQ_ACX_ERR_LOG_CREATE);
  // A size that is not a number reads as 0 before logSizeInKiB sees it. The result is setLog's own
  // code.
  return setResult(ptq_acx_setLog(path->c_str(), api::logSizeInKiB(std::strtoll(fileSize, nullptr, 10))));
}

int Vyr_ListCSP(vcore_map*) {
  handler::logStart("Vyr_ListCSP");
  // Freed first, so any failure below leaves the list null.
  vcore_free(g_cspList);
  g_cspList = nullptr;
  char list[4096] = {};
  base::TextField text(list);
  vcore_strarray* names = nullptr;
  const int count = vwcyt_csp_enumProviders(&names);
  // The owner frees the names array on every return below.
  const base::COwned<vcore_strarray, vcore_strarray_free> owner(names);
  for (int i = 0; i < count; ++i) {
    if (const char* name = vcore_array_get(names, i)) {
      // Each name is followed by "$". For example, providers A and B give "A$B$".
      text.text(name);
      text.text("$");
    }
  }
  // A list longer than the 4096-byte buffer is refused, not cut.
  if (!text.finish()) return setResult(PTQ_ERR_FIELD_TOO_LONG);
  g_cspList = Base64UrlEncode(list);
  if (!g_cspList) return g_lastError;
  handler::logEnd("Vyr_ListCSP");
  return setResult(0);
}

namespace {

using StorePtr = base::COwned<vopl_store, &vopl_store_free>;
using P12Ptr = base::COwned<PKCS12, &PKCS12_free>;

StorePtr openServerCredential() {
  vopl_def_init();
  const InstallData data = readInstallData();
  // Without stored credential bytes there is nothing to open.
  if (data.credential.empty()) return nullptr;
  const P12Ptr p12(vopl_p12_loadCredential(data.credential.c_str(), 0));
  if (!p12) return nullptr;
  StorePtr store(vopl_store_newFromP12(p12.get(), reinterpret_cast<const char*>(data.password.data())));
  // A store without a certificate counts as no credential.
  return store && store->pCert ? std::move(store) : nullptr;
}

}  // namespace

int Vyr_GetServerValidDate(vcore_map*) {
  g_lastError = 0;
  const StorePtr store = openServerCredential();
  if (!store) return setResult(PTQ_ERR_SERVER_CRED);
  struct tm notBefore {};
  struct tm notAfter {};
  if (vopl_x509cert_getValidity(&notBefore, store->pCert, &notAfter) < 0) return setResult(PTQ_ACX_ERR_CERT_DATA);
  FormatTmText(&notBefore, g_validFrom);
  FormatTmText(&notAfter, g_validTo);
  // The last error is still 0 from the start of this method.
  return 0;
}

int Vyr_GetFilePath(vcore_map*) {
  handler::logStart("Vyr_GetFilePath");
  // Filter pairs of display text and pattern, ending in an extra zero unit.
  static constexpr WCHAR kFilters[] = u"All(*.*)\0*.*\0Text(*.txt)\0*.TXT\0";
  WCHAR chosen[520] = {};
  OPENFILENAMEW request{};
  request.lStructSize = sizeof request;
  request.lpstrFilter = kFilters;
  request.nFilterIndex = 1;
  request.lpstrFile = chosen;
  // The size is counted in WCHARs, not bytes.
  request.nMaxFile = std::size(chosen);
  request.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  // Both a cancel and a failure of the dialog end as PTQ_ERR_FILE_DIALOG.
  if (!GetOpenFileNameW(&request)) return setResult(PTQ_ERR_FILE_DIALOG);
  char* utf8 = nullptr;
  if (vcore_unicodeToUtf8(chosen, 0, &utf8) < 0 || !utf8) {
    vcore_free(utf8);
    return setResult(PTQ_ERR_PATH_CONVERT);
  }
  const OwnedText path(utf8);
  // Backslashes are turned into forward slashes, so "C:\a\b.txt" becomes "C:/a/b.txt".
  for (char* c = path.get(); *c; ++c)
    if (*c == '\\') *c = '/';
  if (fillField(g_filePath, path.get()) != 0) return g_lastError;
  handler::logEnd("Vyr_GetFilePath");
  return setResult(0);
}
