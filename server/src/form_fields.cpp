#include "form_fields.h"

#include <cstdint>
#include <cstring>

#include "morv/vcore_array.h"
#include "server_errors.h"

namespace {

// The form carries about ten fields; a name's duplicate check is linear, so an unbounded
// number of pairs would make one request cost quadratic time.
constexpr int kMaxPairs = 256;
constexpr size_t kNameLimit = 63;

std::string_view untilZero(std::string_view text) { return text.substr(0, text.find('\0')); }

int hashOf(std::string_view name) {
  return vcore_map_hash(reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
}

}  // namespace

void FormFields::store(std::string_view name, std::string_view value) {
  // The map read a name as text, up to its first zero byte.
  name = untilZero(name);
  if (name.empty()) return;
  const int hash = hashOf(name);
  for (const int earlier : hashes_)
    if (earlier == hash) return;
  pairs_.push_back({name, value});
  hashes_.push_back(hash);
}

void FormFields::readBody(std::string_view body) {
  // One walk: each "&" is found once; the "=" is looked for only among the bytes before it.
  for (int pair = 0; pair < kMaxPairs; ++pair) {
    const size_t amp = body.find('&');
    if (amp == std::string_view::npos) return;
    const void* eq = std::memchr(body.data(), '=', amp);
    // No "=" before the "&": either there is none at all or the "&" comes first.
    if (!eq) return;
    const size_t nameLength = static_cast<size_t>(static_cast<const char*>(eq) - body.data());
    store(body.substr(0, nameLength), body.substr(nameLength + 1, amp - nameLength - 1));
    body.remove_prefix(amp + 1);
  }
}

const FormFields::Pair* FormFields::find(std::string_view name) const {
  for (const Pair& p : pairs_)
    if (p.name.substr(0, kNameLimit) == name) return &p;
  return nullptr;
}

std::optional<std::string_view> FormFields::field(std::string_view name) const {
  const Pair* p = find(name);
  if (!p) return std::nullopt;
  return untilZero(p->value);
}

std::optional<std::string_view> FormFields::rawField(std::string_view name) const {
  const Pair* p = find(name);
  if (!p) return std::nullopt;
  return p->value;
}

int server_readForm(std::string_view request, FormFields& fields) {
  const size_t first = request.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || request.substr(first, 4) != "POST") return PTQ_ERR_REQ_NOT_POST;
  const size_t headEnd = request.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || headEnd == 0) return PTQ_ERR_REQ_NO_HEADER_END;
  fields.readBody(request.substr(headEnd + 4));
  return 0;
}
