/*
 * Builds the core's error rows and the front ends' own rows from their X-macro tables. It proves
 * at compile time that no front-end code repeats a core code, and defines the text lookup over the
 * front-end table.
 */
#include "api/front_end_errors.h"

#include "base/error_table.h"

namespace {
#define API_CORE_ROW_(name, code, text) {#name, code, text},
constexpr base::ErrorRow kCoreRows[] = {PTQ_ACX_ERROR_TABLE(API_CORE_ROW_)};
constexpr base::ErrorRow kFrontEndRows[] = {API_FRONT_END_ERROR_TABLE(API_CORE_ROW_)};
#undef API_CORE_ROW_

// No number of the front ends' table is one of the core's.
constexpr bool repeatsNoCoreCode() {
  for (const auto& own : kFrontEndRows)
    for (const auto& core : kCoreRows)
      if (own.code == core.code) return false;
  return true;
}
static_assert(repeatsNoCoreCode(), "a front-end code repeats one of the core's");
}  // namespace

VELMO_DEFINE_ERROR_TEXT(api_front_end_error_text, API_FRONT_END_ERROR_TABLE)
