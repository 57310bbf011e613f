/*
 * Gathers the helpers shared by the tests: hex and random data, files, temporary folders,
 * environment and registry settings, captured diagnostics, log parsing, shell commands and a
 * notification socket. Most helpers report problems through GoogleTest assertions; TempDir instead
 * throws when it cannot create its folder. The scope objects (TempDir, PlatformRoot,
 * DiagnosticsRecorder) change process-wide state in their constructors and restore or remove it in
 * their destructors. DiagnosticsRecorder collects into one global buffer, so only one recorder
 * should be active at a time.
 */
#include "support/test_support.h"

#include <grp.h>
#include <iconv.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "morv/vcore_diag.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace testing_support {

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // blanks and separators are allowed in fixtures
    // Two digits make one byte, high nibble first. "0a:1B" gives {0x0A, 0x1B}, and a final
    // unpaired digit is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string toHex(const uint8_t* data, size_t len) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // Output is upper case with no separators: {0x0A, 0xFF} gives "0AFF".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::vector<uint8_t> randomBytes(size_t len, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(len);
  // A given seed always yields the same bytes. Each byte is the low 8 bits of one mt19937 output.
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, not an error.
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

void writeFileOfOtherAccount(const std::filesystem::path& path, const std::string& content) {
  constexpr uid_t kNobody = 65534;
  writeFile(path, content);
  // Changing the owner to uid/gid 65534 needs a privileged process. Mode 0666 keeps the file
  // readable and writable for the test afterwards.
  EXPECT_EQ(0, ::chown(path.c_str(), kNobody, kNobody)) << path << ": " << std::strerror(errno);
  EXPECT_EQ(0, ::chmod(path.c_str(), 0666)) << path;
}

