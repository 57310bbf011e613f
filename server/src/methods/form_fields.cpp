#include "methods/form_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include "morv/vcore_array.h"
#include "methods/server_errors.h"

namespace {

constexpr size_t kNameLimit = 63;

std::string_view untilZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// The map's name hash (h * 31 + byte) leaves similar names in neighbouring slots, and a
// sender could choose names that share slots; a finalizer over a per-process seed spreads
// them.
uint32_t slotOf(uint32_t key) {
  static const uint32_t seed = std::random_device{}();
  uint32_t h = key ^ seed;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

int hashOf(std::string_view name) {
  return vcore_map_hash(reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
}

}  // namespace

bool FormFields::HashSet::insert(int hash) {
  const uint32_t key = static_cast<uint32_t>(hash);
  if (key == kEmpty) return !std::exchange(hasEmptyKey_, true);
  // At most half full, so that a probe meets an empty slot soon.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  if (!place(slots_, key)) return false;
  ++used_;
  return true;
}

bool FormFields::HashSet::place(std::vector<uint32_t>& slots, uint32_t key) {
  const size_t mask = slots.size() - 1;
  for (size_t at = slotOf(key) & mask;; at = (at + 1) & mask) {
    if (slots[at] == key) return false;
    if (slots[at] == kEmpty) {
      slots[at] = key;
      return true;
    }
  }
}

void FormFields::HashSet::grow() {
  std::vector<uint32_t> larger(std::max<size_t>(slots_.size() * 2, 16), kEmpty);
  for (const uint32_t key : slots_)
    if (key != kEmpty) (void)place(larger, key);
  slots_ = std::move(larger);
}

void FormFields::store(std::string_view name, std::string_view value) {
  // The map read a name as text, up to its first zero byte.
  name = untilZero(name);
  if (name.empty()) return;
  if (!hashes_.insert(hashOf(name))) return;
  pairs_.push_back({name, value});
}

void FormFields::readBody(std::string_view body) {
  // One walk: each "&" is found once; the "=" is looked for only among the bytes before it.
  for (;;) {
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
