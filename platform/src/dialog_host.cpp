// The process's dialog host and the window-system entries that go through it.
#include "platform/dialog_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "dialog_console_host.h"
#include "dialog_control.h"
#include "platform/codepage.h"
#include "platform/commdlg.h"
#include "platform/unicode.h"

namespace platform {

// Returns the first control with this id, or null when none has it; a later control with the same
// id is never found.
const Control* DialogView::find(int id) const {
  for (const Control& control : controls)
    if (control.id == id) return &control;
  return nullptr;
}

// The mutable overload reuses the const search, since casting const away only restores what this
// non-const view already allows.
Control* DialogView::find(int id) {
  return const_cast<Control*>(static_cast<const DialogView&>(*this).find(id));
}

// A host may press only a control that exists, is a button, and is both visible and enabled; any
// other control with that id answers false.
bool canPress(const DialogView& view, int id) {
  const Control* control = view.find(id);
  return control != nullptr && control->kind == ControlKind::Button && control->visible && control->enabled;
}

namespace {

constexpr char kNoHost[] = "no display, no terminal and no VELMO_DIALOG_SCRIPT";

// Where no host can show anything, every dialog ends as cancelled; the log says why.
class CancellingHost final : public DialogHost {
 public:
  // Runs init and then close with no input, so the model settles its own result on close; if it
  // sets none, IDCANCEL is returned.
  INT_PTR runModal(DialogModel& model) override {
    model.init();
    model.close();
    const INT_PTR result = model.result().value_or(IDCANCEL);
    std::fprintf(stderr, "dialog %s \"%s\" cancelled: %s\n", model.view().name.c_str(),
                 model.view().caption.c_str(), kNoHost);
    return result;
  }
  // Message boxes are answered IDOK rather than refused, so code waiting on a confirmation goes
  // on; the text still reaches stderr.
  int messageBox(const MessageBoxRequest& request) override {
    std::fprintf(stderr, "message box \"%s\": %s; answered OK (%s)\n", request.caption.c_str(),
                 request.text.c_str(), kNoHost);
    return IDOK;
  }
  std::optional<std::string> openFile(const FileOpenRequest&) override {
    std::fprintf(stderr, "file-open dialog cancelled: %s\n", kNoHost);
    return std::nullopt;
  }
  void cancelOpenDialog() override {}
};

std::unique_ptr<DialogHost> makeScriptedHostFromEnvironment(const char* scriptPath) {
  std::ifstream file(scriptPath, std::ios::binary);
  // An unreadable file leaves the script empty, so every dialog of this host ends at once as by
  // Esc; an unset trace variable passes an empty path.
  if (!file) std::fprintf(stderr, "dialog script %s cannot be read: every dialog is cancelled\n", scriptPath);
  std::ostringstream script;
  script << file.rdbuf();
  const char* tracePath = std::getenv("VELMO_DIALOG_TRACE");
  return dialog_control::makeScriptedHost(
      script.str(), std::make_shared<TraceLog>(tracePath ? tracePath : "", false));
}

std::unique_ptr<DialogHost> makeHostFromEnvironment() {
  // A non-empty script variable wins, then a console host when the terminal allows one, and only
  // then the cancelling host.
  const char* scriptPath = std::getenv("VELMO_DIALOG_SCRIPT");
  if (scriptPath != nullptr && *scriptPath != '\0') return makeScriptedHostFromEnvironment(scriptPath);
  if (std::unique_ptr<DialogHost> console = makeConsoleHost()) return console;
  return std::make_unique<CancellingHost>();
}

std::mutex g_hostMutex;
std::unique_ptr<DialogHost> g_host;

}  // namespace

// Built lazily on first use under the mutex, so concurrent first calls create a single host; the
// environment is read only at that moment.
DialogHost& dialogHost() {
  std::lock_guard lock(g_hostMutex);
  if (!g_host) g_host = makeHostFromEnvironment();
  return *g_host;
}

// Swaps under the same mutex and hands the previous host back to the caller, possibly null;
// passing null makes the next dialogHost() build from the environment again.
std::unique_ptr<DialogHost> setDialogHost(std::unique_ptr<DialogHost> host) {
  std::lock_guard lock(g_hostMutex);
  std::swap(g_host, host);
  return host;
}

}  // namespace platform

