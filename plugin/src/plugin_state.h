// The plug-in's module state: one record per process, shared by every control object (and
// the NPAPI side), with its one reset. Method bodies change it only through this record.
#pragma once

#include "api/profile.h"
#include "api/signing_session.h"

namespace plugin {

// How the plug-in's selection and signing differ from the server's.
inline constexpr api::Profile kPluginProfile = {
    .alphabet = api::Alphabet::Standard,
    .outputsSubjectDn = false,
    .decodesBase64Data = true,
    .dnLookup = api::DnLookup::SubjectContains,
    .chooserTemplate = 104,
    .pinTemplate = 105,
    .selectionShowsCert = false,
    .hashSignKeepsSelection = true,
    .logsSignBoundaries = false,
    .signFailureLogsSignCode = true,
    .logsProviderGatherFailure = true,
    .serialFailureRepeatsCode = false,
};

struct PluginState {
  int lastError = 0;
  // The selection, kept between calls until a signature ends it.
  ptq_acx_certinfo* selected = nullptr;
  // The last signature and its signer's certificate (standard Base64), for the getters.
  api::OwnedText signData;
  api::OwnedText signCert;
  // 1: the data handed to Sign is Base64 text to decode first.
  int oriDataType = 0;
  // A selecting or signing call is running (its dialog may be open).
  bool busy = false;

  // Vyr_Init, Vyr_InitEx, Vyr_Clean: the last error, the selection and the outputs go; the
  // data type stays.
  void reset();
  // Every signing method's first step: no earlier signature or signer may outlive it.
  void clearOutputs();
  // Releases the selection; safe to run twice.
  void releaseSelection();
};

PluginState& pluginState();

// One selecting or signing call at a time: false (and nothing taken) while another runs.
class BusyScope {
 public:
  explicit BusyScope(PluginState& state) : state_(state), entered_(!state.busy) { state_.busy = true; }
  ~BusyScope() {
    if (entered_) state_.busy = false;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  bool entered() const { return entered_; }

 private:
  PluginState& state_;
  bool entered_;
};

}  // namespace plugin
