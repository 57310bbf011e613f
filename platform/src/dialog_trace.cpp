/*
 * Renders each dialog event as one line of JSON text and stores it through TraceLog. traceView
 * serialises a dialog's name, caption, focus and every control, while traceDialogResult,
 * traceMessageBox and traceFileOpen record how a dialog, message box or file-open request ended.
 * Every string passes through appendString. TraceLog::append keeps a line in memory, writes it to
 * a file, both or neither, under one mutex.
 */
#include "dialog_trace.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json_text.h"
#include "base/posix.h"
#include "platform/unicode.h"

namespace platform {
namespace {

// Texts are re-encoded first, so an ill-formed byte becomes U+FFFD instead of breaking the line.
void appendString(std::string& out, std::string_view text) {
  base::appendJsonString(out, unicode::utf16ToUtf8(unicode::utf8ToUtf16(text)));
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendStrings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, texts[i]);
  }
  out += ']';
}

const char* kindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::Button: return "button";
    case ControlKind::Label: return "label";
    case ControlKind::Edit: return "edit";
    case ControlKind::PasswordEdit: return "password";
    case ControlKind::List: return "list";
    case ControlKind::Tab: return "tab";
    case ControlKind::CheckBox: return "checkbox";
    case ControlKind::Icon: return "icon";
  }
  // Reached only for a value outside the named kinds.
  return "unknown";
}

std::string maskedText(const std::string& text) {
  // One '*' per UTF-16 unit, so the length shows but the content never does: "1234" gives "****",
  // and a character outside the BMP counts two.
  return std::string(unicode::utf8ToUtf16(text).size(), '*');
}

void appendControl(std::string& out, const Control& control) {
  out += "{\"id\":" + std::to_string(control.id) + ",\"kind\":\"" + kindName(control.kind) + "\",\"text\":";
  appendString(out, control.kind == ControlKind::PasswordEdit ? maskedText(control.text) : control.text);
  out += ",\"enabled\":";
  appendBool(out, control.enabled);
  out += ",\"visible\":";
  appendBool(out, control.visible);
  out += ",\"default\":";
  appendBool(out, control.isDefault);
  out += ",\"checked\":";
  appendBool(out, control.checked);
  // Only lists and tabs carry columns, rows and the selected row; other kinds omit these keys
  // rather than write empty ones.
  if (control.kind == ControlKind::List || control.kind == ControlKind::Tab) {
    out += ",\"columns\":";
    appendStrings(out, control.columns);
    out += ",\"rows\":[";
    for (size_t i = 0; i < control.rows.size(); ++i) {
      if (i > 0) out += ',';
      appendStrings(out, control.rows[i]);
    }
    out += "],\"selected\":" + std::to_string(control.selected);
  }
  out += '}';
}

}  // namespace

std::string traceView(const DialogView& view) {
  std::string out = "{\"dialog\":";
  appendString(out, view.name);
  out += ",\"caption\":";
  appendString(out, view.caption);
  out += ",\"focus\":" + std::to_string(view.focus) + ",\"controls\":[";
  for (size_t i = 0; i < view.controls.size(); ++i) {
    if (i > 0) out += ',';
    appendControl(out, view.controls[i]);
  }
  out += "]}";
  return out;
}

std::string traceDialogResult(const std::string& dialog, INT_PTR result) {
  std::string out = "{\"dialog\":";
  appendString(out, dialog);
  out += ",\"result\":" + std::to_string(result) + "}";
  return out;
}

std::string traceMessageBox(const MessageBoxRequest& request, int result) {
  std::string out = "{\"messageBox\":{\"text\":";
  appendString(out, request.text);
  out += ",\"caption\":";
  appendString(out, request.caption);
  out += ",\"type\":" + std::to_string(request.type) + "},\"result\":" + std::to_string(result) + "}";
  return out;
}

std::string traceFileOpen(const FileOpenRequest& request, const std::optional<std::string>& result) {
  std::string out = "{\"fileOpen\":{\"filters\":[";
  for (size_t i = 0; i < request.filters.size(); ++i) {
    if (i > 0) out += ',';
    // Each filter becomes a two-element array of text and pattern.
    appendStrings(out, {request.filters[i].first, request.filters[i].second});
  }
  out += "],\"filterIndex\":" + std::to_string(request.filterIndex) +
         ",\"flags\":" + std::to_string(request.flags) + "},\"result\":";
  // A cancelled request traces as null, distinct from an answered empty string.
  if (result)
    appendString(out, *result);
  else
    out += "null";
  out += '}';
  return out;
}

void TraceLog::append(const std::string& line) {
  std::lock_guard lock(mutex_);
  // Memory and file are independent: with keepLines_ false and an empty path the line goes
  // nowhere.
  if (keepLines_) lines_.push_back(line);
  if (path_.empty()) return;
  // One write per line on an append descriptor: lines of several processes never interleave.
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // The file is opened anew for each line and created readable only by its owner; a failed open or
  // write is reported on stderr and the line is not retried.
  if (!fd.valid() || !base::writeAll(fd.get(), line + "\n"))
    std::fprintf(stderr, "dialog trace: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
}

std::vector<std::string> TraceLog::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read while other threads append.
  return lines_;
}

}  // namespace platform
