// Selection and signing methods: each checks and decodes its keys, then hands the work to
// the selection and signing glue, which fills the result fields.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "handler_args.h"
#include "handlers.h"
#include "morv/vcore_file.h"
#include "morv/vcore_mem.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "selection.h"
#include "server_errors.h"
#include "server_results.h"

namespace {

using handler::setResult;

using handler::DecodedText;
using handler::forLog;
using handler::OwnedText;

constexpr int kRaw = 0;
constexpr int kAttached = 1;
constexpr int kDetached = 2;

bool isAll(const char* filter) { return strcasecmp(filter, "ALL") == 0; }
// The selecting operations take "ALL" as an empty filter, the sign operations as none.
const char* selectionFilter(const char* filter) { return isAll(filter) ? "" : filter; }
const char* signFilter(const char* filter) { return isAll(filter) ? nullptr : filter; }

// atoi's reading of a flag: digits after optional blanks and sign, else 0.
long numberOf(const char* text) { return std::strtol(text, nullptr, 10); }

// An empty value stands for an empty text without going through the decoder.
int decodeMaybeEmpty(const char* value, DecodedText& out) {
  if (*value != '\0') return handler::decodeText(value, out);
  out.bytes.reset(static_cast<char*>(vcore_malloc(1)));
  out.length = 0;
  return 0;
}

const unsigned char* bytesOf(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

int hashIdOrCurrent(const char* name) {
  const int id = name ? ptq_acx_hashAlg_name2kid(name) : -1;
  return id > 0 ? id : ptq_acx_getSignHashAlg();
}

// Sign over a decoded request value. failing names the failed step in the method's failure
// line "<failing> failed %d (%d)".
int signText(const DecodedText& data, const char* filter, int mode, const char* failing) {
  const int rc = Sign(bytesOf(data.text()), filter, static_cast<int>(data.length), mode);
  if (rc < 0) ptq_acx_logError("%s failed %d (%d)", failing, rc, rc);
  return setResult(rc);
}

// The whole file, signed.
int signFile(const vcore_map* fields, int mode, const char* failing) {
  OwnedText path;
  if (const int rc = handler::decodePath(handler::requiredKey(fields, "filePath"), path); rc != 0) return rc;
  unsigned char* loaded = nullptr;
  const int size = vcore_file_load(path.get(), &loaded);
  const vcore::VcorePtr<unsigned char> bytes(loaded);
  if (size <= 0) {
    ptq_acx_logError("read file %s failed %d (%d)", forLog(path.get()).c_str(), size, PTQ_ACX_ERR_HASH_FILE);
    return setResult(PTQ_ACX_ERR_HASH_FILE);
  }
  const int rc = Sign(bytes.get(), nullptr, size, mode);
  if (rc < 0) ptq_acx_logError("%s failed %d (%d)", failing, rc, rc);
  return setResult(rc);
}

// The file's raw digest, signed. withAlgType: the key algType names the hash for this call.
int signFileHash(const vcore_map* fields, bool withAlgType, int mode, const char* failing) {
  OwnedText path;
  if (const int rc = handler::decodePath(handler::requiredKey(fields, "filePath"), path); rc != 0) return rc;
  const int hashId = hashIdOrCurrent(withAlgType ? handler::optionalKey(fields, "algType") : nullptr);
  unsigned char digest[1024] = {};
  const int length = ptq_acx_hash_file(hashId, path.get(), 0, digest, sizeof digest);
  if (length <= 0) {
    ptq_acx_logError("hash file %s failed %d (%d)", forLog(path.get()).c_str(), length, length);
    return setResult(length);
  }
  const int rc = Sign(digest, nullptr, length, mode);
  if (rc < 0) ptq_acx_logError("%s failed %d (%d)", failing, rc, rc);
  return setResult(rc);
}

// The digest's Base64 text from oriData, signed with the hash of the index algType.
// indexFirst: the index is checked before oriData is decoded.
int signSuppliedHash(const vcore_map* fields, int mode, bool indexFirst, const char* failing) {
  const char* index = handler::requiredKey(fields, "algType");
  const char* value = handler::requiredKey(fields, "oriData");
  if (!index || !value) return PTQ_ERR_BAD_ARG;
  const char* hashName = handler::hashNameOfIndex(index);
  if (indexFirst && !hashName) return setResult(PTQ_ACX_ERR_HASH_ALG);
  DecodedText digestText;
  if (const int rc = handler::decodeText(value, digestText); rc != 0) return rc;
  if (!hashName) return setResult(PTQ_ACX_ERR_HASH_ALG);
  const int rc = SignHash(digestText.text(), handler::optionalKey(fields, "SN"), static_cast<int>(digestText.length),
                          ptq_acx_hashAlg_name2kid(hashName), handler::optionalKey(fields, "provName"), mode);
  if (rc < 0) ptq_acx_logError("%s failed %d (%d)", failing, rc, rc);
  return setResult(rc);
}

// Runs a handler body between the method's progress lines.
template <class Body>
int withProgress(const char* method, Body&& body) {
  handler::logStart(method);
  const int rc = body();
  handler::logEnd(method);
  return rc;
}

int selectByDn(const vcore_map* fields) {
  const char* oidName = handler::presentKey(fields, "oidName");
  const char* oidval = handler::presentKey(fields, "oidval");
  const char* algType = handler::requiredKey(fields, "algType");
  if (!oidName || !oidval || !algType) return PTQ_ERR_BAD_ARG;
  const char* filter = selectionFilter(algType);
  DecodedText value;
  if (const int rc = decodeMaybeEmpty(oidval, value); rc != 0) return rc;
  ptq_acx_logInfo("------------Vyr_SelectCertByDn oidName=%s,oidValue=%s,algType=%s-------------------\n",
                  forLog(oidName).c_str(), forLog(value.text()).c_str(), forLog(filter).c_str());
  if (*oidName != '\0' && std::strstr("DN CN OU O U C", oidName)) {
    const int rc = SelectCertByDn(value.text(), filter, oidName);
    if (rc < 0) ptq_acx_logError("Vyr_SelectCertByDn SelectCertByDn failed %d (%d)", rc, rc);
    return setResult(rc);
  }
  if (*oidName != '\0' || value.length > 0) {
    ptq_acx_logError("Vyr_SelectCertByDn [strDN(%s)] failed (%d)", forLog(oidName).c_str(), PTQ_ERR_BAD_OID);
    return setResult(PTQ_ERR_BAD_OID);
  }
  const int rc = SelectCertFromAll(filter);
  if (rc < 0) ptq_acx_logError("Vyr_SelectCertByDn SelectCertFromAll failed %d (%d)", rc, rc);
  return setResult(rc);
}

int selectBySn(const vcore_map* fields) {
  const char* serial = handler::requiredKey(fields, "SN");
  const char* algType = handler::requiredKey(fields, "algType");
  if (!serial || !algType) return PTQ_ERR_BAD_ARG;
  ptq_acx_logInfo("------------Vyr_SelectCertBySn strHexSn=%s,algType=%s-------------------\n",
                  forLog(serial).c_str(), forLog(algType).c_str());
  const int rc = SelectCertBySn(serial, selectionFilter(algType));
  if (rc < 0) ptq_acx_logError("Vyr_SelectCertBySn SelectCertBySn failed %d", rc);
  return setResult(rc);
}

int selectByRdn(const vcore_map* fields) {
  const char* oidName = handler::requiredKey(fields, "oidName");
  const char* oidval = handler::requiredKey(fields, "oidval");
  const char* algType = handler::requiredKey(fields, "algType");
  if (!oidName || !oidval || !algType) return PTQ_ERR_BAD_ARG;
  const char* filter = selectionFilter(algType);
  DecodedText value;
  if (const int rc = handler::decodeText(oidval, value); rc != 0) return rc;
  ptq_acx_logInfo("------------Vyr_SelectCertByRdn oidName=%s,oidval=%s,algType=%s-------------------\n",
                  forLog(oidName).c_str(), forLog(value.text()).c_str(), forLog(filter).c_str());
  const int rc = SelectCertByDn(value.text(), filter, oidName);
  if (rc < 0) ptq_acx_logError("Vyr_SelectCertByRdn SelectCertByRdn failed %d (%d)", rc, rc);
  return setResult(rc);
}

int selectByProvider(const vcore_map* fields) {
  DecodedText name;
  if (const int rc = handler::decodeText(handler::requiredKey(fields, "provName"), name); rc != 0) return rc;
  ptq_acx_logInfo("------------Vyr_SelectCertByCspProvider provName=%s-------------------\n",
                  forLog(name.text()).c_str());
  const int rc = SelectCertByProvider(name.text());
  if (rc < 0) ptq_acx_logError("Vyr_SelectCertByCspProvider SelectCertByProvider failed %d (%d)", rc, rc);
  return setResult(rc);
}

int signRaw(const vcore_map* fields) {
  const char* algType = handler::requiredKey(fields, "algType");
  const char* value = handler::requiredKey(fields, "oriData");
  if (!algType || !value) return PTQ_ERR_BAD_ARG;
  DecodedText data;
  if (const int rc = handler::decodeText(value, data); rc != 0) return rc;
  return signText(data, signFilter(algType), kRaw, "Vyr_Sign Sign");
}

int signP7(const vcore_map* fields) {
  const char* isDetached = handler::requiredKey(fields, "isDetached");
  const char* value = handler::requiredKey(fields, "oriData");
  const char* algType = handler::requiredKey(fields, "algType");
  if (!isDetached || !value || !algType) return PTQ_ERR_BAD_ARG;
  DecodedText data;
  if (const int rc = handler::decodeText(value, data); rc != 0) return rc;
  const int mode = std::strcmp(isDetached, "1") == 0 ? kDetached : kAttached;
  const int rc = Sign(bytesOf(data.text()), signFilter(algType), static_cast<int>(data.length), mode);
  if (rc < 0) ptq_acx_logError("Vyr_P7_Sign Sign failed %d ", rc);
  return setResult(rc);
}

int signP7File(const vcore_map* fields) {
  const char* isDetached = handler::requiredKey(fields, "isDetached");
  if (!handler::requiredKey(fields, "filePath") || !isDetached) return setResult(PTQ_ERR_BAD_ARG);
  return signFile(fields, numberOf(isDetached) != 0 ? kDetached : kAttached, "Vyr_P7_FileSign Sign");
}

}  // namespace

int Vyr_SelectCertByDn(vcore_map* fields) {
  return withProgress("Vyr_SelectCertByDn", [&] { return selectByDn(fields); });
}

int Vyr_SelectCertBySn(vcore_map* fields) {
  return withProgress("Vyr_SelectCertBySn", [&] { return selectBySn(fields); });
}

int Vyr_SelectCertByRdn(vcore_map* fields) {
  return withProgress("Vyr_SelectCertByRdn", [&] { return selectByRdn(fields); });
}

int Vyr_SelectCertByCspProvider(vcore_map* fields) {
  ptq_acx_logInfo("------------Vyr_SelectCertByCspProvider begin-------------------\n");
  const int rc = selectByProvider(fields);
  handler::logEnd("Vyr_SelectCertByCspProvider");
  return rc;
}

int Vyr_Sign(vcore_map* fields) {
  handler::logStart("Vyr_Sign");
  const int rc = signRaw(fields);
  ptq_acx_logInfo("------------Vyr_Sign end err=%d-------------------\n", g_lastError);
  return rc;
}

int Vyr_P7_Sign(vcore_map* fields) {
  return withProgress("Vyr_P7_Sign", [&] { return signP7(fields); });
}

int Vyr_FileSign(vcore_map* fields) {
  return withProgress("Vyr_FileSign", [&] { return signFile(fields, kRaw, "Vyr_FileSign Sign"); });
}

int Vyr_FileHashSign(vcore_map* fields) {
  return withProgress("Vyr_FileHashSign", [&] {
    return signFileHash(fields, false, kRaw, "Vyr_FileHashSign Sign");
  });
}

int Vyr_FileHashSignEx(vcore_map* fields) {
  return withProgress("Vyr_FileHashSignEx", [&] {
    return signFileHash(fields, true, kRaw, "Vyr_FileHashSignEx Sign");
  });
}

int Vyr_P7_FileSign(vcore_map* fields) {
  return withProgress("Vyr_P7_FileSign", [&] { return signP7File(fields); });
}

int Vyr_P7_FileHashSign(vcore_map* fields) {
  return withProgress("Vyr_P7_FileHashSign", [&] {
    return signFileHash(fields, false, kAttached, "Vyr_P7_FileHashSign Sign");
  });
}

int Vyr_P7_FileHashSignEx(vcore_map* fields) {
  return withProgress("Vyr_P7_FileHashSignEx", [&] {
    return signFileHash(fields, true, kAttached, "Vyr_P7_FileHashSign Sign");
  });
}

int Vyr_Sign_Hash(vcore_map* fields) {
  return withProgress("Vyr_Sign_Hash", [&] {
    return signSuppliedHash(fields, kRaw, true, "Vyr_Sign_Hash SignHash");
  });
}

int Vyr_P7_Sign_Hash(vcore_map* fields) {
  return withProgress("Vyr_P7_Sign_Hash", [&] {
    return signSuppliedHash(fields, kDetached, false, "Vyr_Sign Sign");
  });
}
