// The dispatch table of the signing API: a row per method, walked by one loop.
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ptq_acx/ptq_acx_log.h"
#include "methods/handler_args.h"
#include "methods/handlers.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/log_text.h"
#include "methods/server_results.h"

namespace {

// Empty until server_setInstallationId runs; server_facts hands it out together with kVersion.
std::string g_installationId;
constexpr const char* kVersion = "3.0.26";

using Handler = int (*)(const api::FieldReader& fields);

// The output pairs a row writes when its result is not negative.
enum class Pairs { None, SignCert, HashData, SignDataCert, CertDn, CertSn, CertRdn, CertData, P7OriData,
                   P7B64OriData, ErrCode, CspErrCode, CspList, ValidDates, Uuid, Version, FilePath };

// Where a method may run (see the method list).
enum class Runs { OnWorker, OnLoop };

// Who stores a handler's result in server_state().lastError.
enum class LastError { Handler, Row };

// One row per method of SERVER_METHODS. method is the stringized handler name, so the name a
// client sends must equal that function's name, case aside.
struct Row {
  int place;
  const char* method;
  Handler handler;
  Pairs pairs;
  LastError lastError;
  Runs runs;
};

// Built at compile time from every OnWorker and OnLoop row of the list; NoServer rows expand to
// nothing and get no entry, so they fall through to the unknown-method code.
constexpr auto kRows = api::inPlaceOrder(std::array{
#define SERVER_ROW(name, place, pairs, lastError, runs) \
  Row{place, #name, name, Pairs::pairs, LastError::lastError, Runs::runs},
    SERVER_METHODS(SERVER_ROW)
#undef SERVER_ROW
});

// For heap texts that a handler may leave null. The fixed arrays are always non-null and are
// written even when empty.
void pairIfProduced(vcore_datanode* body, const char* key, const char* ownedText) {
  if (ownedText) AppendRespPair(body, key, ownedText);
}

// Reads only the record fields the handler has just filled, and is called only for a non-negative
// result.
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
      // After the pair is written, lastError is cleared. Because server_createResponse returns
      // lastError after this, the method answers 0 even when its handler returned a positive
      // value.
      server_state().lastError = 0;
      return;
  }
}

// Method names are matched without regard to case.
const Row* findRow(std::string_view method) {
  // Comparing lengths first stops strncasecmp, which runs over method.size() characters, from
  // matching a prefix: "sign" has 4 characters and "SignHash" has 8, so the two never match.
  for (const Row& r : kRows)
    if (method.size() == std::strlen(r.method) && strncasecmp(r.method, method.data(), method.size()) == 0) return &r;
  return nullptr;
}

}  // namespace

bool server_methodRunsOnLoop(std::string_view method) {
  const Row* row = findRow(method);
  // An unknown method gives false, so the worker runs it and answers with the unknown-method code.
  return row != nullptr && row->runs == Runs::OnLoop;
}

int server_methodCount() { return static_cast<int>(std::size(kRows)); }

const char* server_methodName(int index) {
  // Out-of-range indexes, negative ones included, give null.
  return index >= 0 && index < server_methodCount() ? kRows[index].method : nullptr;
}

// Null is stored as an empty identifier.
void server_setInstallationId(const char* id) { g_installationId = id ? id : ""; }

api::FrontEndFacts server_facts() { return {kVersion, g_installationId}; }

int CreateResponse(vcore_datanode* body, vcore_map* fields) {
  return server_createResponse(body, handler::MapFields(fields));
}

int server_createResponse(vcore_datanode* body, const api::FieldReader& fields) {
  ptq_acx_logInfo("----------CreateResponse start-------------\n");
  const std::optional<std::string_view> method = fields.field("method");
  if (!method) {
    // A request with no method field gets the same code as an unknown name.
    server_state().lastError = PTQ_ERR_UNKNOWN_METHOD;
  } else {
    // The escaped copy is built only when the log is open.
    if (ptq_acx_logIsOpen())
      ptq_acx_logInfo("----------CreateResponse method=%s-------------\n", server_escapeForLog(*method).c_str());
    const Row* row = findRow(*method);
    if (!row) {
      server_state().lastError = PTQ_ERR_UNKNOWN_METHOD;
    } else {
      const int result = row->handler(fields);
      // Rows marked Handler store lastError themselves. Either way the function returns lastError,
      // so for those rows the caller sees what the handler stored, not what it returned.
      if (row->lastError == LastError::Row) server_state().lastError = result;
      // A negative result writes no pairs; the body then holds only the err pair.
      if (result >= 0) writePairs(body, row->pairs);
    }
  }
  ptq_acx_logInfo("----------CreateResponse end-------------\n");
  return server_state().lastError;
}

void server_buildResponseBody(vcore_datanode* body, const api::FieldReader& fields, bool logSteps) {
  const int opened = vcore_datanode_appendString(body, "{");
  if (logSteps) ptq_acx_logInfo("appendString jsondata:%d,", opened);
  const int result = server_createResponse(body, fields);
  if (logSteps) ptq_acx_logInfo("CreateResponse:%d,", result);
  char err[16];
  // result is lastError, so err is "0" for any non-negative code and the code itself otherwise
  // (-1005 gives "-1005"). Sixteen bytes hold every int.
  std::snprintf(err, sizeof err, "%d", result >= 0 ? 0 : server_state().lastError);
  const int pair = AppendRespPair(body, "err", err);
  if (logSteps) {
    ptq_acx_logInfo("err:%d,", pair);
    ptq_acx_logInfo("err,");
  }
  // After a successful AppendRespPair, the byte at length - 1 is the comma ending the err pair.
  // That is where the object's closing brace belongs.
  vcore_datanode_setByte(body, vcore_datanode_length(body) - 1);
}

void server_buildOptionsBody(vcore_datanode* body) {
  vcore_datanode_appendString(body, "{");
  AppendRespPair(body, "err", "0");
  vcore_datanode_setByte(body, vcore_datanode_length(body) - 1);
}