void linkAsOtherAccount(const std::filesystem::path& target, const std::filesystem::path& linkPath) {
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Groups and gid are dropped before the uid, because after setuid the process may no longer
    // change them. Exit code 200 marks a failed drop; otherwise the child exits with link's errno.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(200);
    ::_exit(::link(target.c_str(), linkPath.c_str()) == 0 ? 0 : errno);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // A non-zero exit code is errno from link, or 200 when dropping privileges failed.
  ASSERT_EQ(0, WEXITSTATUS(status)) << "uid 65534 could not link " << target << " as " << linkPath << ": "
                                    << std::strerror(WEXITSTATUS(status));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors during removal are ignored so that a destructor never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Saves any existing VELMO_PLATFORM_ROOT so the destructor can restore it, or unset it if there
// was none.
PlatformRoot::PlatformRoot() {
  if (const char* old = std::getenv("VELMO_PLATFORM_ROOT")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  setenv("VELMO_PLATFORM_ROOT", path().c_str(), 1);
}

PlatformRoot::~PlatformRoot() {
  if (hadPrevious_) setenv("VELMO_PLATFORM_ROOT", previous_.c_str(), 1);
  else unsetenv("VELMO_PLATFORM_ROOT");
}

namespace {
std::mutex gLinesMutex;
std::vector<std::string> gLines;
void recordLine(const char* text) {
  std::lock_guard lock(gLinesMutex);
  gLines.emplace_back(text);
}
}  // namespace

DiagnosticsRecorder::DiagnosticsRecorder() {
  // Lines from an earlier recorder are discarded here.
  gLines.clear();
  vcore_log_setCallback(recordLine);
}

DiagnosticsRecorder::~DiagnosticsRecorder() { vcore_log_setCallback(nullptr); }

// Returns the shared global buffer itself, not a copy.
const std::vector<std::string>& DiagnosticsRecorder::lines() const { return gLines; }

bool DiagnosticsRecorder::contains(const std::string& fragment) const {
  for (const auto& line : gLines)
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

std::string utf8OfLength(size_t bytes) {
  std::string text;
  while (text.size() + 3 <= bytes) text += "长";
  // "长" is three bytes in UTF-8, and 'a' fills the rest. For 7 bytes that gives two "长" and one
  // 'a', always valid UTF-8.
  return text + std::string(bytes - text.size(), 'a');
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Matches do not overlap: "aaaa" contains "aa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool isUtf8(std::string_view text) {
  iconv_t judge = iconv_open("UTF-32LE", "UTF-8");
  if (judge == reinterpret_cast<iconv_t>(-1)) return false;
  // UTF-32 needs at most 4 bytes per input byte, so the output buffer never runs out.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* to = out.data();
  size_t outLeft = out.size();
  const size_t done = iconv(judge, &in, &inLeft, &to, &outLeft);
  iconv_close(judge);
  // An invalid or truncated sequence makes iconv return -1.
  return done != static_cast<size_t>(-1) && inLeft == 0;
}

size_t findControl(std::string_view text, std::string_view allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    // Flags C0 controls not listed in allowed, and DEL. With allowed "\t", "a\tb" gives npos.
    if ((b < 0x20 && allowed.find(text[i]) == std::string_view::npos) || b == 0x7F) return i;
    // C1 controls U+0080 to U+009F are encoded in UTF-8 as C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return i;
  }
  return std::string_view::npos;
}

std::vector<LogLine> logLines(const std::string& log, long pid) {
  // The header is "[pid] [ERR|WAR|INF] [yyyy/mm/dd_hh:mm:ss] ", and only the text after it is
  // kept.
  const std::regex header(R"(^\[(\d+)\] \[(ERR|WAR|INF)\] \[\d{4}/\d\d/\d\d_\d\d:\d\d:\d\d\] )");
  std::vector<LogLine> lines;
  for (size_t from = 0; from < log.size();) {
    const size_t end = std::min(log.find('\n', from), log.size());
    const std::string line = log.substr(from, end - from);
    from = end + 1;
    std::smatch m;
    // A pid of 0 accepts headers from any process. A header from another pid is kept as a plain
    // line, whole.
    if (std::regex_search(line, m, header) && (pid == 0 || m[1].str() == std::to_string(pid)))
      lines.push_back({true, false, m.suffix().str()});
    else if (!line.empty() && line[0] == '\t')
      lines.push_back({false, true, line.substr(1)});
    else
      lines.push_back({false, false, line});
  }
  return lines;
}

std::vector<std::string> logEntries(const std::string& log) {
  std::vector<std::string> entries;
  for (const LogLine& line : logLines(log)) {
    // Continuation and plain lines join the preceding entry after a newline. Lines before the
    // first header are dropped.
    if (line.header) entries.push_back(line.text);
    else if (!entries.empty()) entries.back() += "\n" + line.text;
  }
  return entries;
}

std::vector<uint8_t> opensslCmsSign(const std::filesystem::path& folder, const std::string& digest,
                                    bool signedAttrs, bool attached, std::source_location where) {
  const std::string d = folder.string() + "/";
  // folder must already hold data.bin, signer.pem, signer.key.pem and ca.pem. -noattr leaves out
  // the signed attributes, and -nodetach embeds the data.
  runOk("openssl cms -sign -binary -md " + digest + " -in " + d + "data.bin -signer " + d + "signer.pem -inkey " + d +
            "signer.key.pem -certfile " + d + "ca.pem -outform DER -out " + d + "p7.der" +
            (signedAttrs ? "" : " -noattr") + (attached ? " -nodetach" : ""),
        where);
  // If the command failed, runOk has already recorded that failure, and the file read back here
  // may be missing or stale.
  const std::string der = readFile(folder / "p7.der");
  return {der.begin(), der.end()};
}

std::filesystem::path smCryptoModules() {
  const auto modules = std::filesystem::path(VELMO_BINARY_DIR) / "npm" / "node_modules";
  // An empty path tells tests that the sm-crypto package is not installed.
  return std::filesystem::exists(modules / "sm-crypto") ? modules : std::filesystem::path();
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  // stderr is merged into stdout so the output shows diagnostics too.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), got);
  const int status = pclose(pipe);
  // A command ended by a signal reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string runOk(const std::string& command, std::source_location where) {
  CommandResult r = runCommand(command);
  if (r.exitCode != 0) {
    // The failure is non-fatal and is attributed to the caller's source location. The output is
    // still returned.
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "exit code " << r.exitCode << ": " << command << "\n" << r.output;
  }
  return std::move(r.output);
}

void setRegistryString(HKEY root, const std::string& keyPath, const std::string& name, const std::string& value,
                       REGSAM view) {
  using platform::unicode::utf8ToUtf16;
  HKEY key;
  const std::u16string path = utf8ToUtf16(keyPath);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr));
  // An empty name only creates the key and sets no value.
  if (!name.empty()) {
    std::vector<BYTE> data;
    // REG_SZ data is UTF-16LE: "ab" becomes 61 00 62 00, followed by the 00 00 terminator, 6 bytes
    // in all.
    for (char16_t u : utf8ToUtf16(value)) data.insert(data.end(), {static_cast<BYTE>(u & 0xFF), static_cast<BYTE>(u >> 8)});
    data.insert(data.end(), {0, 0});
    const std::u16string valueName = utf8ToUtf16(name);
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())));
  }
  RegCloseKey(key);
}

void setMachineValue(const std::string& keyPath, const std::string& name, const std::string& value) {
  // Machine values are written in the 32-bit registry view.
  setRegistryString(HKEY_LOCAL_MACHINE, keyPath, name, value, KEY_WOW64_32KEY);
}

void setSignLogPath(const std::string& value) {
  setRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\VELMO_II\\Log", "SignLogPath", value);
}

NotifySocket::NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating NUL from the zeroed address. A path that is too
  // long leaves the socket unbound.
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) return;
  path_.copy(address.sun_path, path_.size());
  bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
}

std::string NotifySocket::environment() const { return "NOTIFY_SOCKET=" + path_; }

std::string NotifySocket::receive(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // Returns an empty string on timeout or poll failure.
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  // Reads one datagram of at most 4096 bytes.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace testing_support
