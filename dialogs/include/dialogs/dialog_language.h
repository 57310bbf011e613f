// The language each dialog class shows (0 Simplified Chinese, 1 Traditional Chinese,
// 2 English). Each class remembers its last choice, because a Chinese locale other than
// the mainland's, Taiwan's or Hong Kong's keeps the previous language.
#pragma once

#include "platform/winuser.h"

enum DialogLanguage { kSimplifiedChinese = 0, kTraditionalChinese = 1, kEnglish = 2 };

// The language for lcid; previous is kept for Chinese sublanguages other than 1, 2 and 3.
int dialogLanguageFor(LCID lcid, int previous);

// Both classes' remembered languages back to Simplified Chinese, as at program start (tests).
void resetDialogLanguages();