HWND GetActiveWindow() { return nullptr; }

namespace {

// Narrow texts of a message box are in the ANSI code page.
std::string ansiToUtf8(LPCSTR text) {
  // A null or empty text, or a failed conversion, gives an empty string; with length -1 the count
  // includes the terminator, so "abc" measures 4 units before it is dropped.
  if (text == nullptr || *text == '\0') return {};
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), units) != units) return {};
  wide.pop_back();  // the terminator
  return platform::unicode::utf16ToUtf8(wide);
}

// "text\0pattern\0...\0\0": pairs until an empty text.
std::vector<std::pair<std::string, std::string>> parseFilters(LPCWSTR list) {
  using platform::unicode::utf16ToUtf8, platform::unicode::wideView;
  std::vector<std::pair<std::string, std::string>> filters;
  // Walks pairs until an empty text: L"Text\0*.txt\0All\0*\0\0" yields (Text, *.txt) and (All, *),
  // each part starting one past the previous terminator.
  while (list != nullptr && *list != u'\0') {
    const std::u16string_view text = wideView(list);
    const std::u16string_view pattern = wideView(list + text.size() + 1);
    filters.emplace_back(utf16ToUtf8(text), utf16ToUtf8(pattern));
    list = pattern.data() + pattern.size() + 1;
  }
  return filters;
}

bool isExistingFile(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool isExistingFolder(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The dialog itself refuses a name that breaks the flags' promise; a host answer that does
// counts as no answer.
bool meetsExistenceFlags(const std::string& path, DWORD flags) {
  if ((flags & OFN_FILEMUSTEXIST) != 0 && !isExistingFile(path)) return false;
  if ((flags & OFN_PATHMUSTEXIST) != 0 && !isExistingFolder(folderOf(path))) return false;
  return true;
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  return platform::dialogHost().messageBox({ansiToUtf8(text), ansiToUtf8(caption), type});
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  using platform::unicode::utf16ToUtf8, platform::unicode::wideView;
  return platform::dialogHost().messageBox(
      {utf16ToUtf8(wideView(text)), utf16ToUtf8(wideView(caption)), type});
}

BOOL GetOpenFileNameW(OPENFILENAMEW* request) {
  // Refused before any host is asked: no request, no output buffer, or a zero-length one.
  if (request == nullptr || request->lpstrFile == nullptr || request->nMaxFile == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::FileOpenRequest open;
  open.filters = parseFilters(request->lpstrFilter);
  open.filterIndex = static_cast<int>(request->nFilterIndex);
  open.flags = request->Flags;
  // The dialogs' language at program start stands for the "previous" one.
  open.language = platform::textLanguageOf(GetSystemDefaultLCID(), platform::TextLanguage::SimplifiedChinese);
  const std::optional<std::string> chosen = platform::dialogHost().openFile(open);
  // A cancelled, empty or flag-breaking answer returns FALSE and sets no last error.
  if (!chosen || chosen->empty() || !meetsExistenceFlags(*chosen, request->Flags)) return FALSE;
  // nMaxFile counts UTF-16 units, so the size is measured after conversion: a 10-unit path needs
  // nMaxFile of at least 11.
  const std::u16string path = platform::unicode::utf8ToUtf16(*chosen);
  if (path.size() + 1 > request->nMaxFile) return FALSE;  // the terminator must fit too
  std::copy(path.begin(), path.end(), request->lpstrFile);
  request->lpstrFile[path.size()] = u'\0';
  return TRUE;
}
