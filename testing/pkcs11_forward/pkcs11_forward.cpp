// A PKCS#11 module for tests: it passes every call to a real module (SoftHSM2) and lets a
// test watch and disturb the traffic. Everything is read from the environment at each
// call, so a test can change it between calls:
//   VELMO_P11FWD_TARGET  the real module (default: the SoftHSM2 found when this was built)
//   VELMO_P11FWD_LOG     a file that gets one line per call: "<function> #<n> <details> rv=0x<hex>"
//                        (n counts the calls of that function; no PIN is written)
//   VELMO_P11FWD_INJECT  comma-separated rules "<function>[#<n>]=[after:]<code>": the n-th call
//                        (without #n: every call) answers code instead of the real module, or,
//                        with "after:", once the real module has done the call
//   VELMO_P11FWD_TAMPER  comma-separated rules "<function>[#<n>][:<attribute>]=<value>": after
//                        the real call, the length or count it wrote becomes value (C_GetSlotList's
//                        count, C_FindObjects' count, C_Sign's signature length, and
//                        C_GetAttributeValue's length of the attribute)
// Builds of this module may hide entry points (VELMO_P11FWD_HIDDEN and a version script), to
// stand for modules that lack them.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Rule {
  std::string function;
  unsigned long callNumber = 0;  // 0: every call
  std::optional<CK_ULONG> attribute;
  bool after = false;
  CK_ULONG value = 0;
};

