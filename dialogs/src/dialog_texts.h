// The dialogs' text tables (UTF-8) and their remembered languages.
#pragma once

#include "dialogs/dialog_language.h"

constexpr int kDialogLanguages = 3;

// Caption, prompt, OK, Cancel, tab 0, tab 1, columns name, issuer, algorithm.
extern const char* const g_certSelDlgText[kDialogLanguages][9];
// Caption, OK, Cancel, empty-PIN message, its caption, PIN label.
extern const char* const g_pwdDlgText[kDialogLanguages][6];
// Wrong-PIN prefix, locked text; shown through the ANSI code page as narrow texts.
extern const char* const g_pwdDlgRetryText[kDialogLanguages][2];

extern int g_certSelDlgLang;
extern int g_pwdDlgLang;
