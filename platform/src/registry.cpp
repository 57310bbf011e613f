#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/posix.h"
#include "file_trust.h"
#include "platform/data_folder.h"
#include "platform/unicode.h"
#include "reg_hive.h"

namespace platform::registry {
namespace {

enum class Hive { LocalMachine, CurrentUser };

constexpr size_t kMaxHiveBytes = size_t{64} << 20;
// A writer's copy is "<HIVE>.reg" + kCopyMark + mkostemp's six characters: a name no one
// gives a copy of their own, so that only writers' copies are ever removed.
constexpr std::string_view kCopyMark = ".writing-";
constexpr std::string_view kCopyRandom = "XXXXXX";
constexpr size_t kMaxNameUnits = 255;  // a key name's limit on Windows
constexpr REGSAM kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

const char* hiveName(Hive hive) {
  return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

struct KeyHandle {
  Hive hive;
  KeyPath path;  // where the key lies in the hive file, views already applied
  REGSAM access;
};

std::mutex gHandlesMutex;
std::unordered_set<KeyHandle*> gHandles;

struct Target {
  Hive hive = Hive::LocalMachine;
  KeyPath path;
  REGSAM access = 0;
};

bool isPredefined(HKEY h) { return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT; }

KeyPath classesPath() { return {u"SOFTWARE", u"Classes"}; }

bool resolve(HKEY h, Target& out) {
  if (h == HKEY_CLASSES_ROOT) {
    out = Target{Hive::LocalMachine, classesPath(), KEY_ALL_ACCESS};
    return true;
  }
  if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
    out = Target{h == HKEY_LOCAL_MACHINE ? Hive::LocalMachine : Hive::CurrentUser, {}, KEY_ALL_ACCESS};
    return true;
  }
  std::lock_guard lock(gHandlesMutex);
  auto* handle = reinterpret_cast<KeyHandle*>(h);
  if (gHandles.count(handle) == 0) return false;
  out = Target{handle->hive, handle->path, handle->access};
  return true;
}

HKEY newHandle(Hive hive, KeyPath path, REGSAM access) {
  auto* handle = new KeyHandle{hive, std::move(path), access & ~kViewFlags};
  std::lock_guard lock(gHandlesMutex);
  gHandles.insert(handle);
  return reinterpret_cast<HKEY>(handle);
}

LSTATUS finish(LSTATUS status) {
  if (status != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(status));
  return status;
}

bool storableName(std::u16string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (u < 0x20) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// "a\b\c" to its parts; one trailing "\" is allowed, an empty part is not.
LSTATUS splitPath(LPCWSTR subKey, KeyPath& out) {
  out.clear();
  std::u16string_view rest = unicode::wideView(subKey);
  if (rest.ends_with(u'\\')) rest.remove_suffix(1);
  if (rest.empty()) return ERROR_SUCCESS;
  for (;;) {
    const size_t end = rest.find(u'\\');
    const std::u16string_view part = rest.substr(0, end);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxNameUnits || !storableName(part)) return ERROR_INVALID_PARAMETER;
    out.emplace_back(part);
    if (end == std::u16string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(end + 1);
  }
}

// The 32-bit view of HKLM\SOFTWARE lies under WOW6432Node, except the keys that 64-bit
// Windows shares between both views.
KeyPath applyView(Hive hive, KeyPath path, REGSAM sam) {
  if (hive != Hive::LocalMachine || (sam & KEY_WOW64_64KEY) != 0) return path;
  if (path.empty() || !sameName(path[0], u"SOFTWARE")) return path;
  if (path.size() >= 2 && sameName(path[1], u"WOW6432Node")) return path;
  if (path.size() >= 3 && sameName(path[1], u"Microsoft") && sameName(path[2], u"SystemCertificates"))
    return path;
  if (path.size() >= 2 && sameName(path[1], u"Classes")) return path;
  path.insert(path.begin() + 1, u"WOW6432Node");
  return path;
}

LSTATUS targetPath(const Target& base, LPCWSTR subKey, REGSAM sam, KeyPath& out) {
  KeyPath parts;
  if (const LSTATUS status = splitPath(subKey, parts); status != ERROR_SUCCESS) return status;
  KeyPath full = base.path;
  full.insert(full.end(), parts.begin(), parts.end());
  out = parts.empty() ? std::move(full) : applyView(base.hive, std::move(full), sam);
  return out.size() > kMaxKeyDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// ---- hive files -----------------------------------------------------------------------

std::filesystem::path registryFolder() { return dataFolder() / "registry"; }
std::filesystem::path hiveFile(Hive hive) { return registryFolder() / (std::string(hiveName(hive)) + ".reg"); }

using Stamp = HiveStamp;

// The identity of the hive file as it stands now; a missing file has only its name.
Stamp stampNow(Hive hive) {
  const auto file = hiveFile(hive);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Stamp{file.string()};
  return Stamp{file.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The data folder and registry/, where they exist, may be trusted; else the problem is
// recorded and nothing of the registry is read or written.
LSTATUS checkRegistryFolders() {
  if (!files::trustedFolders(registryFolder())) {
    const auto problem = lastFileProblem();
    return problem ? problem->error : ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

LSTATUS recordDamage(const std::filesystem::path& file, const HiveDamage& damage) {
  files::recordProblem(FileProblem{
      FileProblem::Kind::Damaged, file,
      (damage.line == 0 ? std::string() : "line " + std::to_string(damage.line) + ": ") + damage.what,
      "correct it in a text editor or put back a copy that reads whole (nothing is written to it until then)",
      ERROR_BADDB});
  return ERROR_BADDB;
}

LSTATUS recordUnreadable(const std::filesystem::path& file, int error) {
  const DWORD code = files::win32FromErrno(error, ERROR_BADDB);
  files::recordProblem(FileProblem{FileProblem::Kind::Damaged, file,
                                   std::string("it cannot be read: ") + std::strerror(error), {}, code});
  return static_cast<LSTATUS>(code);
}

// Reads and parses a hive file; a missing file is an empty hive. The folders were checked.
LSTATUS readHive(Hive hive, std::unique_ptr<Key>& out, Stamp* stamp) {
  const auto file = hiveFile(hive);
  // Never through a link, and without blocking on a file that is no regular one.
  const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno != ENOENT) return recordUnreadable(file, errno);
    out = std::make_unique<Key>();
    if (stamp) *stamp = Stamp{file.string()};
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return recordUnreadable(file, errno);
  if (!S_ISREG(st.st_mode)) return recordDamage(file, {0, "it is not a regular file"});
  if (!files::trustedFile(file, st)) return ERROR_ACCESS_DENIED;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxHiveBytes)
    return recordDamage(file, {0, "it is larger than 64 MiB"});
  std::string text(static_cast<size_t>(st.st_size), '\0');
  errno = 0;
  // A file that ends early has shrunk while it was read: only a writer that does not replace
  // it whole does that.
  if (!base::readExactly(fd.get(), text.data(), text.size())) return recordUnreadable(file, errno != 0 ? errno : EIO);
  HiveDamage damage;
  out = readHiveText(text, hiveName(hive), &damage);
  if (!out) return recordDamage(file, damage);
  if (stamp) *stamp = Stamp{file.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return ERROR_SUCCESS;
}

struct Cached {
  Stamp stamp;
  std::shared_ptr<const Key> root;
};
std::mutex gCacheMutex;
Cached gCache[2];

// The hive as it stands now; readers take no lock because writers replace the file whole.
LSTATUS snapshot(Hive hive, std::shared_ptr<const Key>& out) {
  files::clearProblem();
  if (const LSTATUS status = checkRegistryFolders(); status != ERROR_SUCCESS) return status;
  const Stamp now = stampNow(hive);
  {
    std::lock_guard lock(gCacheMutex);
    Cached& c = gCache[static_cast<int>(hive)];
    if (c.root && c.stamp == now) {
      out = c.root;
      return ERROR_SUCCESS;
    }
  }
  std::unique_ptr<Key> root;
  Stamp stamp;
  if (const LSTATUS status = readHive(hive, root, &stamp); status != ERROR_SUCCESS) return status;
  out = std::shared_ptr<const Key>(std::move(root));
  std::lock_guard lock(gCacheMutex);
  gCache[static_cast<int>(hive)] = Cached{stamp, out};
  return ERROR_SUCCESS;
}

// Writers make their copy under the hive's lock, so a copy found while holding it was left
// by a writer that was killed: each is a whole copy of the hive, and none outlives this write.
void removeLeftoverCopies(Hive hive) {
  const std::string prefix = std::string(hiveName(hive)) + ".reg" + std::string(kCopyMark);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(registryFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + kCopyRandom.size() && name.starts_with(prefix)) ::unlink(it->path().c_str());
  }
}

LSTATUS replaceHiveFile(Hive hive, const Key& root) {
  const auto file = hiveFile(hive);
  std::string temp = file.string() + std::string(kCopyMark) + std::string(kCopyRandom);
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return static_cast<LSTATUS>(files::recordWriteFailure(file, errno, ERROR_ACCESS_DENIED));
  int error = 0;
  if (!base::writeAll(fd.get(), writeHiveText(root, hiveName(hive))) || ::fsync(fd.get()) != 0) error = errno;
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  fd.reset();
  if (error == 0 && ::rename(temp.c_str(), file.c_str()) == 0) return ERROR_SUCCESS;
  if (error == 0) error = errno;
  ::unlink(temp.c_str());
  return static_cast<LSTATUS>(files::recordWriteFailure(file, error, ERROR_ACCESS_DENIED));
}

struct Change {
  LSTATUS status;
  bool changed;
};

// Runs edit on the current hive under the hive's exclusive lock and replaces the file when
// the edit changed something.
LSTATUS modifyHive(Hive hive, const std::function<Change(Key&)>& edit) {
  files::clearProblem();
  if (const LSTATUS status = checkRegistryFolders(); status != ERROR_SUCCESS) return status;
  if (!ensurePrivateFolder(registryFolder()))
    return static_cast<LSTATUS>(files::recordWriteFailure(registryFolder(), errno, ERROR_ACCESS_DENIED));
  const auto lockFile = registryFolder() / (std::string(hiveName(hive)) + ".lock");
  const base::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return static_cast<LSTATUS>(files::recordWriteFailure(lockFile, errno, ERROR_ACCESS_DENIED));
  if (!base::lockExclusive(lock.get())) return ERROR_ACCESS_DENIED;
  std::unique_ptr<Key> root;
  if (const LSTATUS status = readHive(hive, root, nullptr); status != ERROR_SUCCESS) return status;
  const Change change = edit(*root);
  if (change.status != ERROR_SUCCESS || !change.changed) return change.status;
  removeLeftoverCopies(hive);
  return replaceHiveFile(hive, *root);
}

LSTATUS findValue(HKEY hKey, LPCWSTR valueName, std::shared_ptr<const Key>& hive, const Value*& out) {
  Target t;
  if (!resolve(hKey, t)) return ERROR_INVALID_HANDLE;
  if ((t.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (const LSTATUS status = snapshot(t.hive, hive); status != ERROR_SUCCESS) return status;
  const Key* key = findKey(*hive, t.path);
  if (key == nullptr) return ERROR_KEY_DELETED;
  out = key->value(unicode::wideView(valueName));
  return out ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::optional<FileProblem> hiveProblem(HKEY root) {
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return std::nullopt;
  files::clearProblem();
  std::unique_ptr<Key> hive;
  if (checkRegistryFolders() == ERROR_SUCCESS &&
      readHive(root == HKEY_LOCAL_MACHINE ? Hive::LocalMachine : Hive::CurrentUser, hive, nullptr) == ERROR_SUCCESS)
    return std::nullopt;
  auto problem = lastFileProblem();
  files::clearProblem();
  return problem;
}

bool currentHiveStamp(HKEY root, HiveStamp& out) {
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_CURRENT_USER) return false;
  out = stampNow(root == HKEY_LOCAL_MACHINE ? Hive::LocalMachine : Hive::CurrentUser);
  return true;
}

size_t openHandleCount() {
  std::lock_guard lock(gHandlesMutex);
  return gHandles.size();
}

}  // namespace platform::registry

using namespace platform::registry;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result) {
  if (result == nullptr) return finish(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  Target base;
  if (!resolve(hKey, base)) return finish(ERROR_INVALID_HANDLE);
  if (hKey == HKEY_CLASSES_ROOT) {
    const Target user{Hive::CurrentUser, classesPath(), KEY_ALL_ACCESS};
    KeyPath path;
    std::shared_ptr<const Key> hive;
    if (targetPath(user, subKey, samDesired, path) == ERROR_SUCCESS && snapshot(user.hive, hive) == ERROR_SUCCESS &&
        findKey(*hive, path) != nullptr) {
      *result = newHandle(user.hive, std::move(path), samDesired);
      return ERROR_SUCCESS;
    }
  }
  KeyPath path;
  if (const LSTATUS status = targetPath(base, subKey, samDesired, path); status != ERROR_SUCCESS)
    return finish(status);
  std::shared_ptr<const Key> hive;
  if (const LSTATUS status = snapshot(base.hive, hive); status != ERROR_SUCCESS) return finish(status);
  if (findKey(*hive, path) == nullptr) return finish(ERROR_FILE_NOT_FOUND);
  *result = newHandle(base.hive, std::move(path), samDesired);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM samDesired, const void* securityAttributes, PHKEY result,
                        LPDWORD disposition) {
  if (result == nullptr) return finish(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  Target base;
  if (!resolve(hKey, base)) return finish(ERROR_INVALID_HANDLE);
  if ((base.access & KEY_CREATE_SUB_KEY) == 0) return finish(ERROR_ACCESS_DENIED);
  KeyPath path;
  if (const LSTATUS status = targetPath(base, subKey, samDesired, path); status != ERROR_SUCCESS)
    return finish(status);
  bool created = false;
  const LSTATUS status = modifyHive(base.hive, [&](Key& root) {
    Key* key = &root;
    for (const auto& part : path) key = &key->childOrAdd(part, created);
    return Change{ERROR_SUCCESS, created};
  });
  if (status != ERROR_SUCCESS) return finish(status);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = newHandle(base.hive, std::move(path), samDesired);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cbData) {
  if (reserved != nullptr || (data != nullptr && cbData == nullptr)) return finish(ERROR_INVALID_PARAMETER);
  std::shared_ptr<const Key> hive;
  const Value* value = nullptr;
  if (const LSTATUS status = findValue(hKey, valueName, hive, value); status != ERROR_SUCCESS)
    return finish(status);
  if (type) *type = value->type;
  if (cbData == nullptr) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(value->data.size());
  const DWORD room = *cbData;
  *cbData = size;
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < size) return finish(ERROR_MORE_DATA);
  if (size > 0) std::memcpy(data, value->data.data(), size);
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD cchClass, FILETIME* lastWriteTime) {
  if (name == nullptr || cchName == nullptr || reserved != nullptr) return finish(ERROR_INVALID_PARAMETER);
  Target t;
  if (!resolve(hKey, t)) return finish(ERROR_INVALID_HANDLE);
  if ((t.access & KEY_ENUMERATE_SUB_KEYS) == 0) return finish(ERROR_ACCESS_DENIED);
  std::shared_ptr<const Key> hive;
  if (const LSTATUS status = snapshot(t.hive, hive); status != ERROR_SUCCESS) return finish(status);
  const Key* key = findKey(*hive, t.path);
  if (key == nullptr) return finish(ERROR_KEY_DELETED);
  if (index >= key->subkeys.size()) return finish(ERROR_NO_MORE_ITEMS);
  const std::u16string& found = key->subkeys[index]->name;
  if (found.size() + 1 > *cchName) return finish(ERROR_MORE_DATA);
  std::memcpy(name, found.data(), found.size() * sizeof(WCHAR));
  name[found.size()] = 0;
  *cchName = static_cast<DWORD>(found.size());
  if (keyClass != nullptr && cchClass != nullptr && *cchClass > 0) keyClass[0] = 0;
  if (cchClass != nullptr) *cchClass = 0;
  if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData) {
  if (type != REG_SZ && type != REG_DWORD && type != REG_BINARY) return finish(ERROR_CALL_NOT_IMPLEMENTED);
  if (data == nullptr && cbData > 0) return finish(ERROR_INVALID_PARAMETER);
  const std::u16string_view name = platform::unicode::wideView(valueName);
  if (!storableName(name)) return finish(ERROR_INVALID_PARAMETER);
  Target t;
  if (!resolve(hKey, t)) return finish(ERROR_INVALID_HANDLE);
  if ((t.access & KEY_SET_VALUE) == 0) return finish(ERROR_ACCESS_DENIED);
  std::vector<uint8_t> bytes(data, data + cbData);
  return finish(modifyHive(t.hive, [&](Key& root) {
    Key* key = findKey(root, t.path);
    if (key == nullptr) return Change{ERROR_KEY_DELETED, false};
    key->setValue(name, type, std::move(bytes));
    return Change{ERROR_SUCCESS, true};
  }));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR valueName) {
  Target t;
  if (!resolve(hKey, t)) return finish(ERROR_INVALID_HANDLE);
  if ((t.access & KEY_SET_VALUE) == 0) return finish(ERROR_ACCESS_DENIED);
  const std::u16string_view name = platform::unicode::wideView(valueName);
  return finish(modifyHive(t.hive, [&](Key& root) {
    Key* key = findKey(root, t.path);
    if (key == nullptr) return Change{ERROR_KEY_DELETED, false};
    if (!key->removeValue(name)) return Change{ERROR_FILE_NOT_FOUND, false};
    return Change{ERROR_SUCCESS, true};
  }));
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM samDesired, DWORD reserved) {
  if (subKey == nullptr || subKey[0] == 0) return finish(ERROR_INVALID_PARAMETER);
  Target base;
  if (!resolve(hKey, base)) return finish(ERROR_INVALID_HANDLE);
  KeyPath path;
  if (const LSTATUS status = targetPath(base, subKey, samDesired, path); status != ERROR_SUCCESS)
    return finish(status);
  if (path.empty()) return finish(ERROR_ACCESS_DENIED);
  return finish(modifyHive(base.hive, [&](Key& root) {
    const std::u16string leaf = path.back();
    path.pop_back();
    Key* parent = findKey(root, path);
    Key* key = parent ? parent->child(leaf) : nullptr;
    if (key == nullptr) return Change{ERROR_FILE_NOT_FOUND, false};
    if (!key->subkeys.empty()) return Change{ERROR_ACCESS_DENIED, false};
    parent->removeChild(leaf);
    return Change{ERROR_SUCCESS, true};
  }));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey) { return RegDeleteKeyExW(hKey, subKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey) {
  if (subKey == nullptr || subKey[0] == 0) return finish(ERROR_CALL_NOT_IMPLEMENTED);
  Target base;
  if (!resolve(hKey, base)) return finish(ERROR_INVALID_HANDLE);
  KeyPath path;
  if (const LSTATUS status = targetPath(base, subKey, 0, path); status != ERROR_SUCCESS) return finish(status);
  if (path.empty()) return finish(ERROR_ACCESS_DENIED);
  return finish(modifyHive(base.hive, [&](Key& root) {
    const std::u16string leaf = path.back();
    path.pop_back();
    Key* parent = findKey(root, path);
    if (parent == nullptr || parent->child(leaf) == nullptr) return Change{ERROR_FILE_NOT_FOUND, false};
    parent->removeChild(leaf);
    return Change{ERROR_SUCCESS, true};
  }));
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (isPredefined(hKey)) return ERROR_SUCCESS;
  auto* handle = reinterpret_cast<KeyHandle*>(hKey);
  {
    std::lock_guard lock(gHandlesMutex);
    if (gHandles.erase(handle) == 0) return finish(ERROR_INVALID_HANDLE);
  }
  delete handle;
  return ERROR_SUCCESS;
}
