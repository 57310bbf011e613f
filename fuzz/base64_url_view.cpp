// The URL-safe decoder that reads a page's value in place against the decoding it replaced
// (the URL-safe characters rewritten to the standard ones in a copy cut at its first zero
// byte, then the lenient decoder), each on both of its paths: the same code for every
// input, and the same bytes whenever it decodes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/url_base64_outcomes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (!url_base64::allAgree(std::string(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
