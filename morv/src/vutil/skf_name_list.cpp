#include "vutil/skf_name_list.h"

#include <algorithm>
#include <string_view>

#include "base/byte_reader.h"
#include "morv/vcore_diag.h"

namespace vutil::skf {

namespace {

// The length of the name at the start of the view: up to its terminator or the end.
size_t nameLengthAt(const base::ByteReader& list) {
  const std::string_view rest = list.text();
  return std::min(rest.find('\0'), rest.size());
}

// Two terminators: the last name's and the list's, for a token that writes neither.
constexpr size_t kTerminatorRoom = 2;

}  // namespace

std::vector<std::string> parseNameList(std::span<const uint8_t> list) {
  std::vector<std::string> names;
  base::ByteReader reader(list);
  while (!reader.atEnd()) {
    base::ByteReader name;
    const size_t length = nameLengthAt(reader);
    if (length == 0 || !reader.bytes(length, name)) break;
    if (length > kMaxNameLength) {
      VCORE_LOG("skf name of %zu bytes skipped", length);
    } else {
      names.emplace_back(name.text());
    }
    if (!reader.skip(1)) break;  // the last name ran to the end of the bytes
  }
  return names;
}

ULONG fetchNameList(const EnumCall& enumerate, std::vector<std::string>& names) {
  names.clear();
  ULONG announced = 0;
  ULONG rv = enumerate(nullptr, &announced);
  if (rv != SAR_OK) return rv;
  if (announced > kMaxNameListSize) {
    VCORE_LOG("skf name list of %u bytes refused", static_cast<unsigned>(announced));
    return SAR_INDATALENERR;
  }
  if (announced == 0) return SAR_OK;
  std::vector<uint8_t> buffer(announced + kTerminatorRoom, 0);
  ULONG written = announced;
  rv = enumerate(reinterpret_cast<LPSTR>(buffer.data()), &written);
  if (rv != SAR_OK) return rv;
  names = parseNameList(std::span<const uint8_t>(buffer.data(), std::min<size_t>(written, announced)));
  return SAR_OK;
}

}  // namespace vutil::skf
