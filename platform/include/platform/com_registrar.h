// The registrar of an in-process server: runs registration scripts against the registry.
//
// A script is a list of keys, each parent before its children. Registering creates every
// key (a ForceRemove key is first deleted with everything below it) and writes its values;
// unregistering deletes every key that is not NoRemove, with everything below it, children
// first. %MODULE% and the script's other replacement names in values and key paths are
// replaced by their texts.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace platform::com {

enum class KeyFlag { None, NoRemove, ForceRemove };

struct NamedValue {
  std::u16string_view name;  // empty: the key's default value
  std::u16string_view text;  // REG_SZ
};

struct ScriptKey {
  HKEY root;
  std::u16string_view path;
  KeyFlag flag;
  std::vector<NamedValue> values;
};

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// Win32 results (ERROR_SUCCESS). Unregistering a key that is already gone is no error.
LSTATUS registerScript(std::span<const ScriptKey> script, const Replacements& replacements);
LSTATUS unregisterScript(std::span<const ScriptKey> script, const Replacements& replacements);

std::u16string replaceAll(std::u16string_view text, const Replacements& replacements);

}  // namespace platform::com
