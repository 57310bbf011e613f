// The dialog templates: sizes, control ids and positions in dialog units. The plug-in's
// build uses the same models over its own templates.
#pragma once

namespace dialogs {

struct Rect {
  int x, y, width, height;
};

struct ChooserTemplate {
  int templateId;
  int width, height;
  int promptId, tabId, listId;
  Rect ok, cancel, prompt, tab, list;
  bool topmost;  // stays above ordinary windows
};

struct PinTemplate {
  int templateId;
  int width, height;
  int labelId, editId, retryId;
  Rect ok, cancel, label, edit, retry;
};

constexpr ChooserTemplate kServerChooser = {
    205, 303, 134, 1000, 212, 210,
    {72, 105, 50, 14}, {163, 105, 50, 14}, {1, 7, 280, 14}, {20, 120, 275, 15}, {9, 25, 283, 67},
    true,
};

constexpr PinTemplate kServerPin = {
    206, 276, 86, 208, 207, 209,
    {30, 65, 53, 16}, {179, 65, 57, 16}, {28, 33, 71, 13}, {117, 31, 125, 14}, {0, 7, 275, 11},
};

}  // namespace dialogs
