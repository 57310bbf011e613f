// The in-memory form of one hive and its registry-export text (internal to the stand-in).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::registry {

// Windows keeps key trees at most 512 levels deep; a deeper path in a hive file is refused
// (its recursive release would also run the stack out).
constexpr size_t kMaxKeyDepth = 512;

// Windows compares registry names by upper-casing each UTF-16 unit.
char16_t foldUnit(char16_t u);
bool sameName(std::u16string_view a, std::u16string_view b);
// Case-insensitive order, ties broken by the units themselves so that it is total.
bool nameLess(std::u16string_view a, std::u16string_view b);

struct Value {
  std::u16string name;  // empty: the default value
  DWORD type = 0;
  std::vector<uint8_t> data;
};

struct Key {
  std::u16string name;
  std::vector<Value> values;                // in the order they were first set
  std::vector<std::unique_ptr<Key>> subkeys;  // kept in nameLess order

  Key* child(std::u16string_view childName) const;
  Key& childOrAdd(std::u16string_view childName, bool& created);
  bool removeChild(std::u16string_view childName);
  const Value* value(std::u16string_view valueName) const;
  void setValue(std::u16string_view valueName, DWORD type, std::vector<uint8_t> data);
  bool removeValue(std::u16string_view valueName);
  std::unique_ptr<Key> clone() const;
};

using KeyPath = std::vector<std::u16string>;

const Key* findKey(const Key& root, const KeyPath& path);
Key* findKey(Key& root, const KeyPath& path);

// The export text of a hive named hiveName ("HKEY_LOCAL_MACHINE").
std::string writeHiveText(const Key& root, std::string_view hiveName);
// Parses export text; nothing on any malformed line.
std::unique_ptr<Key> readHiveText(std::string_view text, std::string_view hiveName);

}  // namespace platform::registry