bool parseNumber(std::string_view text, CK_ULONG& out) {
  const std::string digits(text);
  if (digits.empty()) return false;
  char* end = nullptr;
  out = std::strtoul(digits.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// "<function>[#<n>][:<attribute>]=[after:]<value>"; a malformed rule is ignored.
std::optional<Rule> parseRule(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view left = text.substr(0, eq);
  std::string_view right = text.substr(eq + 1);
  Rule rule;
  if (const size_t colon = left.find(':'); colon != std::string_view::npos) {
    CK_ULONG attribute = 0;
    if (!parseNumber(left.substr(colon + 1), attribute)) return std::nullopt;
    rule.attribute = attribute;
    left = left.substr(0, colon);
  }
  if (const size_t hash = left.find('#'); hash != std::string_view::npos) {
    if (!parseNumber(left.substr(hash + 1), rule.callNumber)) return std::nullopt;
    left = left.substr(0, hash);
  }
  constexpr std::string_view kAfter = "after:";
  if (right.substr(0, kAfter.size()) == kAfter) {
    rule.after = true;
    right = right.substr(kAfter.size());
  }
  if (!parseNumber(right, rule.value)) return std::nullopt;
  rule.function = std::string(left);
  return rule;
}

std::vector<Rule> readRules(const char* variable) {
  std::vector<Rule> rules;
  const char* text = std::getenv(variable);
  if (text == nullptr) return rules;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (auto rule = parseRule(rest.substr(0, comma))) rules.push_back(*rule);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return rules;
}

bool isHidden(const char* function) {
  std::string_view hidden(VELMO_P11FWD_HIDDEN);
  while (!hidden.empty()) {
    const size_t comma = hidden.find(',');
    if (hidden.substr(0, comma) == function) return true;
    if (comma == std::string_view::npos) break;
    hidden = hidden.substr(comma + 1);
  }
  return false;
}

// The real module, loaded at the first call and finalised and unloaded with this one.
struct Target {
  void* library = nullptr;
  CK_FUNCTION_LIST* functions = nullptr;
  bool initialized = false;
  std::map<std::string, unsigned long> calls;

  ~Target() {
    if (initialized) functions->C_Finalize(nullptr);
    if (library != nullptr) dlclose(library);
  }
};

Target& target() {
  static Target t;
  return t;
}

CK_FUNCTION_LIST* real() {
  Target& t = target();
  if (t.functions != nullptr) return t.functions;
  const char* path = std::getenv("VELMO_P11FWD_TARGET");
  t.library = dlopen(path != nullptr ? path : VELMO_SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (t.library == nullptr) return nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(t.library, "C_GetFunctionList"));
  if (getList == nullptr || getList(&t.functions) != CKR_OK) t.functions = nullptr;
  return t.functions;
}

class Call {
 public:
  explicit Call(const char* function) : function_(function), number_(++target().calls[function]) {}

  // Asks the real module through ask unless a rule answers in its place; an "after:" rule
  // replaces the real answer.
  template <class Ask>
  CK_RV run(Ask ask) const {
    const std::optional<Rule> rule = matching("VELMO_P11FWD_INJECT", std::nullopt);
    if (rule && !rule->after) return rule->value;
    const CK_RV rv = real() != nullptr ? ask(*real()) : CKR_GENERAL_ERROR;
    return rule ? rule->value : rv;
  }

  // Replaces value with a tamper rule's value for this call (and attribute).
  void tamper(CK_ULONG& value, std::optional<CK_ULONG> attribute = std::nullopt) const {
    if (const std::optional<Rule> rule = matching("VELMO_P11FWD_TAMPER", attribute)) value = rule->value;
  }

  void log(CK_RV rv, const std::string& details = {}) const {
    const char* path = std::getenv("VELMO_P11FWD_LOG");
    if (path == nullptr) return;
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) return;
    std::fprintf(file, "%s #%lu %s%srv=0x%lx\n", function_, number_, details.c_str(), details.empty() ? "" : " ", rv);
    std::fclose(file);
  }

 private:
  std::optional<Rule> matching(const char* variable, std::optional<CK_ULONG> attribute) const {
    for (const Rule& rule : readRules(variable)) {
      if (rule.function != function_ || (rule.callNumber != 0 && rule.callNumber != number_)) continue;
      if (rule.attribute == attribute) return rule;
    }
    return std::nullopt;
  }

  const char* function_;
  unsigned long number_;
};

std::string hex(CK_ULONG value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

}  // namespace

extern "C" {

// Calls the real module unchanged, logged and open to injected answers.
#define VELMO_FORWARD(name, params, args)                         \
  CK_RV name params {                                             \
    const Call call(#name);                                       \
    const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.name args; }); \
    call.log(rv);                                                 \
    return rv;                                                    \
  }

VELMO_FORWARD(C_GetInfo, (CK_INFO_PTR info), (info))
VELMO_FORWARD(C_GetSlotInfo, (CK_SLOT_ID slot, CK_SLOT_INFO_PTR info), (slot, info))
VELMO_FORWARD(C_GetTokenInfo, (CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info), (slot, info))
VELMO_FORWARD(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved), (flags, slot, reserved))
VELMO_FORWARD(C_GetMechanismList, (CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count), (slot, list, count))
VELMO_FORWARD(C_GetMechanismInfo, (CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info), (slot, type, info))
VELMO_FORWARD(C_InitToken, (CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label), (slot, pin, pinLen, label))
VELMO_FORWARD(C_InitPIN, (CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen), (s, pin, pinLen))
VELMO_FORWARD(C_SetPIN, (CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen), (s, oldPin, oldLen, newPin, newLen))
VELMO_FORWARD(C_CloseAllSessions, (CK_SLOT_ID slot), (slot))
VELMO_FORWARD(C_GetSessionInfo, (CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info), (s, info))
VELMO_FORWARD(C_GetOperationState, (CK_SESSION_HANDLE s, CK_BYTE_PTR state, CK_ULONG_PTR len), (s, state, len))
VELMO_FORWARD(C_SetOperationState, (CK_SESSION_HANDLE s, CK_BYTE_PTR state, CK_ULONG len, CK_OBJECT_HANDLE encKey, CK_OBJECT_HANDLE authKey), (s, state, len, encKey, authKey))
VELMO_FORWARD(C_Logout, (CK_SESSION_HANDLE s), (s))
VELMO_FORWARD(C_CreateObject, (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR object), (s, templ, count, object))
VELMO_FORWARD(C_CopyObject, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR copy), (s, object, templ, count, copy))
VELMO_FORWARD(C_DestroyObject, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object), (s, object))
VELMO_FORWARD(C_GetObjectSize, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ULONG_PTR size), (s, object, size))
VELMO_FORWARD(C_SetAttributeValue, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count), (s, object, templ, count))
VELMO_FORWARD(C_FindObjectsInit, (CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR templ, CK_ULONG count), (s, templ, count))
VELMO_FORWARD(C_FindObjectsFinal, (CK_SESSION_HANDLE s), (s))
VELMO_FORWARD(C_EncryptInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key), (s, m, key))
VELMO_FORWARD(C_Encrypt, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_EncryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_EncryptFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, out, outLen))
VELMO_FORWARD(C_DecryptInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key), (s, m, key))
VELMO_FORWARD(C_Decrypt, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_DecryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_DecryptFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, out, outLen))
VELMO_FORWARD(C_DigestInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m), (s, m))
VELMO_FORWARD(C_Digest, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_DigestUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen), (s, in, inLen))
VELMO_FORWARD(C_DigestKey, (CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key), (s, key))
VELMO_FORWARD(C_DigestFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, out, outLen))
VELMO_FORWARD(C_SignUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen), (s, in, inLen))
VELMO_FORWARD(C_SignFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, out, outLen))
VELMO_FORWARD(C_SignRecoverInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key), (s, m, key))
VELMO_FORWARD(C_SignRecover, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_VerifyInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key), (s, m, key))
VELMO_FORWARD(C_Verify, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR sig, CK_ULONG sigLen), (s, in, inLen, sig, sigLen))
VELMO_FORWARD(C_VerifyUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen), (s, in, inLen))
VELMO_FORWARD(C_VerifyFinal, (CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sigLen), (s, sig, sigLen))
VELMO_FORWARD(C_VerifyRecoverInit, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key), (s, m, key))
VELMO_FORWARD(C_VerifyRecover, (CK_SESSION_HANDLE s, CK_BYTE_PTR sig, CK_ULONG sigLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, sig, sigLen, out, outLen))
VELMO_FORWARD(C_DigestEncryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_DecryptDigestUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_SignEncryptUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, in, inLen, out, outLen))
VELMO_FORWARD(C_GenerateKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key), (s, m, templ, count, key))
VELMO_FORWARD(C_GenerateKeyPair, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pubTempl, CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTempl, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv), (s, m, pubTempl, pubCount, privTempl, privCount, pub, priv))
VELMO_FORWARD(C_WrapKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR outLen), (s, m, wrapping, key, out, outLen))
VELMO_FORWARD(C_UnwrapKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR in, CK_ULONG inLen, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key), (s, m, unwrapping, in, inLen, templ, count, key))
VELMO_FORWARD(C_DeriveKey, (CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key), (s, m, base, templ, count, key))
VELMO_FORWARD(C_SeedRandom, (CK_SESSION_HANDLE s, CK_BYTE_PTR seed, CK_ULONG len), (s, seed, len))
VELMO_FORWARD(C_GenerateRandom, (CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG len), (s, out, len))
VELMO_FORWARD(C_GetFunctionStatus, (CK_SESSION_HANDLE s), (s))
VELMO_FORWARD(C_CancelFunction, (CK_SESSION_HANDLE s), (s))
#undef VELMO_FORWARD

