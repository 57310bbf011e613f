#include "ptq_acx_token_kinds.h"

#include <strings.h>

#include <cstring>

#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "ptq_acx/ptq_acx_gather.h"

namespace ptq_acx {

namespace {

// Certificates of the stores and key containers need no PIN and load no module.
int noUnload() { return 0; }

constexpr TokenKind kTokenKinds[] = {
    {.name = "CSP", .rawSm2Signature = true, .gather = ptq_acx_getCSPSignCert, .certOf = cspCertOf, .hold = nullptr, .release = cspRelease,
     .pinField = nullptr, .sign = cspSign, .signHash = cspSignHash, .verifyPin = nullptr, .unload = noUnload},
    {.name = "SKF", .rawSm2Signature = false, .gather = ptq_acx_getSKFSignCert, .certOf = skfCertOf, .hold = skfHold, .release = skfRelease,
     .pinField = skfPinField, .sign = skfSign, .signHash = skfSignHash, .verifyPin = skfVerifyPin,
     .unload = vutil_skf_unloadAll},
    {.name = "PKCS11", .rawSm2Signature = false, .gather = ptq_acx_getP11SignCert, .certOf = pkcs11CertOf, .hold = pkcs11Hold, .release = pkcs11Release,
     .pinField = pkcs11PinField, .sign = pkcs11Sign, .signHash = pkcs11SignHash, .verifyPin = nullptr,
     .unload = vutil_pkcs11_unloadAll},
};

}  // namespace

const TokenKind* tokenKindOf(const char* type) {
  if (type == nullptr) return nullptr;
  for (const TokenKind& kind : kTokenKinds)
    if (strcasecmp(kind.name, type) == 0) return &kind;
  return nullptr;
}

const TokenKind* tokenKindNamed(const char* type) {
  if (type == nullptr) return nullptr;
  for (const TokenKind& kind : kTokenKinds)
    if (std::strcmp(kind.name, type) == 0) return &kind;
  return nullptr;
}

}  // namespace ptq_acx

int ptq_acx_unloadTokens() {
  for (const ptq_acx::TokenKind& kind : ptq_acx::kTokenKinds) kind.unload();
  return 0;
}
