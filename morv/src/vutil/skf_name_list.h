// The name lists of GM/T 0016 (SKF_EnumDev, SKF_EnumApplication, SKF_EnumContainer): texts
// each ended by a zero byte, the list ended by an empty text, with the list's size in
// bytes. A token's list is outside input: it may lack terminators or announce more bytes
// than it was given room for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/skf.h"

namespace vutil::skf {

// Far above any real token's list; a larger announcement is refused rather than allocated.
inline constexpr size_t kMaxNameListSize = 64 * 1024;
// The entry's name fields hold 255 bytes and a terminator.
inline constexpr size_t kMaxNameLength = 255;

// The names in list, in order. Each name runs to its zero byte or to the end of the bytes;
// the walk stops at an empty name or at the end. A name longer than kMaxNameLength is
// dropped and logged: cut, it would name another object when the entry is opened again.
std::vector<std::string> parseNameList(std::span<const uint8_t> list);

// One call of an Enum function with the buffer and size it is given.
using EnumCall = std::function<ULONG(LPSTR list, ULONG* size)>;

// Asks for the list's size (null buffer), then reads the list into a zeroed buffer of that
// size plus room for two terminators, and parses as many bytes as the token says it wrote,
// never more than the size asked for. SAR_OK with names filled; the token's code; or
// SAR_INDATALENERR (logged) when the announced size exceeds kMaxNameListSize.
[[nodiscard]] ULONG fetchNameList(const EnumCall& enumerate, std::vector<std::string>& names);

}  // namespace vutil::skf
