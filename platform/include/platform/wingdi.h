// The few drawing calls a control's face uses. A device context is a recorder: each call
// is written down as one text line, which a host (or a test) reads back; there is no
// rasteriser behind it.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using RECTL = RECT;

namespace platform::gdi {
class DrawingRecorder;
}
using HDC = platform::gdi::DrawingRecorder*;
struct HRGN__;
using HRGN = HRGN__*;

constexpr UINT TA_BASELINE = 24;
constexpr UINT TA_CENTER = 6;
constexpr int ERROR_REGION = 0;
constexpr int SIMPLEREGION = 2;

// Null when memory runs out.
HRGN CreateRectRgnIndirect(const RECT* rect);
BOOL DeleteObject(HRGN region);
// region null removes the clip. SIMPLEREGION, or ERROR_REGION for a bad context.
int SelectClipRgn(HDC dc, HRGN region);
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
// The previous alignment.
UINT SetTextAlign(HDC dc, UINT align);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);

namespace platform::gdi {
class DrawingRecorder {
 public:
  // "clip <l> <t> <r> <b>", "clip none", "rectangle <l> <t> <r> <b>", "align <n>",
  // "text <x> <y> <UTF-8 text>".
  const std::vector<std::string>& calls() const { return calls_; }
  void record(std::string call) { calls_.push_back(std::move(call)); }
  UINT align = 0;

 private:
  std::vector<std::string> calls_;
};
}  // namespace platform::gdi
