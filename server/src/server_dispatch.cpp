// The dispatch table of the signing API: a row per method, walked by one loop.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ptq_acx/ptq_acx_log.h"
#include "handler_args.h"
#include "handlers.h"
#include "server_errors.h"
#include "server_form.h"
#include "log_text.h"
#include "server_results.h"

namespace {

std::string g_installationId;
constexpr const char* kVersion = "3.0.26";

using Handler = int (*)(const api::FieldReader& fields);

// The output pairs a row writes when its result is not negative.
enum class Pairs { None, SignCert, HashData, SignDataCert, CertDn, CertSn, CertRdn, CertData, P7OriData,
                   P7B64OriData, ErrCode, CspErrCode, CspList, ValidDates, Uuid, Version, FilePath };

// Where a method may run. OnLoop: it only reads or sets the signing state in memory (no
// dialog, file, registry, store or token, and nothing kept per thread, as the CSP's last
// error is), so the event loop may answer it itself while the method thread is idle.
enum class Runs { OnWorker, OnLoop };

struct Row {
  const char* method;
  Handler handler;
  Pairs pairs;
  // The row stores the handler's result in server_state().lastError itself.
  bool storesResult = false;
  Runs runs = Runs::OnWorker;
};

constexpr Row kRows[] = {
    {"Vyr_Init", Vyr_Init, Pairs::None},
    {"Vyr_InitEx", Vyr_InitEx, Pairs::None},
    {"Vyr_Clean", Vyr_Clean, Pairs::None},
    {"Vyr_SelectCertByDn", Vyr_SelectCertByDn, Pairs::SignCert},
    {"Vyr_SelectCertBySn", Vyr_SelectCertBySn, Pairs::SignCert},
    {"Vyr_SelectCertByRdn", Vyr_SelectCertByRdn, Pairs::SignCert},
    {"Vyr_SelectCertByCspProvider", Vyr_SelectCertByCspProvider, Pairs::SignCert},
    {"Vyr_SetAlgType", Vyr_SetAlgType, Pairs::None, false, Runs::OnLoop},
    {"Vyr_SetSignHash", Vyr_SetSignHash, Pairs::None, false, Runs::OnLoop},
    {"Vyr_CreatHash", Vyr_CreatHash, Pairs::HashData},
    {"Vyr_CreatHashEx", Vyr_CreatHashEx, Pairs::HashData},
    {"Vyr_CreateHashData", Vyr_CreateHashData, Pairs::HashData},
    {"Vyr_CreateHashDataEx", Vyr_CreateHashDataEx, Pairs::HashData},
    {"Vyr_Sign", Vyr_Sign, Pairs::SignDataCert},
    {"Vyr_P7_Sign", Vyr_P7_Sign, Pairs::SignDataCert},
    {"Vyr_Verify", Vyr_Verify, Pairs::None, true},
    {"Vyr_P7_Verify", Vyr_P7_Verify, Pairs::None, true},
    {"Vyr_FileSign", Vyr_FileSign, Pairs::SignDataCert},
    {"Vyr_FileHashSign", Vyr_FileHashSign, Pairs::SignDataCert},
    {"Vyr_FileHashSignEx", Vyr_FileHashSignEx, Pairs::SignDataCert},
    {"Vyr_P7_FileSign", Vyr_P7_FileSign, Pairs::SignDataCert},
    {"Vyr_P7_FileHashSign", Vyr_P7_FileHashSign, Pairs::SignDataCert},
    {"Vyr_P7_FileHashSignEx", Vyr_P7_FileHashSignEx, Pairs::SignDataCert},
    {"Vyr_Sign_Hash", Vyr_Sign_Hash, Pairs::SignDataCert},
    {"Vyr_P7_Sign_Hash", Vyr_P7_Sign_Hash, Pairs::SignDataCert},
    {"Vyr_GetCertSubject", Vyr_GetCertSubject, Pairs::CertDn},
    {"Vyr_GetSerialNumber", Vyr_GetSerialNumber, Pairs::CertSn},
    {"Vyr_GetCertSubjectInfo", Vyr_GetCertSubjectInfo, Pairs::CertRdn},
    {"Vyr_P7_GetCert", Vyr_P7_GetCert, Pairs::CertData},
    {"Vyr_P7_GetOriData", Vyr_P7_GetOriData, Pairs::P7OriData},
    {"Vyr_P7_GetB64OriData", Vyr_P7_GetB64OriData, Pairs::P7B64OriData},
    {"Vyr_GetLastError", Vyr_GetLastError, Pairs::ErrCode, false, Runs::OnLoop},
    {"Vyr_GetCspLastError", Vyr_GetCspLastError, Pairs::CspErrCode},
    {"Vyr_SetLog", Vyr_SetLog, Pairs::None},
    {"Vyr_UnSetLog", Vyr_UnSetLog, Pairs::None},
    {"Vyr_ListCSP", Vyr_ListCSP, Pairs::CspList},
    {"Vyr_GetServerValidDate", Vyr_GetServerValidDate, Pairs::ValidDates},
    {"Vyr_GetUUID", Vyr_GetUUID, Pairs::Uuid, false, Runs::OnLoop},
    {"Vyr_GetVersion", Vyr_GetVersion, Pairs::Version, false, Runs::OnLoop},
    {"Vyr_GetFilePath", Vyr_GetFilePath, Pairs::FilePath},
};
static_assert(std::size(kRows) == 40);

void pairIfProduced(vcore_datanode* body, const char* key, const char* ownedText) {
  if (ownedText) AppendRespPair(body, key, ownedText);
}

void writePairs(vcore_datanode* body, Pairs pairs) {
  switch (pairs) {
    case Pairs::None: return;
    case Pairs::SignCert: AppendRespPair(body, "signCert", server_state().signCert); return;
    case Pairs::HashData: AppendRespPair(body, "hashData", server_state().hashData); return;
    case Pairs::SignDataCert:
      pairIfProduced(body, "signData", server_state().signData);
      AppendRespPair(body, "signCert", server_state().signCert);
      return;
    case Pairs::CertDn: AppendRespPair(body, "certDn", server_state().certDn); return;
    case Pairs::CertSn: AppendRespPair(body, "certSn", server_state().certSn); return;
    case Pairs::CertRdn: AppendRespPair(body, "certRdn", server_state().certRdn); return;
    case Pairs::CertData: AppendRespPair(body, "certData", server_state().certData); return;
    case Pairs::P7OriData: pairIfProduced(body, "p7oriData", server_state().p7OriData); return;
    case Pairs::P7B64OriData: pairIfProduced(body, "p7B64oriData", server_state().p7B64OriData); return;
    case Pairs::ErrCode: AppendRespPair(body, "errCode", server_state().errCode); return;
    case Pairs::CspErrCode: AppendRespPair(body, "cspErrcode", server_state().cspErrCode); return;
    case Pairs::CspList: pairIfProduced(body, "cspList", server_state().cspList); return;
    case Pairs::ValidDates:
      AppendRespPair(body, "validFrom", server_state().validFrom);
      AppendRespPair(body, "validTo", server_state().validTo);
      return;
    case Pairs::Uuid: AppendRespPair(body, "UUID", server_state().uuid.c_str()); return;
    case Pairs::Version: AppendRespPair(body, "version", server_state().version.c_str()); return;
    case Pairs::FilePath:
      AppendRespPair(body, "filePath", server_state().filePath);
      server_state().lastError = 0;
      return;
  }
}

// Method names are matched without regard to case.
const Row* findRow(std::string_view method) {
  for (const Row& r : kRows)
    if (method.size() == std::strlen(r.method) && strncasecmp(r.method, method.data(), method.size()) == 0) return &r;
  return nullptr;
}

}  // namespace

