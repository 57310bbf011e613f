// Firefox's enterprise-roots preference in every profile's prefs.js: the check and the
// repair (which appends the preference line).
#pragma once

#include <string>

enum FirefoxState : int {
  FIREFOX_OK = 0,               // set, or nothing to check
  FIREFOX_PREF_MISSING = -4001, // a profile's prefs.js lacks the line
  FIREFOX_ACCESS_DENIED = -4002,
  FIREFOX_NOT_FOUND = -4003,    // no profiles folder or no prefs.js (also "repaired")
};

// user_pref("security.enterprise_roots.enabled", true);
extern const char kEnterpriseRootsPref[];

// $AppData/Mozilla/Firefox/Profiles; without AppData, Firefox's Linux folder
// ~/.mozilla/firefox; empty when neither can be named.
std::string firefoxProfilesFolder();

// The first profile folder (in name order) that holds a prefs.js decides: 0 it has the
// line, -4001 it lacks it, -4002 access denied; -4003 no profiles folder.
int VyrFileConfigCheck();
// One profile: 0, -4001, -4002, or -4003 when it has no prefs.js.
int FirefoxPrefsCheck(const char* profilesFolder, const char* profileName);

// Appends the line to every profile's prefs.js: -4002 when one cannot be opened for
// appending (the repair stops there), otherwise -4003.
int FirefoxPrefsRepairAll();
// One profile: -4003 appended or no prefs.js; -4002 not opened for appending.
int FirefoxPrefsRepair(const char* profilesFolder, const char* profileName);
