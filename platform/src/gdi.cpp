#include <new>
#include <string>

#include "platform/unicode.h"
#include "platform/wingdi.h"

struct HRGN__ {
  RECT rect;
};

namespace {
std::string rectText(const RECT& r) {
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
         std::to_string(r.bottom);
}
}  // namespace

HRGN CreateRectRgnIndirect(const RECT* rect) {
  if (rect == nullptr) return nullptr;
  return new (std::nothrow) HRGN__{*rect};
}

BOOL DeleteObject(HRGN region) {
  if (region == nullptr) return FALSE;
  delete region;
  return TRUE;
}

int SelectClipRgn(HDC dc, HRGN region) {
  if (dc == nullptr) return ERROR_REGION;
  dc->record(region ? "clip " + rectText(region->rect) : std::string("clip none"));
  return SIMPLEREGION;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  if (dc == nullptr) return FALSE;
  dc->record("rectangle " + rectText(RECT{left, top, right, bottom}));
  return TRUE;
}

UINT SetTextAlign(HDC dc, UINT align) {
  if (dc == nullptr) return 0xFFFFFFFF;
  const UINT previous = dc->align;
  dc->align = align;
  dc->record("align " + std::to_string(align));
  return previous;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
  if (dc == nullptr || count < 0 || (text == nullptr && count > 0)) return FALSE;
  const std::u16string_view units(text ? text : u"", static_cast<size_t>(count));
  dc->record("text " + std::to_string(x) + " " + std::to_string(y) + " " + platform::unicode::utf16ToUtf8(units));
  return TRUE;
}
