#include "vopl/vopl_errors.h"

#include "vcore/vcore_error_table.h"

namespace {

constexpr vcore::ErrorRow kRows[] = {
#define VOPL_ERROR_ROW(name, code, text) {#name, code, text},
    VOPL_ERROR_TABLE(VOPL_ERROR_ROW)
#undef VOPL_ERROR_ROW
};
static_assert(vcore::codesAreUnique(kRows), "two names for one vopl code");

}  // namespace

const char* vopl_error_text(int code) { return vcore::lookUpText(kRows, code); }
