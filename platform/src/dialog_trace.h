// The trace of the scripted host: one JSON object per rendered dialog state, per ended dialog,
// per message box and per file-open dialog (JSON Lines).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog_host.h"

namespace platform {

// Where trace lines go: appended to a file (flushed line by line, so a killed process leaves a
// whole trace) and, for tests, kept in memory.
class TraceLog {
 public:
  TraceLog(std::string path, bool keepLines) : path_(std::move(path)), keepLines_(keepLines) {}
  void append(const std::string& line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
  bool keepLines_;
  std::vector<std::string> lines_;
};

// Password edits are traced as one "*" per character; their text never appears.
std::string traceView(const DialogView& view);
std::string traceDialogResult(const std::string& dialog, INT_PTR result);
std::string traceMessageBox(const MessageBoxRequest& request, int result);
std::string traceFileOpen(const FileOpenRequest& request, const std::optional<std::string>& result);

}  // namespace platform
