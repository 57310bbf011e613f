// Administration of the CryptoAPI stand-in's data (see platform/wincrypt.h for where it
// lives): registering the software CSPs and importing a PKCS#12 credential into a system
// store and a key container, and removing a store's certificate with its key. Used by the
// admin command velmo_capi and by test fixtures.
// Results are Win32 or CryptoAPI error codes, ERROR_SUCCESS on success.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wincrypt.h"

namespace platform::capi {

inline constexpr char16_t kEnhancedRsaAesProvider[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr char16_t kBaseProvider[] = u"Microsoft Base Cryptographic Provider v1.0";
// The SM2 CSP's vendor name (see platform/wincrypt.h for its behaviour).
inline constexpr char16_t kSm2Provider[] = u"Velmo SM2 Cryptographic Service Provider";

// Registers the three software CSPs with their types, and the Base CSP and the AES CSP as
// the defaults of types PROV_RSA_FULL and PROV_RSA_AES. Running it again changes nothing.
DWORD registerSoftwareProviders();

// Puts a private key (PKCS#8 DER) and, when given, its certificate (DER) into the container
// as its key keySpec (AT_SIGNATURE or AT_KEYEXCHANGE), creating the container when needed
// and replacing a key of that spec. The key must suit the CSP (RSA, or SM2): NTE_BAD_KEY.
DWORD writeKeyContainer(const std::u16string& provider, const std::u16string& container, DWORD keySpec,
                        std::span<const uint8_t> pkcs8, std::span<const uint8_t> certificate);

struct ImportOptions {
  std::u16string store = u"MY";
  bool localMachine = false;  // HKLM's store instead of the current user's
  std::u16string provider;    // empty: the AES CSP for RSA, the SM2 CSP for SM2
  std::u16string container;   // empty: a new name in GUID form
  DWORD keySpec = 0;          // 0: AT_KEYEXCHANGE for RSA, AT_SIGNATURE for SM2
};

// A key container as the admin names it: a CSP that reaches it, and its name; with a key
// spec, one key of it.
struct KeyContainer {
  std::u16string provider;
  std::u16string container;
  DWORD keySpec = 0;  // 0: the whole container
};

struct ImportResult {
  std::u16string provider;
  std::u16string container;
  DWORD keySpec = 0;
  std::string thumbprint;                // upper-case hex, the store entry's key name
  std::vector<uint8_t> certificate;      // DER
  std::vector<KeyContainer> removed;     // the key the store's entry linked to before, or its container
  std::vector<KeyContainer> keptWithKey; // that key, left because another certificate is kept with it
};

// Opens the PKCS#12, with or without a MAC (ERROR_INVALID_PASSWORD for a wrong password,
// CRYPT_E_ASN1_BADTAG for one that is not PKCS#12 or holds no key and its certificate),
// writes the key and certificate into the container, adds the certificate to the store
// (created when missing) and links the store's entry to the container
// (CERT_KEY_PROV_INFO_PROP_ID). A container that holds another key under that key spec is
// left as it is, with nothing imported: NTE_EXISTS, or NTE_KEYSET_ENTRY_BAD when that key
// does not read; result then names the provider, container and key spec only. The same key
// again is written over. When the store held the certificate already, linked to another
// container key, that key is removed as removeCertificate removes one. Runs under the key
// containers' lock; a failure removes what the call added (a container it made, or a key it
// added to one). What it adds is marked as an import's until the store entry is written, so
// that the next change of the containers takes it out when the import was killed in between.
// When only the removal of the previous key fails, the import stands: result is filled and
// the removal's error returned.
DWORD importPkcs12(std::span<const uint8_t> pkcs12, const char* password, const ImportOptions& options,
                   ImportResult& result);

struct RemoveOptions {
  std::u16string store = u"MY";
  bool localMachine = false;
  bool keepKey = false;  // leave the key containers as they are
};

struct RemoveResult {
  bool certificateRemoved = false;        // an error after it concerns the containers
  std::vector<KeyContainer> removed;      // whole containers, or single keys of containers that keep another
  std::vector<KeyContainer> keptWithKey;  // keys that are the certificate's, kept with another certificate
};

// Removes the certificate with that SHA-1 thumbprint (hex, either case) from the store and,
// unless keepKey, its key (with the certificate kept beside it) from every software CSP
// container that holds it under a key spec no other entry of any system store (the current
// user's or the local machine's) links to, whichever certificate lies beside it; a container
// left without a key goes whole. A copy kept beside another certificate that a store still
// holds stays, named in keptWithKey. ERROR_FILE_NOT_FOUND when the store does not exist,
// CRYPT_E_NOT_FOUND when it lacks the certificate. Runs under the key containers' lock; when
// the containers or the stores cannot be read, nothing is removed: a container file that is
// refused (another account's, one others may write or read, or not a regular file) gives
// its error, and lastFileProblem() names it.
DWORD removeCertificate(std::string_view thumbprint, const RemoveOptions& options, RemoveResult& result);

}  // namespace platform::capi
