// A signing page's side of the conversation with the server program: form bodies with
// URL-safe Base64 values, answers checked by a strict JSON parser, signatures turned back into
// DER for the openssl judges, and the dialog script and trace of the scripted host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "morv/vcore_codec.h"
#include "server_process.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace sign_client {

inline std::string urlBase64(const std::string& bytes) {
  std::string out(bytes.size() / 3 * 4 + 8, '\0');
  const int n = vcore_base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                    out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
  return out;
}

inline std::vector<uint8_t> fromUrlBase64(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = vcore_base64_decode(text.c_str(), 0, out.data(), static_cast<int>(out.size()));
  EXPECT_GT(n, 0) << text;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

using Answer = std::map<std::string, std::string>;

// The pairs of a body {"k":"v",...}; the body must pass python's strict JSON parser first.
inline Answer parseAnswer(const testing_support::TempDir& dir, const std::string& body) {
  testing_support::writeFile(dir / "answer.json", body);
  const auto judged = testing_support::runCommand(
      "python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).read()); "
      "assert isinstance(d, dict) and all(isinstance(v, str) for v in d.values())' " +
      (dir / "answer.json").string());
  EXPECT_EQ(0, judged.exitCode) << body << "\n" << judged.output;
  Answer pairs;
  size_t at = 0;
  while ((at = body.find('"', at)) != std::string::npos) {
    const size_t keyEnd = body.find('"', at + 1);
    const size_t valueStart = body.find('"', keyEnd + 1);
    const size_t valueEnd = body.find('"', valueStart + 1);
    if (keyEnd == std::string::npos || valueStart == std::string::npos || valueEnd == std::string::npos) break;
    pairs[body.substr(at + 1, keyEnd - at - 1)] = body.substr(valueStart + 1, valueEnd - valueStart - 1);
    at = valueEnd + 1;
  }
  return pairs;
}

// One request "k=v&..." (method first) to the server over plain HTTP.
inline Answer call(const testing_support::TempDir& dir, const server_process::Process& server,
                   const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string form;
  for (const auto& [name, value] : pairs) form += name + "=" + value + "&";
  testing_support::writeFile(dir / "request.txt", form);
  const auto r = testing_support::runCommand("curl -sS --max-time 90 --data-binary @" + (dir / "request.txt").string() +
                                             " " + server.url("http"));
  EXPECT_EQ(0, r.exitCode) << r.output;
  return parseAnswer(dir, r.output);
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  testing_support::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// The scripted dialog host of the server process: the script's lines and the trace file.
class DialogScript {
 public:
  DialogScript(const testing_support::TempDir& dir, const std::string& lines)
      : script_(dir / "dialogs.txt"),
        trace_(dir / "dialogs.trace"),
        scriptEnv_("VELMO_DIALOG_SCRIPT", script_.string()),
        traceEnv_("VELMO_DIALOG_TRACE", trace_.string()) {
    testing_support::writeFile(script_, lines);
  }
  // The trace's lines (JSON Lines), none when no dialog was shown.
  std::vector<std::string> traceLines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(trace_)) return lines;
    std::istringstream in(testing_support::readFile(trace_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path script_, trace_;
  testing_support::ScopedEnv scriptEnv_, traceEnv_;
};

}  // namespace sign_client
