// What tells one front end's selection and signing apart from the other's. Each front end
// defines one Profile; the session reads it and nothing else differs between them.
#pragma once

namespace api {

// The alphabet of every Base64 text the session leaves in its fields.
enum class Alphabet {
  Standard,  // "+", "/", "="
  UrlSafe,   // "-", "_", "~" in their places, padding kept
};

// How a selection by DN matches its text against the candidates' subjects.
enum class DnLookup {
  DnOrAttribute,    // oid "DN": the whole DN; any other oid: that attribute, by substring
  SubjectContains,  // the UTF-8 subject DN contains the text; the oid takes no part
};

struct Profile {
  Alphabet alphabet;
  // The signer's subject DN is left beside each signature.
  bool outputsSubjectDn;
  // Sign takes standard Base64 data and signs its decoded bytes when the request says so.
  bool decodesBase64Data;
  DnLookup dnLookup;
  // The dialog templates of the chooser and of the PIN dialog.
  int chooserTemplate;
  int pinTemplate;
  // A selecting operation leaves the chosen certificate in the signCert field.
  bool selectionShowsCert;
  // SignHash signs with a selection an earlier request made (serial and provider unused).
  bool hashSignKeepsSelection;
  // Sign writes its "------------Sign start/end" progress lines.
  bool logsSignBoundaries;
  // A failing Sign logs the core's sign code (-1007) before its result, not the result twice.
  bool signFailureLogsSignCode;
  // A failing gathering by provider is logged ("SelectCertByProvider ptq_acx_getCSPSignCert ...").
  bool logsProviderGatherFailure;
  // The selection by serial number logs a failed gathering and a serial that no candidate
  // has with the code twice ("... failed %d (%d)"), not once.
  bool serialFailureRepeatsCode;
};

}  // namespace api
