#include "crypt_container.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/posix.h"
#include "account.h"
#include "base/secure_buffer.h"
#include "capi_call.h"
#include "crypt_key_owners.h"
#include "file_trust.h"
#include "platform/data_folder.h"

namespace platform::capi {
namespace {

constexpr size_t kMaxFolderName = 255;  // NAME_MAX
constexpr size_t kMaxKeyBytes = 64 * 1024;
constexpr size_t kMaxCertBytes = 64 * 1024;
constexpr size_t kMaxContainers = 100000;

bool plainByte(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every byte outside [A-Za-z0-9_-] becomes %XX, so no name can climb out of the key store
// or hide as a dot file.
std::string encodeName(std::string_view name) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (plainByte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The inverse of encodeName, accepting only its own output.
bool decodeName(std::string_view folder, std::string& name) {
  base::ByteReader r(folder);
  std::string out;
  while (!r.atEnd()) {
    uint8_t c;
    if (!r.u8(c)) return false;
    if (c != '%') {
      if (!plainByte(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    uint32_t value;
    if (!r.fixedHexDigits(2, value) || plainByte(static_cast<uint8_t>(value))) return false;
    out += static_cast<char>(value);
  }
  if (out.empty() || encodeName(out) != folder) return false;
  name = std::move(out);
  return true;
}

const char* specName(DWORD keySpec) { return keySpec == AT_SIGNATURE ? "signature" : "exchange"; }
std::filesystem::path keyFile(const std::filesystem::path& folder, DWORD keySpec) {
  return folder / (std::string(specName(keySpec)) + "-key.p8");
}
std::filesystem::path certFile(const std::filesystem::path& folder, DWORD keySpec) {
  return folder / (std::string(specName(keySpec)) + "-cert.der");
}

enum class Read { Ok, Missing, Bad, Refused };

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

// Only regular files are read from the key containers: a FIFO would keep its reader waiting
// for ever. What lies there instead is named (recorded), so that a program can say which.
bool isRegularFile(const std::filesystem::path& path, mode_t mode) {
  if (S_ISREG(mode)) return true;
  const std::string word = files::shellWord(path.string());
  files::recordProblem(FileProblem{FileProblem::Kind::Damaged, path,
                                   std::string("it is ") + kindOf(mode) + ", not a regular file, and is not read",
                                   "check what it is, then move it aside: mv " + word + " " +
                                       files::shellWord(path.string() + ".aside"),
                                   NTE_KEYSET_ENTRY_BAD});
  return false;
}

// Opens a file of the data folder without following a symbolic link and without waiting (a
// FIFO or a device is refused, recorded, before it is opened, and again if it was put there
// in between); st describes the open file. ENOENT when it is missing (and flags do not
// create it).
base::UniqueFd openRegularFile(const std::filesystem::path& path, int flags, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || (flags & O_CREAT) == 0) return {};
  } else if (!isRegularFile(path, st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  base::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno != ELOOP) return {};
    isRegularFile(path, S_IFLNK);
    errno = ELOOP;
    return {};
  }
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!isRegularFile(path, st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return fd;
}

// A regular file of at most maxBytes, opened never through a symbolic link nor by waiting;
// privateOnly refuses one that the group or others may read, and one that another account
// owns or may write is refused (Refused, recorded). st describes the open file.
Read openSmallFile(const std::filesystem::path& path, size_t maxBytes, bool privateOnly, base::UniqueFd& fd,
                   struct stat& st) {
  base::UniqueFd opened = openRegularFile(path, O_RDONLY, st);
  if (!opened.valid()) return errno == ENOENT ? Read::Missing : Read::Bad;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) return Read::Bad;
  if (!files::trustedFile(path, st)) return Read::Refused;
  if (privateOnly && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    files::recordProblem(FileProblem{FileProblem::Kind::Untrusted, path,
                                     std::string("the key file is readable by ") +
                                         ((st.st_mode & 007) != 0 ? "every account" : "its group") + " (mode " + mode +
                                         ") and is not used",
                                     "chmod 600 " + files::shellWord(path.string()), NTE_KEYSET_ENTRY_BAD});
    return Read::Bad;
  }
  fd = std::move(opened);
  return Read::Ok;
}

Read readOpenedFile(const base::UniqueFd& fd, const struct stat& st, base::SecureBuffer& out) {
  base::SecureBuffer data(static_cast<size_t>(st.st_size));
  if (!base::readExactly(fd.get(), data.data(), data.size())) return Read::Bad;
  out = std::move(data);
  return Read::Ok;
}

Read readSmallFile(const std::filesystem::path& path, size_t maxBytes, bool privateOnly, base::SecureBuffer& out) {
  base::UniqueFd fd;
  struct stat st {};
  const Read opened = openSmallFile(path, maxBytes, privateOnly, fd, st);
  return opened == Read::Ok ? readOpenedFile(fd, st, out) : opened;
}

// Which file a key was decoded from. Our writers replace a key file by renaming a new one
// over it, so a changed key always comes with a new inode; size and the change times catch
// a file rewritten in place.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Keys decoded from container files, kept while their file stays the same: every signature
// opens the file to check it, but decodes it (and sets up RSA blinding) and derives its
// public half only once. A few entries suffice, since a page signs with one certificate at a
// time; the oldest goes first.
class DecodedKeyCache {
 public:
  [[nodiscard]] bool find(const std::string& path, KeyFamily family, const FileIdentity& id, DecodedKey& out) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.path != path || e.family != family || !(e.id == id)) continue;
      if (EVP_PKEY_up_ref(e.decoded.key.get()) != 1) return false;
      out.key.reset(e.decoded.key.get());
      out.publicKey = e.decoded.publicKey;
      return true;
    }
    return false;
  }

  void keep(const std::string& path, KeyFamily family, const FileIdentity& id, const DecodedKey& decoded) {
    if (EVP_PKEY_up_ref(decoded.key.get()) != 1) return;
    DecodedKey shared{PkeyPtr(decoded.key.get()), decoded.publicKey};
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path && e.family == family; });
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back({path, family, id, std::move(shared)});
  }

