#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/codepage.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vcore/arg_check.h"

namespace {

struct Conversion {
  const char* operation;
  UINT codePage;
  int failureCode;
};

template <class Unit>
bool checkArguments(const Conversion& c, const Unit* src, void* out) {
  return static_cast<bool>(vcore::checkArgs(c.operation).notNull(src, "src").notNull(out, "out"));
}

// The source length as the Windows call takes it: len, or up to the terminator; the
// terminator itself is never converted.
template <class Unit>
size_t sourceLength(const Unit* src, int len) {
  return len < 1 ? std::char_traits<Unit>::length(src) : static_cast<size_t>(len);
}

// Measures, allocates measured + 1 zeroed units and converts. A converting call that fails
// after a successful measure gives the failure code too, and the block goes with it.
// call(src, n, dst, capacity) is the Windows conversion; callName is logged on its failure.
template <class Src, class Dst, class Call>
int convertMeasured(const Conversion& c, const Src* src, int len, Dst** out, const char* callName, Call call) {
  if (!checkArguments(c, src, out)) return VCORE_ERR_ARG;
  const size_t length = sourceLength(src, len);
  if (length > INT_MAX) {
    VCORE_LOG("%s source is longer than INT_MAX", c.operation);
    return VCORE_ERR_ARG;
  }
  const int n = static_cast<int>(length);
  const int measured = call(src, n, nullptr, 0);
  if (measured <= 0) {
    VCORE_LOG_WIN32(callName);
    return c.failureCode;
  }
  vcore::VcorePtr<Dst[]> block(static_cast<Dst*>(vcore_malloc((static_cast<size_t>(measured) + 1) * sizeof(Dst))));
  const int converted = call(src, n, block.get(), measured);
  if (converted <= 0) {
    VCORE_LOG_WIN32(callName);
    return c.failureCode;
  }
  *out = block.release();
  return converted;
}

int toWide(const Conversion& c, const char* src, int len, WCHAR** out) {
  return convertMeasured(c, src, len, out, "MultiByteToWideChar",
                         [&](const char* from, int n, WCHAR* to, int capacity) {
                           return MultiByteToWideChar(c.codePage, 0, from, n, to, capacity);
                         });
}

int fromWide(const Conversion& c, const WCHAR* src, int len, char** out) {
  return convertMeasured(c, src, len, out, "WideCharToMultiByte",
                         [&](const WCHAR* from, int n, char* to, int capacity) {
                           return WideCharToMultiByte(c.codePage, 0, from, n, to, capacity, nullptr, nullptr);
                         });
}

// Two steps through UTF-16; the intermediate never outlives the call.
int throughWide(const char* operation, const char* src, int len, char** out,
                int (*first)(const char*, int, WCHAR**), int (*second)(const WCHAR*, int, char**)) {
  if (!vcore::checkArgs(operation).notNull(out, "out")) return VCORE_ERR_ARG;
  WCHAR* wide = nullptr;
  const int wideLength = first(src, len, &wide);
  if (wideLength < 0) return wideLength;
  const vcore::VcorePtr<WCHAR[]> owner(wide);
  return second(wide, wideLength, out);
}

}  // namespace

int vcore_acpToUnicode(const char* src, int len, WCHAR** out) {
  return toWide({__func__, CP_ACP, VCORE_ERR_ACP_TO_UNICODE}, src, len, out);
}

int vcore_unicodeToAcp(const WCHAR* src, int len, char** out) {
  return fromWide({__func__, CP_ACP, VCORE_ERR_UNICODE_TO_ACP}, src, len, out);
}

int vcore_utf8ToUnicode(const char* src, int len, WCHAR** out) {
  return toWide({__func__, CP_UTF8, VCORE_ERR_UTF8_TO_UNICODE}, src, len, out);
}

int vcore_unicodeToUtf8(const WCHAR* src, int len, char** out) {
  return fromWide({__func__, CP_UTF8, VCORE_ERR_UNICODE_TO_UTF8}, src, len, out);
}

int vcore_acpToUtf8(const char* src, int len, char** out) {
  return throughWide(__func__, src, len, out, vcore_acpToUnicode, vcore_unicodeToUtf8);
}

int vcore_utf8ToAcp(const char* src, int len, char** out) {
  return throughWide(__func__, src, len, out, vcore_utf8ToUnicode, vcore_unicodeToAcp);
}
