// Message boxes and the file-open dialog as GTK's own dialogs.
#include <algorithm>
#include <string_view>

#include "desktop_state.h"

namespace platform {

namespace {

// The button sets and icons of MessageBox's type flags.
constexpr UINT kButtonsMask = 0x0000000F;
constexpr UINT kIconMask = 0x000000F0;
// Result codes of the buttons that have no named constant here; each is both the GTK response id
// of its button and the value the call ends with.
constexpr int kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7;

// One message-box button: its label, where the underscore marks the access key, and the id GTK
// reports as the response and the call returns.
struct BoxButton {
  const char* label;
  int id;
};

// Picks the buttons from the low four bits of the type; any value without a case, including 0,
// gives a lone OK, so the list is never empty.
std::vector<BoxButton> buttonsFor(UINT type) {
  switch (type & kButtonsMask) {
    case 1: return {{"_OK", IDOK}, {"_Cancel", IDCANCEL}};
    case 2: return {{"_Abort", kIdAbort}, {"_Retry", kIdRetry}, {"_Ignore", kIdIgnore}};
    case 3: return {{"_Yes", kIdYes}, {"_No", kIdNo}, {"_Cancel", IDCANCEL}};
    case 4: return {{"_Yes", kIdYes}, {"_No", kIdNo}};
    case 5: return {{"_Retry", kIdRetry}, {"_Cancel", IDCANCEL}};
    default: return {{"_OK", IDOK}};
  }
}

// Maps the icon bits to GTK's message type, which chooses the dialog's icon; 0x20 gives the
// question icon, and any unlisted value, including none, gives GTK_MESSAGE_OTHER.
GtkMessageType messageTypeFor(UINT type) {
  switch (type & kIconMask) {
    case MB_ICONERROR: return GTK_MESSAGE_ERROR;
    case 0x20: return GTK_MESSAGE_QUESTION;
    case MB_ICONWARNING: return GTK_MESSAGE_WARNING;
    case MB_ICONINFORMATION: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
  }
}

// A GTK dialog whose response ends the call.
class GtkDialogSession : public DialogSession {
 public:
  // Takes the dialog widget over; the response handler carries this session as its data, so the
  // session has to stay alive until end() disconnects it.
  GtkDialogSession(GtkDesktopState& desktop, std::shared_ptr<DialogCall> call, GtkWidget* dialog)
      : desktop_(desktop), call_(std::move(call)), dialog_(dialog) {
    g_signal_connect(dialog_, "response", G_CALLBACK(onResponse), this);
  }

  // Ends the call as Cancel, whatever kind the dialog is, through the same teardown as a user's
  // answer.
  void cancel() override { end(IDCANCEL, std::nullopt); }

 protected:
  // Receives each GTK response; a subclass either calls end() or returns and leaves the dialog
  // open.
  virtual void respond(int response) = 0;