 private:
  static constexpr size_t kMaxEntries = 8;
  struct Entry {
    std::string path;
    KeyFamily family;
    FileIdentity id;
    DecodedKey decoded;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

DecodedKeyCache& decodedKeys() {
  // Never destroyed: a signature may still run on another thread while the process exits.
  static auto& cache = *new DecodedKeyCache;
  return cache;
}

// Files and folders of writers not yet renamed into place start with this.
constexpr std::string_view kLeftoverPrefix = ".new-";

// ERROR_SUCCESS, or the Win32 code of the failed step (recorded with the file's name).
DWORD writeFileAtomically(const std::filesystem::path& path, Bytes data) {
  std::string temp = (path.parent_path() / (std::string(kLeftoverPrefix) + "XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return files::recordWriteFailure(path, errno, NTE_FAIL);
  const bool ok = ::fchmod(fd.get(), 0600) == 0 &&
                  base::writeAll(fd.get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) &&
                  ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  int error = ok ? 0 : errno;
  fd.reset();
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return ERROR_SUCCESS;
  if (ok) error = errno;
  ::unlink(temp.c_str());
  return files::recordWriteFailure(path, error, NTE_FAIL);
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

bool isLeftover(const std::filesystem::path& path) { return path.filename().string().starts_with(kLeftoverPrefix); }

std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  return entries;
}

// A folder that held nothing but a killed writer's file never held a key: writers once made
// a new container's folder before its first file.
void sweepContainer(const std::filesystem::path& folder) {
  bool swept = false, more = false;
  std::error_code ec;
  for (const auto& entry : entriesOf(folder)) {
    if (!isLeftover(entry)) {
      more = true;
      continue;
    }
    std::filesystem::remove(entry, ec);
    swept = true;
  }
  if (swept && !more) std::filesystem::remove(folder, ec);
}

bool isThere(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool hasKey(const std::filesystem::path& folder) {
  return isThere(keyFile(folder, AT_SIGNATURE)) || isThere(keyFile(folder, AT_KEYEXCHANGE));
}

// An import's marks: written with what it adds to the key containers and removed once the
// store entry that links its key is written. Every import holds the containers' lock from
// before its first write until its marks are gone, so a mark found under the lock is one that
// an import killed in between left, beside a private key that no store entry may name.
constexpr std::string_view kImportedContainerMark = ".import-container";  // the container is the import's
std::filesystem::path importedKeyMark(const std::filesystem::path& folder, DWORD keySpec) {
  return folder / (std::string(".import-") + specName(keySpec));  // the key of that spec is the import's
}

// The container keys that store entries link to, read once, when a sweep first needs them.
class StoreLinks {
 public:
  // False when the stores cannot be read: whether a key is linked is then not known.
  bool read() {
    if (!tried_) {
      tried_ = true;
      read_ = linkedKeys(nullptr, links_) == ERROR_SUCCESS;
      files::clearProblem();  // a hive that does not read is the reading tool's to name
    }
    return read_;
  }
  bool links(const ContainerKey& key) const { return std::find(links_.begin(), links_.end(), key) != links_.end(); }

 private:
  bool tried_ = false;
  bool read_ = false;
  std::vector<ContainerKey> links_;
};

// An import whose key a store entry links is over but for its marks: the container's mark
// goes first, so that a container mark never outlives its key's (see undoImportIn).
void dropImportMarks(const std::filesystem::path& folder, DWORD keySpec) {
  std::error_code ec;
  std::filesystem::remove(folder / kImportedContainerMark, ec);
  std::filesystem::remove(importedKeyMark(folder, keySpec), ec);
}

// Takes out what an import marked for keySpec: its container, or the key (with the
// certificate beside it) that it added to a container; the mark goes last, so that what a
// failed removal leaves is found again.
void undoImportIn(const std::filesystem::path& folder, DWORD keySpec) {
  if (!isThere(importedKeyMark(folder, keySpec))) return;
  std::error_code ec;
  if (isThere(folder / kImportedContainerMark)) {
    std::filesystem::remove_all(folder, ec);
    return;
  }
  std::filesystem::remove(keyFile(folder, keySpec), ec);
  std::filesystem::remove(certFile(folder, keySpec), ec);
  if (!isThere(keyFile(folder, keySpec))) std::filesystem::remove(importedKeyMark(folder, keySpec), ec);
}

// Keys of killed imports: a marked key that no store entry links goes; a marked key that one
// links (the import was killed after writing the store) keeps its place and loses its marks.
// Nothing marked goes while the stores cannot be read.
void sweepUnfinishedImports(const SoftwareCsp& csp, const std::filesystem::path& folder, StoreLinks& links) {
  std::string name;
  if (!decodeName(folder.filename().string(), name)) return;
  for (const DWORD keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    if (!isThere(importedKeyMark(folder, keySpec))) continue;
    if (!links.read()) return;
    if (links.links(ContainerKey{{&csp, name}, keySpec}))
      dropImportMarks(folder, keySpec);
    else
      undoImportIn(folder, keySpec);
  }
}

// What writers killed before they were done left: temporary files in containers, staged
// containers in the key stores, and the keys of imports killed before their store entry was
// written. Every writer holds the containers' lock, so under it none of them is still at work.
void sweepLeftovers() {
  std::vector<std::string_view> swept;
  StoreLinks links;
  std::error_code ec;
  for (const SoftwareCsp& csp : softwareCsps()) {
    if (std::find(swept.begin(), swept.end(), csp.keyStore) != swept.end()) continue;
    swept.push_back(csp.keyStore);
    for (const auto& entry : entriesOf(keyStoreFolder(csp))) {
      if (isLeftover(entry)) {
        std::filesystem::remove_all(entry, ec);
      } else if (isFolder(entry)) {
        sweepContainer(entry);
        sweepUnfinishedImports(csp, entry, links);
      }
    }
  }
}

// A new container is made whole in a staged folder and renamed into place, so that a writer
// killed half way leaves no container, only a staged folder that the next writer sweeps away.
// An import's container arrives with its marks.
DWORD createContainerWith(const std::filesystem::path& folder, DWORD keySpec, Bytes pkcs8, Bytes certificate,
                          bool markAsImport) {
  if (!ensurePrivateFolder(folder.parent_path())) return files::recordWriteFailure(folder.parent_path(), errno, NTE_FAIL);
  std::string staged = (folder.parent_path() / (std::string(kLeftoverPrefix) + "XXXXXX")).string();
  if (::mkdtemp(staged.data()) == nullptr) return files::recordWriteFailure(folder, errno, NTE_FAIL);
  DWORD status = ERROR_SUCCESS;
  if (markAsImport) {
    status = writeFileAtomically(importedKeyMark(staged, keySpec), {});
    if (status == ERROR_SUCCESS) status = writeFileAtomically(std::filesystem::path(staged) / kImportedContainerMark, {});
  }
  if (status == ERROR_SUCCESS) status = writeFileAtomically(keyFile(staged, keySpec), pkcs8);
  if (status == ERROR_SUCCESS && !certificate.empty()) status = writeFileAtomically(certFile(staged, keySpec), certificate);
  if (status == ERROR_SUCCESS && ::rename(staged.c_str(), folder.c_str()) != 0)
    status = files::recordWriteFailure(folder, errno, NTE_FAIL);
  if (status == ERROR_SUCCESS) return ERROR_SUCCESS;
  std::error_code ec;
  std::filesystem::remove_all(staged, ec);
  return status;
}

// The lock file held by this process's outermost ContainerLock; both change only under
// stateLock().
base::UniqueFd gContainerLockFile;
int gContainerLockDepth = 0;

base::UniqueFd takeContainerLockFile() {
  const std::filesystem::path folder = dataFolder() / "csp";
  if (!files::trustedFolders(folder) || !ensurePrivateFolder(folder)) return {};
  struct stat st {};
  base::UniqueFd fd = openRegularFile(folder / ".lock", O_RDWR | O_CREAT, st);
  if (!fd.valid() || !base::lockExclusive(fd.get())) return {};
  return fd;
}

}  // namespace

ContainerLock::ContainerLock() : state_(stateLock()) {
  if (gContainerLockDepth == 0) gContainerLockFile = takeContainerLockFile();
  held_ = gContainerLockFile.valid();
  if (held_) ++gContainerLockDepth;
}

ContainerLock::~ContainerLock() {
  if (!held_) return;
  if (--gContainerLockDepth == 0) gContainerLockFile.reset();
}

std::filesystem::path keyStoreFolder(const SoftwareCsp& csp) { return dataFolder() / "csp" / csp.keyStore; }

bool containerFolder(const SoftwareCsp& csp, std::string_view name, std::filesystem::path& folder) {
  const std::string encoded = encodeName(name);
  if (encoded.empty() || encoded.size() > kMaxFolderName) return false;
  folder = keyStoreFolder(csp) / encoded;
  return true;
}

std::string defaultContainerName() {
  const auto account = accountOf(geteuid());
  return account && !account->name.empty() ? account->name : "user";
}

DWORD listContainers(const SoftwareCsp& csp, std::vector<std::string>& names) {
  std::vector<std::string> found;
  const auto root = keyStoreFolder(csp);
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) {
    names.clear();
    return ec == std::errc::no_such_file_or_directory ? ERROR_SUCCESS : NTE_FAIL;
  }
  for (; it != end && found.size() < kMaxContainers; it.increment(ec)) {
    std::string name;
    if (isFolder(it->path()) && decodeName(it->path().filename().string(), name)) found.push_back(std::move(name));
  }
  if (ec) return NTE_FAIL;
  std::sort(found.begin(), found.end());
  names = std::move(found);
  return ERROR_SUCCESS;
}

bool containerExists(const std::filesystem::path& folder) { return isFolder(folder); }

DWORD createContainer(const std::filesystem::path& folder) {
  const ContainerLock lock;
  if (!lock.held()) return NTE_FAIL;
  if (!files::trustedFolders(folder.parent_path())) return NTE_PERM;
  sweepLeftovers();
  if (!ensurePrivateFolder(folder.parent_path())) return NTE_FAIL;
  if (::mkdir(folder.c_str(), 0700) == 0) return ERROR_SUCCESS;
  return errno == EEXIST ? NTE_EXISTS : NTE_FAIL;
}

DWORD deleteContainer(const std::filesystem::path& folder) {
  const ContainerLock lock;
  if (!lock.held()) return NTE_FAIL;
  sweepLeftovers();
  if (!isFolder(folder)) return NTE_BAD_KEYSET;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return ec ? NTE_FAIL : ERROR_SUCCESS;
}

DWORD parsePrivateKey(Bytes pkcs8, KeyFamily family, PkeyPtr& key) {
  base::ByteReader whole(pkcs8), body;
  if (!whole.derElement(0x30, body) || !whole.atEnd() || pkcs8.size() > LONG_MAX) return NTE_KEYSET_ENTRY_BAD;
  const unsigned char* p = pkcs8.data();
  base::COwned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  if (!info || p != pkcs8.data() + pkcs8.size()) return NTE_KEYSET_ENTRY_BAD;
  PkeyPtr parsed(EVP_PKCS82PKEY(info.get()));
  if (!parsed) return NTE_KEYSET_ENTRY_BAD;
  bool fits = EVP_PKEY_is_a(parsed.get(), family == KeyFamily::Rsa ? "RSA" : "SM2");
  if (fits && family == KeyFamily::Sm2) {
    char group[16] = {};
    size_t length = 0;
    fits = EVP_PKEY_get_group_name(parsed.get(), group, sizeof group, &length) == 1 && std::string_view(group) == "SM2";
  }
  if (!fits) return NTE_BAD_KEY;
  key = std::move(parsed);
  return ERROR_SUCCESS;
}

// From the cache while the file is the one it was decoded from, else decoded (with its
// public half) and kept.
DWORD readDecodedKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family, DecodedKey& out) {
  files::clearProblem();
  if (!files::trustedFolders(folder)) return NTE_PERM;
  const std::filesystem::path path = keyFile(folder, keySpec);
  base::UniqueFd fd;
  struct stat st {};
  base::SecureBuffer bytes;
  Read read = openSmallFile(path, kMaxKeyBytes, true, fd, st);
  const FileIdentity id = FileIdentity::of(st);
  if (read == Read::Ok && decodedKeys().find(path.string(), family, id, out)) return ERROR_SUCCESS;
  if (read == Read::Ok) read = readOpenedFile(fd, st, bytes);
  switch (read) {
    case Read::Missing:
      return NTE_NO_KEY;
    case Read::Bad:
      return NTE_KEYSET_ENTRY_BAD;
    case Read::Refused:
      return NTE_PERM;
    case Read::Ok:
      break;
  }
  DecodedKey decoded;
  if (parsePrivateKey(Bytes(bytes.data(), bytes.size()), family, decoded.key) != ERROR_SUCCESS)
    return NTE_KEYSET_ENTRY_BAD;
  if (PublicKeyInfo info; publicKeyInfoOf(decoded.key.get(), info) == ERROR_SUCCESS)
    decoded.publicKey = std::make_shared<const PublicKeyInfo>(std::move(info));
  decodedKeys().keep(path.string(), family, id, decoded);
  out = std::move(decoded);
  return ERROR_SUCCESS;
}

DWORD readContainerKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family, PkeyPtr& key) {
  DecodedKey decoded;
  const DWORD status = readDecodedKey(folder, keySpec, family, decoded);
  if (status == ERROR_SUCCESS) key = std::move(decoded.key);
  return status;
}

DWORD readContainerPublicKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family,
                             std::shared_ptr<const PublicKeyInfo>& key) {
  DecodedKey decoded;
  if (const DWORD status = readDecodedKey(folder, keySpec, family, decoded); status != ERROR_SUCCESS) return status;
  if (!decoded.publicKey) return NTE_BAD_KEY;
  key = std::move(decoded.publicKey);
  return ERROR_SUCCESS;
}

