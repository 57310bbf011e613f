// How the server's selection and signing differ from the plug-in's.
#pragma once

#include "api/profile.h"

// The server answers in URL-safe Base64, does not decode Base64 data, looks a certificate up by DN
// or attribute, and logs the boundaries of signing.
inline constexpr api::Profile kServerProfile = {
    .alphabet = api::Alphabet::UrlSafe,
    .outputsSubjectDn = true,
    .decodesBase64Data = false,
    .dnLookup = api::DnLookup::DnOrAttribute,
    .chooserTemplate = 205,
    .pinTemplate = 206,
    .selectionShowsCert = true,
    .hashSignKeepsSelection = false,
    .logsSignBoundaries = true,
    .signFailureLogsSignCode = false,
    .logsProviderGatherFailure = false,
    .serialFailureRepeatsCode = true,
};
