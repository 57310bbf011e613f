// Distinguished names as X.500 text: items, attribute values and comparison.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vwcyt_cert.h"
#include "vcore/arg_check.h"
#include "vwcyt/dn_items.h"

namespace vwcyt {

std::vector<std::string> splitDn(std::string_view dn) {
  // Which characters stand outside a quoted value ("" inside one toggles twice).
  std::vector<bool> outside(dn.size());
  bool quoted = false;
  for (size_t i = 0; i < dn.size(); ++i) {
    outside[i] = !quoted;
    if (dn[i] == '"') quoted = !quoted;
  }
  const auto isAt = [&](size_t i, char c) { return dn[i] == c && outside[i]; };
  const auto nextEquals = [&](size_t from) {
    for (size_t i = from; i < dn.size(); ++i)
      if (isAt(i, '=')) return i;
    return std::string_view::npos;
  };

  std::vector<std::string> items;
  size_t equals = nextEquals(0);
  if (equals == std::string_view::npos) return items;
  size_t start = 0;
  for (;;) {
    const size_t next = nextEquals(equals + 1);
    // The last "," before the next "=" ends the item, so a value may hold ", ".
    size_t cut = std::string_view::npos;
    if (next != std::string_view::npos)
      for (size_t i = next; i-- > start;)
        if (isAt(i, ',')) {
          cut = i;
          break;
        }
    const size_t end = cut != std::string_view::npos ? cut : dn.size();
    items.emplace_back(dn.substr(start, end - start));
    if (next == std::string_view::npos) break;
    // The character after the comma (the blank of ", ") is passed over whatever it is.
    start = std::min(dn.size(), (cut != std::string_view::npos ? cut : start) + 2);
    while (start < dn.size() && dn[start] == ' ') ++start;
    equals = next;
  }
  return items;
}

}  // namespace vwcyt

namespace {

int appendAll(const std::vector<std::string>& texts, vcore_strarray** array) {
  if (texts.empty()) return 0;
  if (*array == nullptr) *array = vcore_strarray_new();
  for (const auto& text : texts) vcore_strarray_append(*array, text.c_str());
  return static_cast<int>(texts.size());
}

bool sameItems(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto within = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    return std::all_of(x.begin(), x.end(), [&](const std::string& s) { return std::find(y.begin(), y.end(), s) != y.end(); });
  };
  return a.size() == b.size() && within(a, b) && within(b, a);
}

}  // namespace

int vwcyt_dn_split(const char* dn, vcore_strarray** items) {
  if (!vcore::checkArgs("vwcyt_dn_split").notEmpty(dn, "dn").notNull(items, "items")) return VCORE_ERR_ARG;
  return appendAll(vwcyt::splitDn(dn), items);
}

int vwcyt_dn_getValues(const char* dn, const char* attr, vcore_strarray** values) {
  if (!vcore::checkArgs("vwcyt_dn_getValues").notEmpty(dn, "dn").notEmpty(attr, "attr").notNull(values, "values"))
    return VCORE_ERR_ARG;
  return appendAll(vwcyt::valuesOf(dn, attr), values);
}

namespace vwcyt {

std::vector<std::string> valuesOf(std::string_view dn, std::string_view attr) {
  std::vector<std::string> values;
  for (const auto& item : splitDn(dn)) {
    const size_t equals = item.find('=');
    if (equals != std::string::npos && std::string_view(item).substr(0, equals) == attr)
      values.push_back(item.substr(equals + 1));
  }
  return values;
}

}  // namespace vwcyt

int vwcyt_dn_compareUtf8(const char* a, const char* b) {
  if (!vcore::checkArgs("vwcyt_dn_compareUtf8").notEmpty(a, "a").notEmpty(b, "b")) return VCORE_ERR_ARG;
  const auto itemsA = vwcyt::splitDn(a), itemsB = vwcyt::splitDn(b);
  if (itemsA.empty() || itemsB.empty()) return -1;
  return sameItems(itemsA, itemsB) ? 0 : -1;
}

int vwcyt_dn_compare(const char* a, const char* b) {
  if (!vcore::checkArgs("vwcyt_dn_compare").notEmpty(a, "a").notEmpty(b, "b")) return VCORE_ERR_ARG;
  char* utf8A = nullptr;
  char* utf8B = nullptr;
  if (vcore_acpToUtf8(a, &utf8A) < 0) return -1;
  vcore::VcorePtr<char> ownedA(utf8A);
  if (vcore_acpToUtf8(b, &utf8B) < 0) return -1;
  vcore::VcorePtr<char> ownedB(utf8B);
  return vwcyt_dn_compareUtf8(utf8A, utf8B);
}
