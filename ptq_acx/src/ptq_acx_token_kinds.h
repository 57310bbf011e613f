// The kinds of token the core signs with (CryptoAPI certificates, SKF and PKCS#11 tokens):
// one row each holding everything the core does differently per kind, so that a new kind is
// a new row. Beside its row a new kind needs what no row can hold: its provider list in the
// registry (ptq_acx_gather.h), the PtqAcxSigner and error rows that map its library's codes
// (ptq_acx_sign.h), and the failure lines of SignStep.
#pragma once

#include <cstddef>

#include "morv/vcore_array.h"
#include "platform/wincrypt.h"
#include "ptq_acx/ptq_acx_cert.h"

namespace ptq_acx {

// One signature over data or over a digest with a record's key.
struct SignStep {
  const char* op;       // "ptq_acx_sign" / "ptq_acx_p7sign"
  // Log lines of a failed signature, per kind that writes its own.
  const char* skfFail;
  const char* p11Fail;
  const ptq_acx_certinfo* record;
  int digest;
  const unsigned char* data;
  int len;
  unsigned char* sig;  // the signature, big-endian
};

struct TokenKind {
  const char* name;  // the type text of found entries and records
  // Its SM2 signatures come as r || s (CryptoAPI's form, made big-endian), not as DER.
  bool rawSm2Signature;
  // Appends the kind's signing certificates of one provider (every provider where it is
  // null) to list: their count or the core's code.
  int (*gather)(const char* provider, const char* alg, vcore_array** list);
  // Appends the kind's signing certificates of every provider it knows to list, logging
  // and passing over a provider that fails. The rows' order is the order of gathering.
  int (*gatherEvery)(const char* alg, vcore_array** list);
  // A new certificate context of a found entry's handle, or null.
  PCCERT_CONTEXT (*certOf)(const void* handle);
  // The record takes its own reference of a found entry's handle; null where it needs none.
  void (*hold)(void* handle, ptq_acx_certinfo* record);
  // Releases a found entry's handle.
  void (*release)(void* handle);
  // The PIN field of a record's token and its size; null where the kind has none, and then
  // no PIN is asked for before its signature.
  char* (*pinField)(void* token, size_t& size);
  // The signature's length, or the core's code.
  int (*sign)(const SignStep& step);
  int (*signHash)(const SignStep& step);
  // 0, or the core's code when the token refuses the PIN; remaining: the tries left.
  int (*verifyPin)(ptq_acx_certinfo* record, int* remaining);
  // Unloads the kind's token modules; safe to run twice.
  int (*unload)();
};

// The kind of a found entry's or a record's type text, without regard to case; null for none.
const TokenKind* findTokenKindIgnoringCase(const char* type);
// The kind a caller names, exactly as written; null for none.
const TokenKind* findTokenKindExact(const char* type);
// Runs every row's gatherEvery in the rows' order.
void gatherEveryKind(const char* alg, vcore_array** list);

// The rows' steps, beside the code they belong to.
int gatherEverySkf(const char* alg, vcore_array** list);
int gatherEveryCsp(const char* alg, vcore_array** list);
int gatherEveryPkcs11(const char* alg, vcore_array** list);
PCCERT_CONTEXT cspCertOf(const void* handle);
PCCERT_CONTEXT skfCertOf(const void* handle);
PCCERT_CONTEXT pkcs11CertOf(const void* handle);
void skfHold(void* handle, ptq_acx_certinfo* record);
void pkcs11Hold(void* handle, ptq_acx_certinfo* record);
void cspRelease(void* handle);
void skfRelease(void* handle);
void pkcs11Release(void* handle);
char* skfPinField(void* token, size_t& size);
char* pkcs11PinField(void* token, size_t& size);
int cspSign(const SignStep& step);
int cspSignHash(const SignStep& step);
int skfSign(const SignStep& step);
int skfSignHash(const SignStep& step);
int pkcs11Sign(const SignStep& step);
int pkcs11SignHash(const SignStep& step);
int skfVerifyPin(ptq_acx_certinfo* record, int* remaining);

}  // namespace ptq_acx
