// Logs the oldest entry of OpenSSL's error queue as the library's diagnostic line.
#pragma once

#include <openssl/err.h>

#include "vcore/vcore_diag.h"

namespace vopl {

// One entry per call; the rest of the queue stays. Nothing is written for an empty queue.
inline void logOpensslError(const char* sourceFile, int line) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  vcore_log_printf(sourceFile, line, "\nOPENSSL ERROR: [%d] %s\n", static_cast<int>(code), text);
}

}  // namespace vopl

#define VOPL_LOG_OPENSSL_ERROR() vopl::logOpensslError(__FILE_NAME__, __LINE__)
