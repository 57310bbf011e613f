#include "transport/request_policy.h"

#include <strings.h>

namespace {

bool hostAllowed(const RequestAssembler& request, uint16_t port) {
  if (!request.hasHost()) return false;
  std::string_view host = request.host();
  const std::string portSuffix = ":" + std::to_string(port);
  if (host.ends_with(portSuffix)) host.remove_suffix(portSuffix.size());
  return host == "127.0.0.1" || (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0);
}

bool originAllowed(const RequestAssembler& request, const std::vector<std::string>* origins) {
  if (!request.hasOrigin()) return true;
  if (!origins) return false;
  for (const auto& o : *origins)
    if (o == request.origin()) return true;
  return false;
}

bool isPost(std::string_view request) {
  const size_t first = request.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && request.substr(first).starts_with("POST");
}

}  // namespace

Verdict server_judgeRequest(const RequestAssembler& assembler, std::string_view request, bool tls, bool ownUser,
                            const RequestPolicy& policy) {
  const bool preflight = tls && assembler.isOptions();
  if (!preflight && !isPost(request)) return Verdict::Drop;
  if (!ownUser || !hostAllowed(assembler, policy.port) || !originAllowed(assembler, policy.origins))
    return Verdict::Forbidden;
  return preflight ? Verdict::Preflight : Verdict::Serve;
}
