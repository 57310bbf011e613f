// Helpers for the per-module error tables: a row type, a compile-time check that no
// number has two names, and the look-up of a code's meaning.
#pragma once

#include <cstddef>
#include <span>

namespace base {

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

}  // namespace base

// Defines `const char* fn(int code)` over a module's X-macro table: one row per entry, a
// compile-time refusal of two names for one number, and the look-up.
#define VELMO_DEFINE_ERROR_TEXT(fn, TABLE)                                             \
  namespace {                                                                          \
  constexpr base::ErrorRow fn##_rows[] = {TABLE(VELMO_ERROR_TABLE_ROW_)};             \
  static_assert(base::codesAreUnique(fn##_rows), "two names for one code in " #TABLE); \
  }                                                                                    \
  const char* fn(int code) { return base::lookUpText(fn##_rows, code); }

#define VELMO_ERROR_TABLE_ROW_(name, code, text) {#name, code, text},
