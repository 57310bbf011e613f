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

// The plug-in's templates: the same sizes, styles and font under its own ids; the PIN
// dialog's controls sit a little apart from the server's, and the chooser keeps the normal
// window order above its owner.
constexpr ChooserTemplate kPluginChooser = {
    104, 303, 134, 205, 204, 203,
    {72, 105, 50, 14}, {163, 105, 50, 14}, {1, 7, 280, 14}, {20, 120, 275, 15}, {9, 25, 283, 67},
    false,
};

constexpr PinTemplate kPluginPin = {
    105, 276, 86, 206, 202, 207,
    {33, 63, 53, 16}, {185, 63, 57, 16}, {27, 33, 73, 13}, {121, 30, 123, 14}, {4, 6, 271, 10},
};

// The template of an id, or null for an id no build has.
constexpr const ChooserTemplate* chooserTemplate(int id) {
  return id == kServerChooser.templateId ? &kServerChooser : id == kPluginChooser.templateId ? &kPluginChooser : nullptr;
}
constexpr const PinTemplate* pinTemplate(int id) {
  return id == kServerPin.templateId ? &kServerPin : id == kPluginPin.templateId ? &kPluginPin : nullptr;
}

}  // namespace dialogs
