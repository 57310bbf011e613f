// The selection methods: an argument reader per method, the session's selection as the run
// step, and the selected certificate's text (or a number) as the result.
#include <string>
#include <string_view>

#include "api/front_end_errors.h"
#include "api/sign_methods.h"
#include "arg_readers.h"
#include "control_methods.h"
#include "method_support.h"
#include "plugin_errors.h"
#include "result_writer.h"

namespace plugin::methods {
namespace {

using api::SelectRequest;

// The DN methods accept an oid that occurs anywhere in this text.
constexpr std::string_view kAcceptedOids = "DN CN OU O U C";

// A null filter leaves the request with no algorithm, and "RSA" or "SM2" is passed on as text.
std::optional<std::string> algorithmOf(const char* filter) {
  return filter ? std::optional<std::string>(filter) : std::nullopt;
}

// The selection's certificate as the text result; -1006 when it does not convert.
void writeSelection(std::string_view method, VARIANT* ret) {
  PluginState& state = pluginState();
  const ptq_acx_certinfo* selected = state.selected;
  // With no selection an empty text is passed instead of a null pointer, and its length is 0.
  const char* text = selected ? selected->certB64 : "";
  int code = 0;
  if (writeAnsiText(ret, text, static_cast<int>(std::char_traits<char>::length(text)), &code)) {
    state.lastError = 0;
    return;
  }
  state.lastError = PTQ_ERR_TO_BSTR;
  // The converter's code is logged with -1006, and the selection itself is kept.
  logFailure(method, Failure::Result, code, PTQ_ERR_TO_BSTR);
}

// Runs a selection under the one-call-at-a-time rule: the session's result, or the
// refusal of a nested call.
int runSelection(const SelectRequest& request) {
  PluginState& state = pluginState();
  // Only one selection runs at a time. A call made while another holds the turn gets
  // kRefusedNested and never builds a session.
  BusyScope busy(state);
  if (!busy.entered()) return kRefusedNested;
  // The session works on the module's current selection and last error, through kPluginProfile.
  api::Session session(kPluginProfile, state.selected, state.lastError);
  return api::runSelect(session, request).code;
}

// A text method's end: the certificate on success, the code (logged by the run step) else.
void finishTextSelection(std::string_view method, int rc, VARIANT* ret) {
  // A nested refusal is written as the number itself and leaves the last error as it was. Every
  // other failure sets the last error and writes nothing.
  if (rc == kRefusedNested) {
    writeNumber(ret, rc);
    return;
  }
  if (rc < 0) {
    pluginState().lastError = rc;
    writeNothing(ret);
    return;
  }
  writeSelection(method, ret);
}

void selectByDn(std::string_view method, const char* filter, BSTR oidArg, const Utf8Arg& dnArg, VARIANT* ret) {
  writeNothing(ret);
  logSetUp();
  const std::string oid = ansiOrEmpty(oidArg);
  int code = 0;
  // A dn that fails to convert is taken as empty, and nothing is logged for it.
  const std::string dn = utf8Data(dnArg, &code).value_or(std::string());
  SelectRequest request;
  request.algorithm = algorithmOf(filter);
  // The oid is accepted if it appears anywhere in kAcceptedOids. "CN" and "U" pass, but so do "N"
  // and "O U", because they occur inside the text.
  if (!oid.empty() && kAcceptedOids.find(oid) != std::string_view::npos) {
    request.by = SelectRequest::By::Dn;
    request.oidName = oid;
    request.value = dn;
    request.failureLine = failureLine(method, Failure::Body);
  } else if (oid.empty() && (filter == nullptr || dn.empty())) {
    request.by = SelectRequest::By::All;
    // Selection among all certificates logs with the FromAll line, not the Body line.
    request.failureLine = failureLine(method, Failure::FromAll);
  } else {
    return;  // nothing is done: the previous selection and the last error stay
  }
  finishTextSelection(method, runSelection(request), ret);
}

void selectBySn(std::string_view method, const char* filter, BSTR snArg, VARIANT* ret) {
  writeNothing(ret);
  logSetUp();
  const std::string sn = ansiOrEmpty(snArg);
  // A missing serial sets the argument error without logging, and the previous selection stays.
  if (sn.empty()) {
    pluginState().lastError = PTQ_ACX_ERR_ARG;
    return;
  }
  SelectRequest request;
  request.by = SelectRequest::By::Serial;
  request.algorithm = algorithmOf(filter);
  request.value = sn;
  request.failureLine = failureLine(method, Failure::Body);
  finishTextSelection(method, runSelection(request), ret);
}

void selectByRdn(std::string_view method, const char* filter, BSTR oidArg, const Utf8Arg& dnArg, VARIANT* ret) {
  writeNothing(ret);
  logSetUp();
  const std::string oid = ansiOrEmpty(oidArg);
  int code = 0;
  // The dn is converted only when an oid is present. A failed conversion counts as empty.
  const std::string dn = oid.empty() ? std::string() : utf8Data(dnArg, &code).value_or(std::string());
  // The RDN methods need both parts, so an empty oid or an empty dn sets the argument error and
  // nothing is run.
  if (oid.empty() || dn.empty()) {
    pluginState().lastError = PTQ_ACX_ERR_ARG;
    return;
  }
  SelectRequest request;
  request.by = SelectRequest::By::Attribute;
  request.algorithm = algorithmOf(filter);
  request.oidName = oid;
  request.value = dn;
  request.failureLine = failureLine(method, Failure::Body);
  finishTextSelection(method, runSelection(request), ret);
}

// A provider request carries no algorithm filter. Its value is the key or provider name.
SelectRequest providerRequest(std::string_view method, std::string name) {
  SelectRequest request;
  request.by = SelectRequest::By::Provider;
  request.value = std::move(name);
  request.failureLine = failureLine(method, Failure::Body);
  return request;
}

}  // namespace

void Vyr_SelectCertByDn(BSTR oid, Utf8Arg dn, VARIANT* ret) { selectByDn("Vyr_SelectCertByDn", nullptr, oid, dn, ret); }
void Vyr_SelectRSACertByDn(BSTR oid, Utf8Arg dn, VARIANT* ret) {
  selectByDn("Vyr_SelectRSACertByDn", "RSA", oid, dn, ret);
}
void Vyr_SelectSM2CertByDn(BSTR oid, Utf8Arg dn, VARIANT* ret) {
  selectByDn("Vyr_SelectSM2CertByDn", "SM2", oid, dn, ret);
}

void Vyr_SelectCertBySn(BSTR sn, VARIANT* ret) { selectBySn("Vyr_SelectCertBySn", nullptr, sn, ret); }
void Vyr_SelectRSACertBySn(BSTR sn, VARIANT* ret) { selectBySn("Vyr_SelectRSACertBySn", "RSA", sn, ret); }
void Vyr_SelectSM2CertBySn(BSTR sn, VARIANT* ret) { selectBySn("Vyr_SelectSM2CertBySn", "SM2", sn, ret); }

void Vyr_SelectCertByRdn(BSTR oid, Utf8Arg dn, VARIANT* ret) {
  selectByRdn("Vyr_SelectCertByRdn", nullptr, oid, dn, ret);
}
void Vyr_SelectRSACertByRdn(BSTR oid, Utf8Arg dn, VARIANT* ret) {
  selectByRdn("Vyr_SelectRSACertByRdn", "RSA", oid, dn, ret);
}
void Vyr_SelectSM2CertByRdn(BSTR oid, Utf8Arg dn, VARIANT* ret) {
  selectByRdn("Vyr_SelectSM2CertByRdn", "SM2", oid, dn, ret);
}

void Vyr_SelectKeyByName(BSTR keyname, VARIANT* ret) {
  writeNothing(ret);
  logSetUp();
  std::string name = ansiOrEmpty(keyname);
  if (name.empty()) {
    pluginState().lastError = PTQ_ACX_ERR_ARG;
    return;
  }
  // The name is moved into the request, so the string is not used after this line.
  const int rc = runSelection(providerRequest("Vyr_SelectKeyByName", std::move(name)));
  finishTextSelection("Vyr_SelectKeyByName", rc, ret);
}

void Vyr_SelectCertByCspProvider(BSTR keyname, VARIANT* ret) {
  // Unlike the other selections, ret is not cleared first. This method always answers a number,
  // never the certificate.
  logSetUp();
  std::string name = ansiOrEmpty(keyname);
  if (name.empty()) {
    pluginState().lastError = PTQ_ACX_ERR_ARG;
    // A missing name answers 0 and leaves the argument error as the last error.
    writeNumber(ret, 0);
    return;
  }
  const int rc = runSelection(providerRequest("Vyr_SelectCertByCspProvider", std::move(name)));
  // The last error follows rc: a negative rc is kept, anything else gives 0. A nested refusal
  // leaves the last error alone but is still written as the number.
  if (rc != kRefusedNested) pluginState().lastError = rc < 0 ? rc : 0;
  writeNumber(ret, rc);
}

}  // namespace plugin::methods
