/*
 * Defines the process-wide plug-in state and its reset steps.
 */
#include "plugin_state.h"

namespace plugin {

void PluginState::reset() {
  lastError = 0;
  releaseSelection();
  clearOutputs();
}

void PluginState::clearOutputs() {
  signData.reset();
  signCert.reset();
}

void PluginState::releaseSelection() {
  // Nulling the pointer keeps a repeated call from freeing the same selection twice.
  ptq_acx_certinfo_free(selected);
  selected = nullptr;
}

PluginState& pluginState() {
  static PluginState state;
  return state;
}

}  // namespace plugin
