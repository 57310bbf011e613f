// One request through the dispatcher, as the listener hands it over, and the URL-safe
// Base64 the pages use.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "morv/vcore_mem.h"
#include "server_form.h"
#include "server_results.h"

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

// The response body of "method=<method>&<form>" (form: "key=value&..." or empty).
inline std::string call(const std::string& method, const std::string& form = "") {
  vcore_datanode* request = vcore_datanode_new();
  vcore_datanode* body = vcore_datanode_new();
  vcore_map* fields = vcore_map_new(vcore_free);
  vcore_datanode_appendString(request, ("POST / HTTP/1.1\r\n\r\nmethod=" + method + "&" + form).c_str());
  std::string out;
  if (ParseReqContent_Ex(request, fields) == 0) {
    server_buildResponseBody(body, fields);
    out.resize(static_cast<size_t>(vcore_datanode_length(body)));
    if (!out.empty()) vcore_datanode_getData(body, out.data(), static_cast<int>(out.size()));
  }
  server_freeRequestResults();  // as the listener does after each response
  vcore_map_free(fields);
  vcore_datanode_free(body);
  vcore_datanode_free(request);
  return out;
}

}  // namespace method_call
