// The signing and verification methods. A signing method takes its turn (one at a time),
// clears the last signature and signer before it reads its arguments, reads them into a
// typed request and runs it on a session that owns the selection for the call's length;
// the signature it returns is then kept in the module state for the getters.
#include <string>
#include <utility>
#include <vector>

#include "api/cert_methods.h"
#include "api/front_end_errors.h"
#include "api/sign_methods.h"
#include "arg_readers.h"
#include "control_methods.h"
#include "method_support.h"
#include "plugin_errors.h"
#include "morv/vcore_codec.h"
#include "morv/vopl_sm2.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "result_writer.h"

namespace plugin::methods {
namespace {

using api::SignMode;

// A method's result and the last error it leaves.
struct Outcome {
  int result;
  int lastError;
};
Outcome refused(int code) { return {0, code}; }
Outcome ran(int rc) { return {rc, rc < 0 ? rc : 0}; }
// A verification that could not run answers its code: a verifier never says "valid" for
// nothing checked.
Outcome notVerified(int code) { return {code, code}; }

// Runs one request on a session that owns the selection for the call's length, so that
// nothing a page does meanwhile (a reset from under a dialog) frees it; then the module state
// takes the signature and signer the run step returned.
template <class Run>
int runOwningSelection(Run run) {
  PluginState& state = pluginState();
  ptq_acx_certinfo* selected = std::exchange(state.selected, nullptr);
  int localError = 0;
  api::Session session(kPluginProfile, selected, localError);
  api::SignResult result = run(session);
  session.releaseSelection();
  state.clearOutputs();
  state.signData = std::move(result.signature);
  state.signCert = std::move(result.certificate);
  return result.code;
}

// The shape every signing method shares; readAndRun reads the arguments and runs.
template <class ReadAndRun>
void signingMethod(bool setUp, VARIANT* ret, ReadAndRun readAndRun) {
  PluginState& state = pluginState();
  BusyScope busy(state);
  if (!busy.entered()) {
    writeNumber(ret, kRefusedNested);
    return;
  }
  if (setUp) logSetUp();
  state.clearOutputs();
  const Outcome outcome = readAndRun();
  state.lastError = outcome.lastError;
  writeNumber(ret, outcome.result);
}

std::optional<std::string> algorithmOf(const char* filter) {
  return filter ? std::optional<std::string>(filter) : std::nullopt;
}

SignMode pkcs7Mode(LONG isDetached) { return isDetached != 0 ? SignMode::Detached : SignMode::Attached; }

// A message argument in UTF-8, or the logged -1009. Data is read whole (utf8Bytes); a
// digest's Base64 text is read as text (utf8Data).
template <class Read>
auto messageArg(std::string_view method, const Utf8Arg& message, Read read) {
  int code = 0;
  auto data = read(message, &code);
  if (!data) logFailure(method, Failure::Argument, code, PTQ_ERR_TO_UTF8);
  return data;
}

std::optional<std::vector<unsigned char>> messageData(std::string_view method, const Utf8Arg& message) {
  return messageArg(method, message, utf8Bytes);
}

void signMessage(std::string_view method, const char* filter, SignMode mode, const Utf8Arg& message, VARIANT* ret) {
  signingMethod(true, ret, [&] {
    auto data = messageData(method, message);
    if (!data) return refused(PTQ_ERR_TO_UTF8);
    api::SignRequest request;
    request.data = std::move(*data);
    request.algorithm = algorithmOf(filter);
    request.mode = mode;
    request.base64 = pluginState().oriDataType == 1;
    request.failureLine = failureLine(method, Failure::Body);
    return ran(runOwningSelection([&](api::Session& s) { return api::runSign(s, request); }));
  });
}

// A file the core could not read is an argument failure: result 0.
Outcome fileOutcome(int rc) { return rc == PTQ_ACX_ERR_HASH_FILE ? refused(rc) : ran(rc); }

void signFile(std::string_view method, SignMode mode, BSTR filename, VARIANT* ret) {
  signingMethod(false, ret, [&] {
    std::string path = ansiOrEmpty(filename);
    if (path.empty()) return refused(PTQ_ERR_BAD_ARG);
    api::SignFileRequest request;
    request.path = std::move(path);
    request.mode = mode;
    request.base64 = pluginState().oriDataType == 1;
    request.failureLine = failureLine(method, Failure::Body);
    return fileOutcome(runOwningSelection([&](api::Session& s) { return api::runSignFile(s, request); }));
  });
}

// hashAlg: null for the methods that sign with the current algorithm.
void signFileHash(std::string_view method, SignMode mode, BSTR filename, const BSTR* hashAlg, VARIANT* ret) {
  signingMethod(false, ret, [&] {
    std::string path = ansiOrEmpty(filename);
    if (path.empty()) return refused(PTQ_ERR_BAD_ARG);
    api::SignFileHashRequest request;
    if (hashAlg != nullptr) {
      std::string name = ansiOrEmpty(*hashAlg);
      if (name.empty()) return refused(PTQ_ERR_BAD_ARG);
      request.hashName = std::move(name);
    }
    request.path = std::move(path);
    request.mode = mode;
    request.failureLine = failureLine(method, Failure::Body);
    return fileOutcome(runOwningSelection([&](api::Session& s) { return api::runSignFileHash(s, request); }));
  });
}

void signHash(std::string_view method, SignMode mode, const Utf8Arg& messageHash, LONG hashAlg, BSTR hexSn,
              BSTR cspProvider, VARIANT* ret) {
  signingMethod(true, ret, [&] {
    const auto digest = messageArg(method, messageHash, utf8Data);
    if (!digest) return refused(PTQ_ERR_TO_UTF8);
    const char* name = hashNameOfIndex(hashAlg);
    if (name == nullptr) return refused(PTQ_ACX_ERR_HASH_ALG);
    api::SignHashRequest request;
    request.digestBase64 = *digest;
    request.hashAlg = ptq_acx_hashAlg_name2kid(name);
    request.serial = ansiText(hexSn);
    request.provider = ansiText(cspProvider);
    request.mode = mode;
    request.failureLine = failureLine(method, Failure::Body);
    return ran(runOwningSelection([&](api::Session& s) { return api::runSignHash(s, request); }));
  });
}

// The SM2 set-up and clean-up around one verification. The curve is kept for the process,
// so this call's clean-up frees nothing that a signature or another verification still uses.
class Sm2CurveScope {
 public:
  Sm2CurveScope() { (void)vopl_sm2_initForProcess(); }
  ~Sm2CurveScope() { (void)vopl_sm2_cleanup(); }
  Sm2CurveScope(const Sm2CurveScope&) = delete;
  Sm2CurveScope& operator=(const Sm2CurveScope&) = delete;
};

// Verification: no turn, no outputs; the core's code is the result.
template <class ReadAndRun>
void verifyMethod(VARIANT* ret, ReadAndRun readAndRun) {
  const Sm2CurveScope curve;
  const Outcome outcome = readAndRun();
  pluginState().lastError = outcome.lastError;
  writeNumber(ret, outcome.result);
}

int lengthOf(const std::string& text) { return static_cast<int>(text.size()); }

}  // namespace

void Vyr_Sign(Utf8Arg message, VARIANT* ret) { signMessage("Vyr_Sign", nullptr, SignMode::Raw, message, ret); }
void Vyr_SM2_Sign(Utf8Arg message, VARIANT* ret) { signMessage("Vyr_SM2_Sign", "SM2", SignMode::Raw, message, ret); }
void Vyr_RSA_Sign(Utf8Arg message, VARIANT* ret) { signMessage("Vyr_RSA_Sign", "RSA", SignMode::Raw, message, ret); }
void Vyr_P7_Sign(Utf8Arg message, LONG isDetached, VARIANT* ret) {
  signMessage("Vyr_P7_Sign", nullptr, pkcs7Mode(isDetached), message, ret);
}
void Vyr_P7_RSA_Sign(Utf8Arg message, LONG isDetached, VARIANT* ret) {
  signMessage("Vyr_P7_RSA_Sign", "RSA", pkcs7Mode(isDetached), message, ret);
}
void Vyr_P7_SM2_Sign(Utf8Arg message, LONG isDetached, VARIANT* ret) {
  signMessage("Vyr_P7_SM2_Sign", "SM2", pkcs7Mode(isDetached), message, ret);
}

void Vyr_FileSign(BSTR filename, VARIANT* ret) { signFile("Vyr_FileSign", SignMode::Raw, filename, ret); }
void Vyr_P7_FileSign(BSTR filename, LONG isDetached, VARIANT* ret) {
  signFile("Vyr_P7_FileSign", pkcs7Mode(isDetached), filename, ret);
}

void Vyr_FileHashSign(BSTR filename, VARIANT* ret) {
  signFileHash("Vyr_FileHashSign", SignMode::Raw, filename, nullptr, ret);
}
void Vyr_P7_FileHashSign(BSTR filename, VARIANT* ret) {
  signFileHash("Vyr_P7_FileHashSign", SignMode::Attached, filename, nullptr, ret);
}
void Vyr_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  signFileHash("Vyr_FileHashSignEx", SignMode::Raw, filename, &hashAlg, ret);
}
void Vyr_P7_FileHashSignEx(BSTR filename, BSTR hashAlg, VARIANT* ret) {
  signFileHash("Vyr_P7_FileHashSignEx", SignMode::Attached, filename, &hashAlg, ret);
}

