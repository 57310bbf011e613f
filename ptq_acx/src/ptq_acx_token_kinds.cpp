#include "ptq_acx_token_kinds.h"

#include <strings.h>

#include <cstring>

#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_gather.h"

namespace ptq_acx {

namespace {

// Certificates of the stores and key containers need no PIN and load no module.
int noUnload() { return 0; }

// In the order of gathering: SKF tokens first, then the stores, then PKCS#11 tokens.
constexpr TokenKind kTokenKinds[] = {
    {.name = "SKF", .rawSm2Signature = false, .gather = ptq_acx_getSKFSignCert, .gatherEvery = gatherEverySkf,
     .certOf = skfCertOf, .hold = skfHold, .release = skfRelease, .pinField = skfPinField, .sign = skfSign,
     .signHash = skfSignHash, .verifyPin = skfVerifyPin, .unload = vutil_skf_unloadAll},
    {.name = "CSP", .rawSm2Signature = true, .gather = ptq_acx_getCSPSignCert, .gatherEvery = gatherEveryCsp,
     .certOf = cspCertOf, .hold = nullptr, .release = cspRelease, .pinField = nullptr, .sign = cspSign,
     .signHash = cspSignHash, .verifyPin = nullptr, .unload = noUnload},
    {.name = "PKCS11", .rawSm2Signature = false, .gather = ptq_acx_getP11SignCert, .gatherEvery = gatherEveryPkcs11,
     .certOf = pkcs11CertOf, .hold = pkcs11Hold, .release = pkcs11Release, .pinField = pkcs11PinField,
     .sign = pkcs11Sign, .signHash = pkcs11SignHash, .verifyPin = nullptr, .unload = vutil_pkcs11_unloadAll},
};

}  // namespace

const TokenKind* findTokenKindIgnoringCase(const char* type) {
  if (type == nullptr) return nullptr;
  for (const TokenKind& kind : kTokenKinds)
    if (strcasecmp(kind.name, type) == 0) return &kind;
  return nullptr;
}

const TokenKind* findTokenKindExact(const char* type) {
  if (type == nullptr) return nullptr;
  for (const TokenKind& kind : kTokenKinds)
    if (std::strcmp(kind.name, type) == 0) return &kind;
  return nullptr;
}

void gatherEveryKind(const char* alg, vcore_array** list) {
  for (const TokenKind& kind : kTokenKinds) kind.gatherEvery(alg, list);
}

}  // namespace ptq_acx

int ptq_acx_certinfo_needsPin(const ptq_acx_certinfo* record) {
  if (record == nullptr) return PTQ_ACX_ERR_ARG;
  const ptq_acx::TokenKind* kind = ptq_acx::findTokenKindIgnoringCase(record->type);
  // A record of no known kind is asked for its PIN as a token's would be; its signature
  // then fails on the kind.
  return kind == nullptr || kind->pinField != nullptr ? 1 : 0;
}

int ptq_acx_unloadTokens() {
  for (const ptq_acx::TokenKind& kind : ptq_acx::kTokenKinds) kind.unload();
  return 0;
}