DWORD readContainerCert(const std::filesystem::path& folder, DWORD keySpec, std::vector<uint8_t>& der) {
  files::clearProblem();
  if (!files::trustedFolders(folder)) return NTE_PERM;
  base::SecureBuffer bytes;
  switch (readSmallFile(certFile(folder, keySpec), kMaxCertBytes, false, bytes)) {
    case Read::Missing:
      return NTE_NOT_FOUND;
    case Read::Bad:
      return NTE_KEYSET_ENTRY_BAD;
    case Read::Refused:
      return NTE_PERM;
    case Read::Ok:
      break;
  }
  ParsedCert parsed;
  if (!parseCertificate(Bytes(bytes.data(), bytes.size()), parsed)) return NTE_KEYSET_ENTRY_BAD;
  der.assign(bytes.data(), bytes.data() + bytes.size());
  return ERROR_SUCCESS;
}

DWORD writeContainerFiles(const std::filesystem::path& folder, DWORD keySpec, Bytes pkcs8, Bytes certificate,
                          bool markAsImport) {
  files::clearProblem();
  const ContainerLock lock;
  if (!lock.held()) return NTE_FAIL;
  if (!files::trustedFolders(folder)) return NTE_PERM;
  sweepLeftovers();
  if (!isFolder(folder)) return createContainerWith(folder, keySpec, pkcs8, certificate, markAsImport);
  // A key of that spec that is there already is not the import's to take away again.
  if (markAsImport && !isThere(keyFile(folder, keySpec)))
    if (const DWORD status = writeFileAtomically(importedKeyMark(folder, keySpec), {}); status != ERROR_SUCCESS)
      return status;
  // The certificate goes first: a writer killed between the two leaves a certificate
  // without its key, never a key that no certificate names.
  if (certificate.empty()) {
    std::error_code ec;
    std::filesystem::remove(certFile(folder, keySpec), ec);
    if (ec) return NTE_FAIL;
  } else if (const DWORD status = writeFileAtomically(certFile(folder, keySpec), certificate); status != ERROR_SUCCESS) {
    return status;
  }
  return writeFileAtomically(keyFile(folder, keySpec), pkcs8);
}

