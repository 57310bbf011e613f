// Helpers for the per-module error tables: a row type, a compile-time check that no
// number has two names, and the look-up of a code's meaning.
#pragma once

#include <cstddef>
#include <span>

namespace vcore {

struct ErrorRow {
  const char* name;
  int code;
  const char* text;
};

template <size_t N>
constexpr bool codesAreUnique(const ErrorRow (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (rows[i].code == rows[j].code) return false;
  return true;
}

inline const char* lookUpText(std::span<const ErrorRow> rows, int code) {
  for (const auto& row : rows)
    if (row.code == code) return row.text;
  return nullptr;
}

}  // namespace vcore