  // Tears down in order: disconnecting first keeps the destroy from delivering another response to
  // this session, then the widget goes, the desktop forgets the session, and only then does the
  // call get its result.
  void end(INT_PTR code, std::optional<std::string> path) {
    g_signal_handlers_disconnect_matched(dialog_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(dialog_);
    desktop_.forget(this);
    desktop_.finish(*call_, code, std::move(path));
    // Deletion waits for an idle callback because end() usually runs inside onResponse, whose
    // stack frames still use this object.
    g_idle_add(
        [](gpointer self) -> gboolean {
          delete static_cast<GtkDialogSession*>(self);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  GtkWidget* dialog() const { return dialog_; }

 private:
  static void onResponse(GtkDialog*, int response, GtkDialogSession* self) {
    self->respond(response);
  }

  GtkDesktopState& desktop_;
  std::shared_ptr<DialogCall> call_;
  GtkWidget* dialog_;
};

class MessageBoxSession final : public GtkDialogSession {
 public:
  MessageBoxSession(GtkDesktopState& desktop, std::shared_ptr<DialogCall> call, GtkWidget* dialog,
                    UINT type)
      : GtkDialogSession(desktop, std::move(call), dialog), type_(type) {}

 private:
  void respond(int response) override {
    // Buttons added here report their positive ids; the close box and Esc give negative responses.
    if (response > 0) return end(response, std::nullopt);
    // Esc or the close box: Cancel where there is one, OK for a lone OK, else nothing.
    auto buttons = buttonsFor(type_);
    bool hasCancel = std::any_of(buttons.begin(), buttons.end(),
                                 [](const BoxButton& b) { return b.id == IDCANCEL; });
    if (hasCancel) return end(IDCANCEL, std::nullopt);
    if (buttons.size() == 1) return end(IDOK, std::nullopt);
  }

  UINT type_;
};

class FileChooserSession final : public GtkDialogSession {
 public:
  using GtkDialogSession::GtkDialogSession;

 private:
  void respond(int response) override {
    // Cancel, Esc and the close box all arrive as something other than ACCEPT and end as Cancel.
    if (response != GTK_RESPONSE_ACCEPT) return end(IDCANCEL, std::nullopt);
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog()));
    // A chosen item without a local path yields null, which also ends as Cancel.
    if (!path) return end(IDCANCEL, std::nullopt);
    // The path is copied before the GLib string is freed, and end() takes the copy.
    std::string chosen = path;
    g_free(path);
    end(IDOK, std::move(chosen));
  }
};

// A pattern list such as "*.TXT;*.doc", matched as Windows does: without regard to case.
bool matchesPatterns(const GtkFileFilterInfo* info, gpointer patterns) {
  // A file without a display name never matches.
  if (!info->display_name) return false;
  // Folding the name the same way the patterns were folded in makeFilter lets "*.TXT" match
  // "report.txt"; the loop stops at the first pattern that matches.
  gchar* name = g_utf8_casefold(info->display_name, -1);
  bool matched = false;
  for (char** pattern = static_cast<char**>(patterns); *pattern && !matched; ++pattern)
    matched = g_pattern_match_simple(*pattern, name);
  g_free(name);
  return matched;
}

GtkFileFilter* makeFilter(const std::string& title, const std::string& patterns) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, title.c_str());
  // Example: "*.TXT; *.doc" is folded, split at each semicolon and trimmed to {"*.txt", "*.doc"}.
  gchar* folded = g_utf8_casefold(patterns.c_str(), -1);
  char** list = g_strsplit(folded, ";", -1);
  g_free(folded);
  for (char** pattern = list; *pattern; ++pattern) g_strstrip(*pattern);
  // The filter owns the list: GTK frees it through the second lambda when the filter is finalized,
  // so the list lives as long as any match call can use it.
  gtk_file_filter_add_custom(
      filter, GTK_FILE_FILTER_DISPLAY_NAME,
      [](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
        return matchesPatterns(info, data);
      },
      list, [](gpointer data) { g_strfreev(static_cast<char**>(data)); });
  return filter;
}

}  // namespace

void openMessageBox(GtkDesktopState& desktop, const MessageBoxRequest& request,
                    const std::shared_ptr<DialogCall>& call) {
  // GTK_BUTTONS_NONE because the buttons come from the type flags below; the text goes through
  // "%s" so a percent sign in it is shown as typed.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, messageTypeFor(request.type),
                                             GTK_BUTTONS_NONE, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  auto buttons = buttonsFor(request.type);
  for (const BoxButton& button : buttons)
    gtk_dialog_add_button(GTK_DIALOG(dialog), button.label, button.id);
  // The first button is the default, e.g. Yes for Yes/No/Cancel; front() always has an element
  // since buttonsFor never returns an empty list.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.front().id);
  // The session exists before the dialog is shown, so its response handler is connected before the
  // user can answer; listing it in desktop.sessions pairs with the forget() in end().
  auto* session = new MessageBoxSession(desktop, call, dialog, request.type);
  desktop.sessions.push_back(session);
  takeFocusWhenShown(dialog);
  gtk_widget_show_all(dialog);
}

void openFileChooser(GtkDesktopState& desktop, const FileOpenRequest& request,
                     const std::shared_ptr<DialogCall>& call) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Filter numbers start at 1: filterIndex 2 selects the second filter, while 0 or a number past
  // the last adds every filter and selects none of them.
  int index = 1;
  for (const auto& [title, patterns] : request.filters) {
    GtkFileFilter* filter = makeFilter(title, patterns);
    gtk_file_chooser_add_filter(chooser, filter);
    if (index++ == request.filterIndex) gtk_file_chooser_set_filter(chooser, filter);
  }
  auto* session = new FileChooserSession(desktop, call, dialog);
  desktop.sessions.push_back(session);
  takeFocusWhenShown(dialog);
  gtk_widget_show_all(dialog);
}

}  // namespace platform
