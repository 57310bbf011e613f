// The process's dialog host and the window-system entries that go through it.
#include "platform/dialog_host.h"

#include <mutex>

#include "platform/commdlg.h"
#include "platform/unicode.h"

namespace platform {

const Control* DialogView::find(int id) const {
  for (const Control& control : controls)
    if (control.id == id) return &control;
  return nullptr;
}

Control* DialogView::find(int id) {
  return const_cast<Control*>(static_cast<const DialogView&>(*this).find(id));
}

namespace {

// Where no host can show anything, every dialog ends as cancelled.
class CancellingHost final : public DialogHost {
 public:
  INT_PTR runModal(DialogModel& model) override {
    model.init();
    model.close();
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}
};

std::mutex g_hostMutex;
std::unique_ptr<DialogHost> g_host;

}  // namespace

DialogHost& dialogHost() {
  std::lock_guard lock(g_hostMutex);
  if (!g_host) g_host = std::make_unique<CancellingHost>();
  return *g_host;
}

std::unique_ptr<DialogHost> setDialogHost(std::unique_ptr<DialogHost> host) {
  std::lock_guard lock(g_hostMutex);
  std::swap(g_host, host);
  return host;
}

}  // namespace platform

LCID GetSystemDefaultLCID() { return 0x0409; }
HWND GetActiveWindow() { return nullptr; }

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  return platform::dialogHost().messageBox({text ? text : "", caption ? caption : "", type});
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  using platform::unicode::utf16ToUtf8, platform::unicode::wideView;
  return platform::dialogHost().messageBox(
      {utf16ToUtf8(wideView(text)), utf16ToUtf8(wideView(caption)), type});
}

BOOL GetOpenFileNameW(OPENFILENAMEW*) { return FALSE; }
