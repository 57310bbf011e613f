// One request through the dispatcher as the method worker hands it over (the form read by
// FormFields, views into the request text), and the URL-safe Base64 the pages use.
#pragma once

#include <openssl/evp.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "api/field_reader.h"
#include "base/owners.h"
#include "methods/form_fields.h"
#include "morv/vcore_mem.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace method_call {

inline std::string urlBase64(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
  return text;
}

inline std::string fromUrlBase64(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "<not Base64>";
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

// A request's fields as the method worker reads them: "POST" with the pairs as its body. The
// fields are views into the request text this object keeps, so it neither copies nor moves.
// A value holding '&' would end its pair early, as it would in a page's request.
class Form {
 public:
  using Pairs = std::initializer_list<std::pair<const char*, std::string>>;
  explicit Form(Pairs pairs) : Form(pairs.begin(), pairs.end()) {}
  explicit Form(const std::vector<std::pair<const char*, std::string>>& pairs) : Form(pairs.begin(), pairs.end()) {}
  // body: "key=value&..." as a page sends it.
  explicit Form(const std::string& body) : request_("POST / HTTP/1.1\r\n\r\n" + body) {
    parsed_ = server_readForm(request_, fields_);
  }
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // The reader the handlers are given.
  const FormFields& reader() const { return fields_; }
  // server_readForm's code: 0, or -1051/-1052.
  int parsed() const { return parsed_; }

 private:
  template <class It>
  Form(It first, It last) : Form(bodyOf(first, last)) {}
  template <class It>
  static std::string bodyOf(It first, It last) {
    std::string body;
    for (; first != last; ++first) body += std::string(first->first) + "=" + first->second + "&";
    return body;
  }

  std::string request_;
  FormFields fields_;
  int parsed_ = 0;
};

// The response body the dispatcher builds from fields, then the per-request texts freed as
// the worker frees them after each response.
inline std::string respond(const api::FieldReader& fields) {
  const base::COwned<vcore_datanode, vcore_datanode_free> body(vcore_datanode_new());
  server_buildResponseBody(body.get(), fields);
  std::string out(static_cast<size_t>(vcore_datanode_length(body.get())), '\0');
  if (!out.empty()) vcore_datanode_getData(body.get(), out.data(), static_cast<int>(out.size()));
  server_freeRequestResults();
  return out;
}

// The response body of "method=<method>&<form>" (form: "key=value&..." or empty).
inline std::string call(const std::string& method, const std::string& form = "") {
  const Form request("method=" + method + "&" + form);
  return respond(request.reader());
}

// What running methods leaves in the process (the selection and result fields, the signing
// hash a page set, the signing log), back as a fresh process has it when the scope ends.
class SigningStateScope {
 public:
  SigningStateScope() = default;
  SigningStateScope(const SigningStateScope&) = delete;
  SigningStateScope& operator=(const SigningStateScope&) = delete;
  ~SigningStateScope() {
    server_resetResults();
    ptq_acx_signHashAlg_reset();
    ptq_acx_log_reset();
  }
};

}  // namespace method_call
