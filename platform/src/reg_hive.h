// The in-memory form of one hive and its registry-export text (internal to the stand-in).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_folder.h"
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

// The identity of a hive file: its path, device, inode, size and change times. Writers
// replace the file whole, so an unchanged identity means unchanged contents; readers that
// keep what they read from a hive keep it under the identity taken before they read.
struct HiveStamp {
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const HiveStamp& o) const {
    return file == o.file && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The identity of the hive behind HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER as it stands now;
// false for any other handle.
[[nodiscard]] bool currentHiveStamp(HKEY root, HiveStamp& out);

const Key* findKey(const Key& root, const KeyPath& path);
Key* findKey(Key& root, const KeyPath& path);

// The export text of a hive named hiveName ("HKEY_LOCAL_MACHINE"): the header, a comment
// saying that the file is written whole, the keys, and a closing comment line.
std::string writeHiveText(const Key& root, std::string_view hiveName);

// Why a text does not read whole as a hive.
struct HiveDamage {
  size_t line = 0;  // the file's line (from 1) that is wrong; 0 for the file as a whole
  std::string what;
};
// Parses export text; nothing on any malformed line, and nothing for a text that was cut off:
// one that is empty, does not end with a line break, names no key, or says it was written
// whole but lacks its closing line. damage, when given, says why.
std::unique_ptr<Key> readHiveText(std::string_view text, std::string_view hiveName, HiveDamage* damage = nullptr);

// Why the hive file behind HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER cannot be used as it
// stands (refused, unreadable or damaged); nothing when it reads whole or does not exist.
std::optional<FileProblem> hiveProblem(HKEY root);

}  // namespace platform::registry
