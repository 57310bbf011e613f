// Scoped owners of a token session and of an object search, and the bounds rule for what
// a token says it wrote. Internal to the PKCS#11 part of vutil.
#pragma once

#include <cstddef>

#include "base/byte_reader.h"
#include "morv/vutil_pkcs11.h"

namespace vutil::pkcs11 {

// More objects than this in one search, or slots in one list, are not looked at: a module
// that never ends a search must not hold the caller for ever or fill its memory.
constexpr CK_ULONG kMaxObjectsPerSearch = 1024;
constexpr CK_ULONG kMaxSlots = 256;

// A read-write serial session on one slot, closed when the owner goes.
class Session {
 public:
  explicit Session(const vutil_pkcs11_funcs& funcs) : funcs_(funcs) {}
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // C_OpenSession's result; logged as "[PKCS11] c_openSession failed %8X" when not CKR_OK.
  [[nodiscard]] CK_RV open(CK_SLOT_ID slot);
  CK_SESSION_HANDLE handle() const { return handle_; }
  const vutil_pkcs11_funcs& funcs() const { return funcs_; }

 private:
  void close();

  const vutil_pkcs11_funcs& funcs_;
  CK_SESSION_HANDLE handle_ = 0;
  bool open_ = false;
};

// An object search in a session, finished with C_FindObjectsFinal when the owner goes (a
// failure of that call is only logged, with finalFailedText and the value).
class ObjectSearch {
 public:
  ObjectSearch(const Session& session, const char* finalFailedText)
      : session_(session), finalFailedText_(finalFailedText) {}
  ~ObjectSearch();
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;

  // C_FindObjectsInit's result.
  [[nodiscard]] CK_RV start(CK_ATTRIBUTE* templ, CK_ULONG count);
  // The next object, one per C_FindObjects; false when the search fails, ends, answers
  // more objects than asked for, or has given kMaxObjectsPerSearch.
  [[nodiscard]] bool next(CK_OBJECT_HANDLE& object);

 private:
  const Session& session_;
  const char* finalFailedText_;
  bool started_ = false;
  CK_ULONG given_ = 0;
};

// The bytes a token says it wrote into a buffer of capacity bytes: false (nothing taken)
// for CK_UNAVAILABLE_INFORMATION or a length past the buffer.
[[nodiscard]] inline bool tokenWrote(const void* buffer, size_t capacity, CK_ULONG written,
                                     base::ByteReader& value) {
  if (written == CK_UNAVAILABLE_INFORMATION) return false;
  base::ByteReader whole(buffer, capacity);
  return whole.bytes(written, value);
}

}  // namespace vutil::pkcs11