void Vyr_Sign_Hash(Utf8Arg messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) {
  signHash("Vyr_Sign_Hash", SignMode::Raw, messageHash, hashAlg, hexSn, cspProvider, ret);
}
void Vyr_P7_Sign_Hash(Utf8Arg messageHash, LONG hashAlg, BSTR hexSn, BSTR cspProvider, VARIANT* ret) {
  signHash("Vyr_P7_Sign_Hash", SignMode::Detached, messageHash, hashAlg, hexSn, cspProvider, ret);
}

void Vyr_P7_Verify(Utf8Arg message, BSTR sign, LONG isDetached, VARIANT* ret) {
  verifyMethod(ret, [&] {
    auto data = messageData("Vyr_P7_Verify", message);
    if (!data) return notVerified(PTQ_ERR_TO_UTF8);
    api::SignedDataVerifyRequest request;
    request.p7Base64 = ansiOrEmpty(sign);
    if (request.p7Base64.empty()) return notVerified(PTQ_ERR_BAD_ARG);
    request.data = std::move(*data);
    request.detached = isDetached != 0;
    return ran(api::runVerifySignedData(request));
  });
}

void Vyr_Verify(Utf8Arg message, BSTR cert, BSTR sign, VARIANT* ret) {
  verifyMethod(ret, [&] {
    auto data = messageData("Vyr_Verify", message);
    if (!data) return notVerified(PTQ_ERR_TO_UTF8);
    api::VerifyRequest request;
    request.certBase64 = ansiOrEmpty(cert);
    const std::string signText = ansiOrEmpty(sign);
    if (request.certBase64.empty() || signText.empty()) return notVerified(PTQ_ERR_BAD_ARG);
    const int capacity = lengthOf(signText) / 4 * 3;
    request.signature.assign(static_cast<size_t>(capacity) + 1, 0);
    const int n = vcore_base64_decode(signText.c_str(), lengthOf(signText), request.signature.data(), capacity);
    if (n < 0) return notVerified(n);
    request.signature.resize(static_cast<size_t>(n));
    request.data = std::move(*data);
    return ran(api::runVerify(request));
  });
}

}  // namespace plugin::methods
