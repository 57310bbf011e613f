// The installation's root certificates in the local machine's root store: the check by
// thumbprint and the install from the root-chain envelope, both installation data.
#pragma once

#include <string>

// RootCertCheck results.
enum RootState : int { ROOT_PRESENT = 0, ROOT_MISSING = 1, ROOT_ACCESS_DENIED = 2 };
// RootCertInstall results.
enum RootInstallResult : int { ROOT_INSTALLED = 0, ROOT_ENVELOPE_BAD = 1, ROOT_STORE_DENIED = 2 };

// Every thumbprint of the installation's list under the root store's registry key (64-bit
// view): 0; 1 when one is missing; 2 when access to one is denied.
int RootCertCheck();
// The same over a list of thumbprints separated by ":" (empty entries are skipped).
int RootCertCheckList(const std::string& thumbprints);

// Adds every certificate of the installation's envelope to the local machine's root store:
// 0; 1 the envelope is unusable or an add failed; 2 the store did not open or an add was
// denied. Certificates added before a failure stay.
int RootCertInstall();
int RootCertInstallFrom(const std::string& envelope);

// The text between "<tag>" and the first "</tag>" after it, as a new copy in *output
// (freed with vcore_free); its length, or -1 when a tag is missing or an argument is null.
int EnvelopeGetTag(const char* envelope, const char* tagName, char** output);
// The decimal value of <certChainCount>; -1 when the tag is missing or the value does not
// fit an int.
int EnvelopeGetCount(const char* envelope);

// The installation's values (empty when not installed).
std::string installedRootThumbprints();
std::string installedRootEnvelope();