bool server_methodRunsOnLoop(std::string_view method) {
  const Row* row = findRow(method);
  return row != nullptr && row->runs == Runs::OnLoop;
}

int server_methodCount() { return static_cast<int>(std::size(kRows)); }

const char* server_methodName(int index) {
  return index >= 0 && index < server_methodCount() ? kRows[index].method : nullptr;
}

int server_notBuilt() {
  server_state().lastError = PTQ_ERR_UNKNOWN_METHOD;
  return PTQ_ERR_UNKNOWN_METHOD;
}

void server_setInstallationId(const char* id) { g_installationId = id ? id : ""; }

api::FrontEndFacts server_facts() { return {kVersion, g_installationId}; }

int CreateResponse(vcore_datanode* body, vcore_map* fields) {
  return server_createResponse(body, handler::MapFields(fields));
}

int server_createResponse(vcore_datanode* body, const api::FieldReader& fields) {
  ptq_acx_logInfo("----------CreateResponse start-------------\n");
  const std::optional<std::string_view> method = fields.field("method");
  if (!method) {
    server_state().lastError = PTQ_ERR_UNKNOWN_METHOD;
  } else {
    if (ptq_acx_logIsOpen())
      ptq_acx_logInfo("----------CreateResponse method=%s-------------\n", server_escapeForLog(*method).c_str());
    const Row* row = findRow(*method);
    if (!row) {
      server_state().lastError = PTQ_ERR_UNKNOWN_METHOD;
    } else {
      const int result = row->handler(fields);
      if (row->storesResult) server_state().lastError = result;
      if (result >= 0) writePairs(body, row->pairs);
    }
  }
  ptq_acx_logInfo("----------CreateResponse end-------------\n");
  return server_state().lastError;
}

void server_buildResponseBody(vcore_datanode* body, vcore_map* fields) {
  server_buildResponseBody(body, handler::MapFields(fields));
}

void server_buildResponseBody(vcore_datanode* body, const api::FieldReader& fields) {
  vcore_datanode_appendString(body, "{");
  const int result = server_createResponse(body, fields);
  char err[16];
  std::snprintf(err, sizeof err, "%d", result >= 0 ? 0 : server_state().lastError);
  AppendRespPair(body, "err", err);
  vcore_datanode_setByte(body, vcore_datanode_length(body) - 1);
}

void server_buildOptionsBody(vcore_datanode* body) {
  vcore_datanode_appendString(body, "{");
  AppendRespPair(body, "err", "0");
  vcore_datanode_setByte(body, vcore_datanode_length(body) - 1);
}
