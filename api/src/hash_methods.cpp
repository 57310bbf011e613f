#include "api/hash_methods.h"

#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"

namespace api {

namespace {

// A digest's Base64 text is at most 88 characters; both front ends offer the core the 1024
// bytes their result field has always had (one more keeps the text's end).
constexpr int kDigestText = 1024;

int hashIdOf(const std::optional<std::string>& name) {
  const int id = name ? ptq_acx_hashAlg_name2kid(name->c_str()) : -1;
  return id > 0 ? id : ptq_acx_getSignHashAlg();
}

template <class Hash>
TextResult digestText(FailureLine line, Hash hash) {
  unsigned char out[kDigestText + 1] = {};
  TextResult result;
  result.code = hash(out, kDigestText);
  if (result.code < 0) {
    if (line) ptq_acx_logError(line, result.code, result.code);
    return result;
  }
  result.code = 0;
  result.text = reinterpret_cast<const char*>(out);
  return result;
}

}  // namespace

TextResult runHashFile(const HashFileRequest& r) {
  return digestText(r.failureLine, [&](unsigned char* out, int size) {
    return ptq_acx_hash_file(hashIdOf(r.hashName), r.path.c_str(), 1, out, size);
  });
}

TextResult runHashData(const HashDataRequest& r) {
  static const unsigned char kEmpty = 0;
  const unsigned char* data = r.data.empty() ? &kEmpty : r.data.data();
  return digestText(r.failureLine, [&](unsigned char* out, int size) {
    return ptq_acx_hash(hashIdOf(r.hashName), data, static_cast<int>(r.data.size()), 1, out, size);
  });
}

}  // namespace api