// The calls below also log what a test judges, or let it tamper with what was written.

CK_RV C_Initialize(CK_VOID_PTR args) {
  const Call call("C_Initialize");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) {
    const CK_RV realRv = f.C_Initialize(args);
    if (realRv == CKR_OK) target().initialized = true;
    return realRv;
  });
  call.log(rv);
  return rv;
}

CK_RV C_Finalize(CK_VOID_PTR reserved) {
  const Call call("C_Finalize");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) {
    const CK_RV realRv = f.C_Finalize(reserved);
    if (realRv == CKR_OK) target().initialized = false;
    return realRv;
  });
  call.log(rv);
  return rv;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  const Call call("C_GetSlotList");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_GetSlotList(tokenPresent, slots, count); });
  if (count != nullptr) call.tamper(*count);
  call.log(rv, "count=" + std::to_string(count != nullptr ? *count : 0));
  return rv;
}

CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR session) {
  const Call call("C_OpenSession");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_OpenSession(slot, flags, application, notify, session); });
  call.log(rv, "slot=" + hex(slot) + " flags=" + hex(flags) + " session=" + std::to_string(rv == CKR_OK ? *session : 0));
  return rv;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  const Call call("C_CloseSession");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_CloseSession(session); });
  call.log(rv, "session=" + std::to_string(session));
  return rv;
}

CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  const Call call("C_Login");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_Login(session, user, pin, pinLen); });
  call.log(rv, "session=" + std::to_string(session) + " user=" + std::to_string(user) + " pinLen=" + std::to_string(pinLen));
  return rv;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  const Call call("C_FindObjects");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_FindObjects(session, objects, max, count); });
  if (count != nullptr) call.tamper(*count);
  call.log(rv, "count=" + std::to_string(count != nullptr ? *count : 0));
  return rv;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  const Call call("C_GetAttributeValue");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_GetAttributeValue(session, object, templ, count); });
  std::string details;
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    call.tamper(templ[i].ulValueLen, templ[i].type);
    details += (i ? " " : "") + hex(templ[i].type) + ":" + std::to_string(templ[i].ulValueLen);
  }
  call.log(rv, details);
  return rv;
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  const Call call("C_SignInit");
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_SignInit(session, mechanism, key); });
  call.log(rv, "mechanism=" + hex(mechanism != nullptr ? mechanism->mechanism : 0));
  return rv;
}

CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLen) {
  const Call call("C_Sign");
  const CK_ULONG given = signatureLen != nullptr ? *signatureLen : 0;
  const CK_RV rv = call.run([&](CK_FUNCTION_LIST& f) { return f.C_Sign(session, data, dataLen, signature, signatureLen); });
  if (signatureLen != nullptr) call.tamper(*signatureLen);
  call.log(rv, "dataLen=" + std::to_string(dataLen) + " given=" + std::to_string(given) +
                   " signatureLen=" + std::to_string(signatureLen != nullptr ? *signatureLen : 0));
  return rv;
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
#define VELMO_ENTRY(name) f.name = isHidden(#name) ? nullptr : &name;
    VELMO_ENTRY(C_Initialize) VELMO_ENTRY(C_Finalize) VELMO_ENTRY(C_GetInfo) VELMO_ENTRY(C_GetFunctionList)
    VELMO_ENTRY(C_GetSlotList) VELMO_ENTRY(C_GetSlotInfo) VELMO_ENTRY(C_GetTokenInfo)
    VELMO_ENTRY(C_GetMechanismList) VELMO_ENTRY(C_GetMechanismInfo) VELMO_ENTRY(C_InitToken)
    VELMO_ENTRY(C_InitPIN) VELMO_ENTRY(C_SetPIN) VELMO_ENTRY(C_OpenSession) VELMO_ENTRY(C_CloseSession)
    VELMO_ENTRY(C_CloseAllSessions) VELMO_ENTRY(C_GetSessionInfo) VELMO_ENTRY(C_GetOperationState)
    VELMO_ENTRY(C_SetOperationState) VELMO_ENTRY(C_Login) VELMO_ENTRY(C_Logout) VELMO_ENTRY(C_CreateObject)
    VELMO_ENTRY(C_CopyObject) VELMO_ENTRY(C_DestroyObject) VELMO_ENTRY(C_GetObjectSize)
    VELMO_ENTRY(C_GetAttributeValue) VELMO_ENTRY(C_SetAttributeValue) VELMO_ENTRY(C_FindObjectsInit)
    VELMO_ENTRY(C_FindObjects) VELMO_ENTRY(C_FindObjectsFinal) VELMO_ENTRY(C_EncryptInit)
    VELMO_ENTRY(C_Encrypt) VELMO_ENTRY(C_EncryptUpdate) VELMO_ENTRY(C_EncryptFinal) VELMO_ENTRY(C_DecryptInit)
    VELMO_ENTRY(C_Decrypt) VELMO_ENTRY(C_DecryptUpdate) VELMO_ENTRY(C_DecryptFinal) VELMO_ENTRY(C_DigestInit)
    VELMO_ENTRY(C_Digest) VELMO_ENTRY(C_DigestUpdate) VELMO_ENTRY(C_DigestKey) VELMO_ENTRY(C_DigestFinal)
    VELMO_ENTRY(C_SignInit) VELMO_ENTRY(C_Sign) VELMO_ENTRY(C_SignUpdate) VELMO_ENTRY(C_SignFinal)
    VELMO_ENTRY(C_SignRecoverInit) VELMO_ENTRY(C_SignRecover) VELMO_ENTRY(C_VerifyInit) VELMO_ENTRY(C_Verify)
    VELMO_ENTRY(C_VerifyUpdate) VELMO_ENTRY(C_VerifyFinal) VELMO_ENTRY(C_VerifyRecoverInit)
    VELMO_ENTRY(C_VerifyRecover) VELMO_ENTRY(C_DigestEncryptUpdate) VELMO_ENTRY(C_DecryptDigestUpdate)
    VELMO_ENTRY(C_SignEncryptUpdate) VELMO_ENTRY(C_DecryptVerifyUpdate) VELMO_ENTRY(C_GenerateKey)
    VELMO_ENTRY(C_GenerateKeyPair) VELMO_ENTRY(C_WrapKey) VELMO_ENTRY(C_UnwrapKey) VELMO_ENTRY(C_DeriveKey)
    VELMO_ENTRY(C_SeedRandom) VELMO_ENTRY(C_GenerateRandom) VELMO_ENTRY(C_GetFunctionStatus)
    VELMO_ENTRY(C_CancelFunction) VELMO_ENTRY(C_WaitForSlotEvent)
#undef VELMO_ENTRY
    return f;
  }();
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &functions;
  return CKR_OK;
}

}  // extern "C"
