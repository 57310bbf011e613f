// Key containers as folders of files (internal): csp/<key store>/<container>/ with
// <spec>-key.p8 and <spec>-cert.der, where spec is "signature" or "exchange".
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/owners.h"
#include "crypt_csp.h"
#include "crypt_der.h"
#include "crypt_public_key.h"

namespace platform::capi {

using PkeyPtr = base::COwned<EVP_PKEY, &EVP_PKEY_free>;

// The key containers are shared by processes: whatever creates, changes or removes one, and
// whatever reads containers to decide such a change, holds this lock (a file lock on csp/.lock
// in the data folder, taken once however deeply holders in one process nest). A holder may
// change the registry's hives while holding it, never the other way round.
class ContainerLock {
 public:
  ContainerLock();
  ~ContainerLock();
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;
  // False when the lock file could not be taken; the holder must then change nothing.
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::lock_guard<std::recursive_mutex> state_;
  bool held_ = false;
};

std::filesystem::path keyStoreFolder(const SoftwareCsp& csp);
// The folder of a container name (UTF-8); false when the name is empty or its folder name
// would pass 255 bytes.
[[nodiscard]] bool containerFolder(const SoftwareCsp& csp, std::string_view name, std::filesystem::path& folder);
// The user's default container name (the login name, as Windows uses).
std::string defaultContainerName();

// The containers of the CSP's key store, in byte order of their names; folders whose names
// are not in the stand-in's form are passed over.
DWORD listContainers(const SoftwareCsp& csp, std::vector<std::string>& names);
bool containerExists(const std::filesystem::path& folder);
// Every call below that changes a container first removes what writers killed before they
// were done left in the key stores: temporary files, staged containers, and what an import
// killed before its store entry was written added (see writeContainerFiles).
DWORD createContainer(const std::filesystem::path& folder);  // NTE_EXISTS when it is there
DWORD deleteContainer(const std::filesystem::path& folder);  // NTE_BAD_KEYSET when it is not

// Only regular files are read, opened without following a link and without waiting. Both
// readers clear the last FileProblem first and record one for a file they refuse: another
// account's or one others may write (NTE_PERM), or one that is not a regular file (a FIFO,
// say: NTE_KEYSET_ENTRY_BAD).
// NTE_NO_KEY when the container has no such key; NTE_KEYSET_ENTRY_BAD for a file that is
// not a PKCS#8 key of the CSP's family or that others may read.
DWORD readContainerKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family, PkeyPtr& key);
// A container key with its public half (null when that does not encode).
struct DecodedKey {
  PkeyPtr key;
  std::shared_ptr<const PublicKeyInfo> publicKey;
};
// The key as the file is on disk now, with its public half: the file is opened and checked
// at every call, but the key is decoded and its half derived only once per file. The codes of
// readContainerKey.
DWORD readDecodedKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family, DecodedKey& out);
// Only the public half; NTE_BAD_KEY for a key whose public half does not encode.
DWORD readContainerPublicKey(const std::filesystem::path& folder, DWORD keySpec, KeyFamily family,
                             std::shared_ptr<const PublicKeyInfo>& key);
// NTE_NOT_FOUND without a certificate; NTE_KEYSET_ENTRY_BAD for a file that is not one.
DWORD readContainerCert(const std::filesystem::path& folder, DWORD keySpec, std::vector<uint8_t>& der);
// Creates the container when needed (whole, with its files) and replaces the files of that
// key atomically (mode 0600). With markAsImport, what the call adds (a new container, or a
// key of a spec the container lacked) carries an import's marks until finishImport: the
// next change under the containers' lock takes out a marked key that no store entry links.
DWORD writeContainerFiles(const std::filesystem::path& folder, DWORD keySpec, Bytes pkcs8, Bytes certificate,
                          bool markAsImport = false);
// The import's store entry links its key now: its marks go.
void finishImport(const std::filesystem::path& folder, DWORD keySpec);
// The import failed: what it added and marked goes (its container, or its key with the
// certificate beside it); a key that was there before it stays.
void undoImport(const std::filesystem::path& folder, DWORD keySpec);
// Removes those keys with their certificates, and the container when no key is left in it
// (containerRemoved). NTE_BAD_KEYSET when there is no container; a file that cannot be
// removed is recorded.
DWORD removeContainerKeys(const std::filesystem::path& folder, std::span<const DWORD> keySpecs, bool& containerRemoved);

// A PKCS#8 DER key of the family, the DER filling the input exactly.
DWORD parsePrivateKey(Bytes pkcs8, KeyFamily family, PkeyPtr& key);

}  // namespace platform::capi