DWORD removeContainerKeys(const std::filesystem::path& folder, std::span<const DWORD> keySpecs, bool& containerRemoved) {
  containerRemoved = false;
  const ContainerLock lock;
  if (!lock.held()) return NTE_FAIL;
  if (!files::trustedFolders(folder)) return NTE_PERM;
  sweepLeftovers();
  if (!isFolder(folder)) return NTE_BAD_KEYSET;
  std::error_code ec;
  for (const DWORD keySpec : keySpecs)
    for (const auto& file : {keyFile(folder, keySpec), certFile(folder, keySpec)})
      if (std::filesystem::remove(file, ec); ec) return files::recordWriteFailure(file, ec.value(), NTE_FAIL);
  if (hasKey(folder)) return ERROR_SUCCESS;
  std::filesystem::remove_all(folder, ec);
  if (ec) return files::recordWriteFailure(folder, ec.value(), NTE_FAIL);
  containerRemoved = true;
  return ERROR_SUCCESS;
}

void finishImport(const std::filesystem::path& folder, DWORD keySpec) {
  const ContainerLock lock;
  if (lock.held()) dropImportMarks(folder, keySpec);
}

void undoImport(const std::filesystem::path& folder, DWORD keySpec) {
  const ContainerLock lock;
  if (lock.held()) undoImportIn(folder, keySpec);
}

}  // namespace platform::capi
