/*
 * Writes and removes registry keys described by a script of ScriptKey entries, each with a root, a
 * path, a flag and REG_SZ values. Placeholders in paths and value texts are replaced through
 * replaceAll first. registerScript goes through the script in order and stops at the first error,
 * leaving earlier keys in place. unregisterScript walks the script backwards, skips NoRemove
 * entries and deletes each remaining key with its whole subtree. A key already absent counts as
 * success in both directions.
 */
#include "platform/com_registrar.h"

#include "platform/registry.h"
#include "reg_key.h"

namespace platform::com {
namespace {

using platform::registry::KeyOwner;

LSTATUS writeValue(HKEY key, const NamedValue& value, const Replacements& replacements) {
  const std::u16string name(value.name);
  const std::u16string text = replaceAll(value.text, replacements);
  // The size includes the terminating null: "abc" is 4 units, 8 bytes.
  const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  // An empty name sets the key's default value.
  return RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(text.c_str()), bytes);
}

LSTATUS registerKey(const ScriptKey& entry, const Replacements& replacements) {
  const std::u16string path = replaceAll(entry.path, replacements);
  // ForceRemove deletes the existing key and its subtree first, so subkeys and values the script
  // does not list are gone; a key that does not exist yet is not an error.
  if (entry.flag == KeyFlag::ForceRemove) {
    const LSTATUS removed = RegDeleteTreeW(entry.root, path.c_str());
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) return removed;
  }
  KeyOwner key;
  // RegCreateKeyExW also opens a key that already exists, so without ForceRemove the old values
  // stay and only the listed ones are overwritten.
  const LSTATUS created =
      RegCreateKeyExW(entry.root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (created != ERROR_SUCCESS) return created;
  for (const NamedValue& value : entry.values) {
    if (const LSTATUS status = writeValue(key.get(), value, replacements); status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Each replacement runs over the result of the ones before it, so a later name can match text an
// earlier value inserted. The search resumes after the inserted value, so a value containing its
// own name is not replaced again: name "%X%" with value "a%X%" turns "%X%%X%" into "a%X%a%X%".
std::u16string replaceAll(std::u16string_view text, const Replacements& replacements) {
  std::u16string out(text);
  for (const auto& [name, value] : replacements) {
    size_t at = 0;
    while ((at = out.find(name, at)) != std::u16string::npos) {
      out.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return out;
}

LSTATUS registerScript(std::span<const ScriptKey> script, const Replacements& replacements) {
  for (const ScriptKey& entry : script) {
    if (const LSTATUS status = registerKey(entry, replacements); status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

LSTATUS unregisterScript(std::span<const ScriptKey> script, const Replacements& replacements) {
  for (auto entry = script.rbegin(); entry != script.rend(); ++entry) {
    if (entry->flag == KeyFlag::NoRemove) continue;
    const std::u16string path = replaceAll(entry->path, replacements);
    const LSTATUS status = RegDeleteTreeW(entry->root, path.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::com
