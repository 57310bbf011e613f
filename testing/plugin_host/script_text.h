// Text between the page's script engine and the plug-in. Duktape keeps a string as extended
// UTF-8: a character outside the BMP written as a \u escape pair is held as two encoded
// surrogates, one written literally as a four-byte sequence. A browser hands a plug-in
// standard UTF-8 and turns what it cannot decode into U+FFFD; these two functions do the same.
#pragma once

#include <string>
#include <string_view>

namespace plugin_host {

// Script string (Duktape's form) to UTF-8: a surrogate pair becomes its character, a lone
// surrogate or an undecodable byte becomes U+FFFD.
std::string scriptToUtf8(std::string_view script);

// UTF-8 from the plug-in to a script string: what does not decode (overlong forms and encoded
// surrogates included) becomes U+FFFD, as the platform's UTF-8 reader replaces it.
std::string utf8ToScript(std::string_view utf8);

}  // namespace plugin_host
