// Who may be served: the peer's user, the Host header and the page's Origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/request_reader.h"

enum class Verdict {
  Serve,      // a POST for the worker
  Preflight,  // a TLS OPTIONS: answered without running anything
  Forbidden,  // 403 with no CORS headers, nothing run
  Drop,       // anything else: closed without a response, whoever sent it
};

struct RequestPolicy {
  uint16_t port = 0;
  const std::vector<std::string>* origins = nullptr;
};

// request is the completed request text (its head first).
Verdict server_judgeRequest(const RequestAssembler& assembler, std::string_view request, bool tls, bool ownUser,
                            const RequestPolicy& policy);
