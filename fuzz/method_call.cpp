// Every method of the signing API on hostile request values, taken the way the method thread
// takes a page's request: a POST whose body is the form, read and answered by answerRequest.
// The first byte picks the method; the rest is split at 0xFF bytes into pieces whose first
// byte picks a request key and whose remainder is that key's value, up to a "&" (which would
// end the pair in a page's form too). Whatever a page sends, a handler answers with one JSON
// object and never crashes, leaks or writes past a result field, and no value of its reaches
// a diagnostic of the library's unescaped (a line of its own in the signing log).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <string_view>

#include "morv/vcore_diag.h"
#include "platform/dialog_host.h"
#include "platform_testing/dialogs.h"
#include "methods/selection.h"
#include "methods/server_form.h"
#include "transport/method_worker.h"

namespace {

constexpr const char* kKeys[] = {"algType", "oidName", "oidval",   "SN",       "provName",
                                 "filePath", "oriData", "isDetached", "certData", "signData",
                                 "p7Data",  "rdnName", "fileSize"};

// Dialogs end as cancelled, without the default host's note on stderr for every input.
class QuietHost final : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    model.close();
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}
};

// A repeated key keeps its first value, as the form reader keeps the first pair of a name.
void appendPiece(std::string& body, const uint8_t* piece, size_t size) {
  if (size == 0) return;
  const std::string_view value(reinterpret_cast<const char*>(piece + 1), size - 1);
  body.append(kKeys[piece[0] % std::size(kKeys)]).append("=").append(value.substr(0, value.find('&'))).append("&");
}

// The only line ends a diagnostic holds are those of the library's own OpenSSL error format,
// "\nOPENSSL ERROR: [%d] %s\n"; every other control character came from a value unescaped.
void checkDiagnostic(const char* text) {
  std::string_view rest(text);
  constexpr std::string_view kOpenSslLine = "\nOPENSSL ERROR: [";
  if (const size_t at = rest.find(kOpenSslLine); at != std::string_view::npos && rest.ends_with('\n'))
    rest = rest.substr(at + 1, rest.size() - at - 2);
  for (const char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
}

// The JSON body after the response's head, or "" when there is none.
std::string_view bodyOf(std::string_view response) {
  const size_t head = response.find("\r\n\r\n");
  return head == std::string_view::npos ? std::string_view() : response.substr(head + 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-ins' state (registry, stores, logs a request may name) stays in a scratch folder.
  char folder[] = "/tmp/velmo-fuzz-method-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  setenv("VELMO_PLATFORM_ROOT", folder, 1);
  platform::setDialogHost(std::make_unique<QuietHost>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vcore_log_setCallback(checkDiagnostic);  // a page's Vyr_SetLog installs the log's own
  MethodJob job;
  job.request = std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nmethod=") +
                server_methodName(data[0] % server_methodCount()) + "&";
  size_t start = 1;
  for (size_t at = 1; at <= size; ++at) {
    if (at == size || data[at] == 0xFF) {
      appendPiece(job.request, data + start, at - start);
      start = at + 1;
    }
  }
  const MethodAnswer answer = answerRequest(job);
  const auto json = platform_testing::parseJson(bodyOf(answer.response));
  if (!json || json->kind != platform_testing::Json::Kind::Object) std::abort();
  server_releaseSelection();
  return 0;
}
