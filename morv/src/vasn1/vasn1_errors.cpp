#include "vasn1/vasn1_errors.h"

#include "vcore/vcore_error_table.h"

namespace {

constexpr vcore::ErrorRow kRows[] = {
#define VASN1_ERROR_ROW(name, code, text) {#name, code, text},
    VASN1_ERROR_TABLE(VASN1_ERROR_ROW)
#undef VASN1_ERROR_ROW
};
static_assert(vcore::codesAreUnique(kRows), "two names for one vasn1 code");

}  // namespace

const char* vasn1_error_text(int code) { return vcore::lookUpText(kRows, code); }
