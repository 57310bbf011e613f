// Texts of the ANSI code page for the signing log, which is UTF-8.
#pragma once

#include <string>

namespace ptq_acx {

// A text the core read in the ANSI code page (a module path or provider name from the
// registry) as the log writes it: converted to UTF-8 where that code page is another one
// (GBK), so that a Chinese name stays readable beside the UTF-8 names of certificates, then
// escaped as every outside text is. A byte that begins no character of the code page is
// escaped on its own (\xHH). Null reads as empty.
std::string ansiTextForLog(const char* text);

}  // namespace ptq_acx
