// Owners of the CryptoAPI objects the module creates: certificate contexts, stores, and
// provider, hash and key handles. Every handle lives in one of these until it is handed
// over at a C boundary (release(), on success only).
#pragma once

#include <memory>
#include <utility>

#include "base/owners.h"
#include "morv/vcore_diag.h"
#include "platform/wincrypt.h"

namespace vwcyt {

inline void freeCert(const CERT_CONTEXT* cert) { CertFreeCertificateContext(cert); }
using CertPtr = base::COwned<const CERT_CONTEXT, &freeCert>;

inline void closeStore(void* store) { CertCloseStore(store, 0); }
using StorePtr = base::COwned<void, &closeStore>;

// A provider, hash or key handle (integers in CryptoAPI, so no unique_ptr).
template <auto ReleaseFn>
class CapiHandle {
 public:
  CapiHandle() = default;
  explicit CapiHandle(ULONG_PTR handle) : h_(handle) {}
  CapiHandle(const CapiHandle&) = delete;
  CapiHandle& operator=(const CapiHandle&) = delete;
  CapiHandle(CapiHandle&& other) noexcept : h_(std::exchange(other.h_, 0)) {}
  CapiHandle& operator=(CapiHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, 0);
    }
    return *this;
  }
  ~CapiHandle() { reset(); }

  ULONG_PTR get() const { return h_; }
  // For the call that creates the handle; an earlier one is released first.
  ULONG_PTR* out() {
    reset();
    return &h_;
  }
  [[nodiscard]] ULONG_PTR release() { return std::exchange(h_, 0); }
  void reset() {
    if (h_ != 0) ReleaseFn(std::exchange(h_, 0));
  }
  explicit operator bool() const { return h_ != 0; }

 private:
  ULONG_PTR h_ = 0;
};

// A failed release is only logged: there is nothing else to do with it.
inline void releaseProvider(HCRYPTPROV provider) {
  if (!CryptReleaseContext(provider, 0)) VCORE_LOG_WIN32("CryptReleaseContext");
}
inline void destroyHash(HCRYPTHASH hash) { CryptDestroyHash(hash); }
inline void destroyKey(HCRYPTKEY key) { CryptDestroyKey(key); }

using ProvHandle = CapiHandle<&releaseProvider>;
using HashHandle = CapiHandle<&destroyHash>;
using KeyHandle = CapiHandle<&destroyKey>;

}  // namespace vwcyt
