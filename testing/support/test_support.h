// Shared helpers for tests: hex, files, a fresh platform data folder, a diagnostics
// recorder and the outside judges' command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace testing_support {

std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, size_t len);
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }
std::vector<uint8_t> randomBytes(size_t len, uint32_t seed);
// A text of exactly bytes UTF-8 bytes: three-byte Chinese characters, then letters.
std::string utf8OfLength(size_t bytes);
// How often part occurs in text (a log's lines, say), not overlapping.
size_t occurrences(const std::string& text, const std::string& part);

// glibc's iconv judges: true when text is well-formed UTF-8 (no overlong form, encoded
// surrogate, code point above U+10FFFF or cut sequence).
bool isUtf8(std::string_view text);
// Where text holds a control character that outside text must never bring to a log or a
// terminal: a C0 control not in allowed, DEL, or a C1 control written as UTF-8 (C2 80 to
// C2 9F); npos when there is none.
size_t findControl(std::string_view text, std::string_view allowed = {});
// One line of a signing log: it begins with a header "[pid] [LEVEL] [YYYY/MM/DD_hh:mm:ss] "
// (of the given pid, when one is given), or with the continuation mark (a tab), or with
// neither; text is what follows the header or the mark, else the whole line.
struct LogLine {
  bool header;
  bool continuation;
  std::string text;
};
std::vector<LogLine> logLines(const std::string& log, long pid = 0);
// The texts the log's lines were written from: a header's text with the texts of the
// continuation lines after it, joined by line breaks.
std::vector<std::string> logEntries(const std::string& log);

// A string value under root in the given registry view (key created when missing; an empty
// name only creates the key). Fails the test on error.
void setRegistryString(HKEY root, const std::string& keyPath, const std::string& name, const std::string& value,
                       REGSAM view = 0);
// The same under HKEY_LOCAL_MACHINE in the 32-bit view, the signing programs' view.
void setMachineValue(const std::string& keyPath, const std::string& name, const std::string& value);
// The signing log's setting "SignLogPath" (a folder with its trailing "/", or a file prefix).
void setSignLogPath(const std::string& value);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// Writes the file as another local account would leave it in a folder every account can
// write: owned by uid and gid 65534 ("nobody"), mode 0666. The tests run as root, which may
// give the file away; a failure to do so fails the calling test.
void writeFileOfOtherAccount(const std::filesystem::path& path, const std::string& content);
// Makes linkPath a hard link to target as another local account would: a child process
// running as uid and gid 65534 calls link(), which the kernel's hard-link protection allows
// for a file of the user's that the account may read and write. Every folder on both paths
// must let that account pass. A link that is not made fails the calling test.
void linkAsOtherAccount(const std::filesystem::path& target, const std::filesystem::path& linkPath);

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh platform data folder: VELMO_PLATFORM_ROOT points at it for the object's life.
class PlatformRoot : public TempDir {
 public:
  PlatformRoot();
  ~PlatformRoot();

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

// Records every diagnostic the library hands to its log callback while alive.
class DiagnosticsRecorder {
 public:
  DiagnosticsRecorder();
  ~DiagnosticsRecorder();
  const std::vector<std::string>& lines() const;
  bool contains(const std::string& fragment) const;
};

// The node_modules folder into which the test set-up installs the npm package sm-crypto
// (the second opinion on SM2, SM3 and SM4); empty when it is not installed.
std::filesystem::path smCryptoModules();

// The service manager's end of systemd's notification protocol: a datagram socket bound at
// path, handed to a service through NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>".
  std::string environment() const;
  // The next message, or "" when none comes within the timeout.
  std::string receive(std::chrono::milliseconds timeout) const;

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs a shell command (an outside judge such as openssl); never throws.
CommandResult runCommand(const std::string& command);
// Runs a command that must succeed and returns its output; a non-zero exit is recorded as a
// (non-fatal) failure at the caller's line, with the command and its output.
std::string runOk(const std::string& command, std::source_location where = std::source_location::current());

// SignedData written by OpenSSL's CMS signer (`openssl cms -sign -binary`, DER) over
// folder/data.bin with folder/signer.pem, signer.key.pem and ca.pem; signedAttrs false adds
// -noattr, attached false leaves the content out.
std::vector<uint8_t> opensslCmsSign(const std::filesystem::path& folder, const std::string& digest,
                                    bool signedAttrs, bool attached,
                                    std::source_location where = std::source_location::current());

}  // namespace testing_support
