/*
 * Turns each typed selection and signing request into one call on the Session. Optional texts
 * become null pointers, and files are loaded or hashed first. Every session result passes through
 * withFailureLine, which writes the request's failure line for a negative code. Signing a file or
 * a file's digest goes through signBytes, which sets no algorithm.
 */
#include "api/sign_methods.h"

#include "api/front_end_errors.h"
#include "base/log_text.h"
#include "base/owners.h"
#include "morv/vcore_file.h"
#include "morv/vcore_mem.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"

namespace api {

namespace {

const char* textOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

template <class Result>
Result withFailureLine(FailureLine line, Result result) {
  // The code fills both %d fields of the format; a result at 0 or above passes through without a
  // line.
  if (result.code < 0 && line) ptq_acx_logError(line, result.code, result.code);
  return result;
}

// No algorithm is set, so the session gathers candidates and checks the selection without one.
SignResult signBytes(Session& session, const unsigned char* data, int length, SignMode mode, FailureLine line,
                     bool base64 = false) {
  SignInput in;
  in.data = data;
  in.length = length;
  in.mode = mode;
  in.base64 = base64;
  return withFailureLine(line, session.sign(in));
}

// No name, or a name the core does not know (an id of 0 or below), falls back to the current
// signing hash.
int hashIdOrCurrent(const std::optional<std::string>& name) {
  const int id = name ? ptq_acx_hashAlg_name2kid(name->c_str()) : -1;
  return id > 0 ? id : ptq_acx_getSignHashAlg();
}

SelectResult select(Session& session, const SelectRequest& r) {
  const char* algorithm = textOrNull(r.algorithm);
  switch (r.by) {
    case SelectRequest::By::All: return session.selectFromAll(algorithm);
    case SelectRequest::By::Dn: return session.selectByDn(r.value.c_str(), algorithm, r.oidName.c_str());
    case SelectRequest::By::Attribute: return session.selectByAttribute(r.value.c_str(), algorithm, r.oidName.c_str());
    case SelectRequest::By::Serial: return session.selectBySn(r.value.c_str(), algorithm);
    case SelectRequest::By::Provider: return session.selectByProvider(r.value.c_str(), algorithm);
  }
  // Reached only for a By value outside the enumerators.
  return {PTQ_ERR_BAD_ARG, nullptr};
}

}  // namespace

SelectResult runSelect(Session& session, const SelectRequest& request) {
  return withFailureLine(request.failureLine, select(session, request));
}

SignResult runSign(Session& session, const SignRequest& request) {
  SignInput in;
  // A request without data still signs the empty text, as the decoded empty value does.
  static const unsigned char kEmpty = 0;
  // An empty vector's data() may be null, and Session::sign refuses null data, so one static byte
  // stands in with length 0.
  in.data = request.data.empty() ? &kEmpty : request.data.data();
  in.length = static_cast<int>(request.data.size());
  in.algorithm = textOrNull(request.algorithm);
  in.mode = request.mode;
  in.base64 = request.base64;
  return withFailureLine(request.failureLine, session.sign(in));
}

SignResult runSignFile(Session& session, const SignFileRequest& request) {
  unsigned char* loaded = nullptr;
  const int size = vcore_file_load(request.path.c_str(), &loaded);
  const base::COwned<unsigned char, vcore_free> bytes(loaded);
  // A missing, unreadable or empty file fails with the core's hash-file code. The path is escaped
  // so control characters in it cannot break the log line.
  if (size <= 0) {
    ptq_acx_logError("read file %s failed %d (%d)", base::escapeForLog(request.path).c_str(), size, PTQ_ACX_ERR_HASH_FILE);
    // This failure returns before withFailureLine, so the request's failure line is not written
    // for it.
    return {PTQ_ACX_ERR_HASH_FILE, nullptr, nullptr, nullptr};
  }
  return signBytes(session, bytes.get(), size, request.mode, request.failureLine, request.base64);
}

SignResult runSignFileHash(Session& session, const SignFileHashRequest& request) {
  unsigned char digest[1024] = {};
  const int length = ptq_acx_hash_file(hashIdOrCurrent(request.hashName), request.path.c_str(), 0, digest, sizeof digest);
  // The returned length is the digest's byte count; 0 or a negative code ends the method before
  // any certificate is selected.
  if (length <= 0) {
    ptq_acx_logError("hash file %s failed %d (%d)", base::escapeForLog(request.path).c_str(), length, length);
    // The hash step's own code is returned, and the request's failure line is not written for it.
    return {length, nullptr, nullptr, nullptr};
  }
  return signBytes(session, digest, length, request.mode, request.failureLine);
}

SignResult runSignHash(Session& session, const SignHashRequest& request) {
  SignHashInput in;
  in.digestBase64 = request.digestBase64.c_str();
  in.length = static_cast<int>(request.digestBase64.size());
  in.hashAlg = request.hashAlg;
  in.hexSerial = textOrNull(request.serial);
  in.provider = textOrNull(request.provider);
  in.algorithm = textOrNull(request.algorithm);
  in.mode = request.mode;
  return withFailureLine(request.failureLine, session.signHash(in));
}

}  // namespace api
