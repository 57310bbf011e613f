// Every method of the signing API on hostile request values, taken the way the method thread
// takes a page's request: a POST whose body is the form, read and answered by answerRequest.
// The first byte picks the method (and, by its quotient, the plain or the TLS form); the rest
// is split at 0xFF bytes into pieces whose first byte picks a request key and whose remainder
// is that key's value, up to a "&" (which would end the pair in a page's form too). Whatever
// a page sends, a handler answers with one JSON object and never crashes, leaks or writes
// past a result field; no value of its reaches a diagnostic of the library's unescaped; and
// the signing log, open for every input, holds only lines that begin with a header or the
// continuation mark and whose text is UTF-8 without a control character (C0, DEL, C1).
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "morv/vcore_diag.h"
#include "morv/vcore_log.h"
#include "ptq_acx/ptq_acx_log.h"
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

// glibc's decoder judges UTF-8 (it refuses overlong forms, surrogates, code points above
// U+10FFFF and cut sequences); a C1 control is U+0080 to U+009F.
iconv_t gUtf8Judge;

bool isUtf8(std::string_view text) {
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* to = out.data();
  size_t outLeft = out.size();
  (void)iconv(gUtf8Judge, nullptr, nullptr, nullptr, nullptr);
  return iconv(gUtf8Judge, &in, &inLeft, &to, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
}

void checkText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) std::abort();
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) std::abort();
  }
  if (!isUtf8(text)) std::abort();
}

// The only line ends a diagnostic holds are those of the library's own OpenSSL error format,
// "\nOPENSSL ERROR: [%d] %s\n"; every other control character came from a value unescaped.
void checkDiagnostic(const char* text) {
  std::string_view rest(text);
  constexpr std::string_view kOpenSslLine = "\nOPENSSL ERROR: [";
  if (const size_t at = rest.find(kOpenSslLine); at != std::string_view::npos && rest.ends_with('\n')) {
    checkText(rest.substr(0, at));
    rest = rest.substr(at + 1, rest.size() - at - 2);
  }
  checkText(rest);
}

// Diagnostics are checked on their way into the log.
void checkAndLog(const char* text) {
  checkDiagnostic(text);
  ptq_acx_logCallback(text);
}

// Every line of a log file: a header or the continuation mark, then text that passes.
void checkLogFile(const std::string& path) {
  static const std::regex header(R"(^\[\d+\] \[(ERR|WAR|INF)\] \[\d{4}/\d\d/\d\d_\d\d:\d\d:\d\d\] )");
  std::ifstream in(path, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!log.empty() && !log.ends_with('\n')) std::abort();
  for (size_t from = 0; from < log.size();) {
    const size_t end = log.find('\n', from);
    const std::string line = log.substr(from, end - from);
    from = end + 1;
    std::smatch m;
    if (!line.empty() && line[0] == VCORE_LOG_CONTINUATION_MARK) checkText(std::string_view(line).substr(1));
    else if (std::regex_search(line, m, header)) checkText(m.suffix().str());
    else std::abort();
  }
}

std::string gLogPath;

std::string currentLogPath() {
  const vcore_log* log = vcore_log_getDefault();
  return log != nullptr && log->file != nullptr ? log->file->path : "";
}

// The input's lines go to the scratch log (a page's Vyr_SetLog may have moved the log on).
void openScratchLog() {
  if (currentLogPath() != gLogPath && ptq_acx_setLog(gLogPath.c_str(), 0) != 0) std::abort();
  vcore_log_setCallback(checkAndLog);  // a page's Vyr_SetLog installs the log's own
}

// Checks what the input logged, in the scratch log and in a log a page opened (in the data
// folder's log/), and removes both: the next line begins a new file.
void checkLoggedLines() {
  for (const std::string& path : {gLogPath, currentLogPath()}) {
    if (path.empty()) continue;
    checkLogFile(path);
    (void)::unlink(path.c_str());
  }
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
  gLogPath = std::string(folder) + "/method_call.log";
  if (::mkdir((std::string(folder) + "/log").c_str(), 0700) != 0) std::abort();
  gUtf8Judge = iconv_open("UTF-32LE", "UTF-8");
  if (gUtf8Judge == reinterpret_cast<iconv_t>(-1)) std::abort();
  platform::setDialogHost(std::make_unique<QuietHost>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  openScratchLog();
  MethodJob job;
  job.tls = data[0] / server_methodCount() % 2 == 1;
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
  checkLoggedLines();
  return 0;
}
