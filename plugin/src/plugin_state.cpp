#include "plugin_state.h"

namespace plugin {

void PluginState::reset() {
  lastError = 0;
  fields.releaseSelection();
  clearOutputs();
}

void PluginState::clearOutputs() {
  fields.freeSignData();
  fields.clearTexts();
}

PluginState& pluginState() {
  static PluginState state;
  return state;
}

}  // namespace plugin
