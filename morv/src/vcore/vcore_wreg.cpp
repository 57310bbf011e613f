/*
 * Reads the Windows registry through narrow-character entry points. Key paths and value names
 * arrive in the ANSI code page, are converted to UTF-16, and the wide registry calls do the work.
 * Values are read in two passes, first for the byte size and then into a buffer of that size, and
 * the UTF-16 result is converted back. OpenKey scopes each opened handle so that every return path
 * closes it, and the view flag picks the 32-bit or 64-bit registry view.
 */
#include "morv/vcore_wreg.h"

#include <climits>
#include <cstring>
#include <memory>

#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"
#include "morv/vcore_mem.h"

namespace {

using vcore::VcorePtr;

constexpr int kKeyNameUnits = 256;

// A nonzero flag selects the 32-bit view, zero the 64-bit view.
REGSAM viewOf(int viewFlag) { return viewFlag ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }
bool isEmpty(const WCHAR* text) { return text == nullptr || text[0] == 0; }

// An open key that is closed when it goes; the root itself is never closed.
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_ != nullptr && owned_) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  [[nodiscard]] bool open(HKEY root, const WCHAR* path, REGSAM access) {
    // An empty path reads the root itself; owned_ stays false, so the destructor leaves the root
    // open.
    if (isEmpty(path)) {
      key_ = root;
      return true;
    }
    // On failure owned_ is false, so whatever RegOpenKeyExW left in key_ is never closed.
    owned_ = RegOpenKeyExW(root, path, 0, access, &key_) == ERROR_SUCCESS;
    return owned_;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  bool owned_ = false;
};

// An ANSI argument as UTF-16; an empty or missing text stays null, since converting an
// empty text fails.
int toWide(const char* text, VcorePtr<WCHAR>& out) {
  if (isEmpty(text)) return 0;
  WCHAR* wide = nullptr;
  const int n = vcore_acpToUnicode(text, &wide);
  if (n < 0) return n;
  out.reset(wide);
  return 0;
}

}  // namespace

// With out null, returns the value's byte size without reading it. Otherwise out must hold at
// least that size; it is zero-filled and the count of bytes actually read is returned. The key is
// opened afresh on each call.
int vcore_wreg_queryValue(HKEY root, int viewFlag, const WCHAR* keyPath, const WCHAR* valueName,
                          unsigned char* out, int outSize) {
  OpenKey key;
  if (!key.open(root, keyPath, KEY_READ | viewOf(viewFlag))) return VCORE_ERR_REG_OPEN;
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), valueName, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    VCORE_LOG_WIN32("RegQueryValueEx");
    return VCORE_ERR_REG_READ;
  }
  // Sizes past INT_MAX cannot be returned as an int count.
  if (size > static_cast<DWORD>(INT_MAX)) return VCORE_ERR_BUFFER_TOO_SMALL;
  if (out == nullptr) return static_cast<int>(size);
  if (outSize < static_cast<int>(size)) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memset(out, 0, static_cast<size_t>(outSize));
  DWORD got = static_cast<DWORD>(outSize);
  if (RegQueryValueExW(key.get(), valueName, nullptr, nullptr, out, &got) != ERROR_SUCCESS) {
    VCORE_LOG_WIN32("RegQueryValueEx");
    return VCORE_ERR_REG_READ;
  }
  return static_cast<int>(got);
}

int vcore_wreg_getValue(HKEY root, int viewFlag, const char* keyPath, const char* valueName, char* out,
                        int outSize) {
  if (!vcore::checkArgsSilently().require(out == nullptr || outSize >= 0, vcore::ArgFault::kNegative))
    return VCORE_ERR_ARG;
  VcorePtr<WCHAR> widePath, wideName;
  if (const int rc = toWide(keyPath, widePath); rc < 0) return rc;
  if (const int rc = toWide(valueName, wideName); rc < 0) return rc;
  const int size = vcore_wreg_queryValue(root, viewFlag, widePath.get(), wideName.get(), nullptr, 0);
  if (size < 0) return size;
  // Room for the value and a terminator unit, whatever its byte count.
  const size_t units = static_cast<size_t>(size) / sizeof(WCHAR) + 1;
  VcorePtr<WCHAR> value(static_cast<WCHAR*>(vcore_malloc(units * sizeof(WCHAR))));
  const int got = vcore_wreg_queryValue(root, viewFlag, widePath.get(), wideName.get(),
                                        reinterpret_cast<unsigned char*>(value.get()),
                                        static_cast<int>(units * sizeof(WCHAR)));
  if (got < 0) return got;
  if (out != nullptr) std::memset(out, 0, static_cast<size_t>(outSize) + 1);
  size_t length = 0;
  while (length < static_cast<size_t>(got) / sizeof(WCHAR) && value.get()[length] != 0) ++length;
  // An empty string asks for 1 byte when sizing, room for just the terminator, and writes nothing
  // otherwise.
  if (length == 0) return out == nullptr ? 1 : 0;
  char* converted = nullptr;
  const int bytes = vcore_unicodeToAcp(value.get(), static_cast<int>(length), &converted);
  if (bytes < 0) return bytes;
  const VcorePtr<char> owned(converted);
  // Sizing mode returns the converted length plus one for the terminator.
  if (out == nullptr) return bytes + 1;
  // The limit holds for the converted bytes: one character can take up to three bytes.
  if (bytes > outSize) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, converted, static_cast<size_t>(bytes));
  return bytes;
}

// Creates the list on first use, with vcore_free as the item destructor. The return value is the
// number of names appended by this call, not the list's total.
int vcore_wreg_getKeys(HKEY root, int viewFlag, const char* keyPath, vcore_array** list) {
  if (!vcore::checkArgsSilently().notNull(list)) return VCORE_ERR_ARG;
  VcorePtr<WCHAR> widePath;
  if (const int rc = toWide(keyPath, widePath); rc < 0) return rc;
  OpenKey key;
  if (!key.open(root, widePath.get(), KEY_ENUMERATE_SUB_KEYS | viewOf(viewFlag))) return VCORE_ERR_REG_OPEN;
  if (*list == nullptr) *list = vcore_array_new(vcore_free);
  int count = 0;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kKeyNameUnits] = {};
    DWORD units = kKeyNameUnits;
    // Any failure ends the loop, whether the subkeys have run out or a name is too long for 256
    // units.
    if (RegEnumKeyExW(key.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    char* converted = nullptr;
    // A name that cannot be converted is skipped and not counted.
    if (vcore_unicodeToAcp(name, static_cast<int>(units), &converted) < 0) continue;
    vcore_array_append(*list, converted);
    ++count;
  }
  return count;
}
