#include "vcore/vcore_errors.h"

#include "vcore/vcore_error_table.h"

namespace {

constexpr vcore::ErrorRow kRows[] = {
#define VCORE_ERROR_ROW(name, code, text) {#name, code, text},
    VCORE_ERROR_TABLE(VCORE_ERROR_ROW)
#undef VCORE_ERROR_ROW
};
static_assert(vcore::codesAreUnique(kRows), "two names for one vcore code");

}  // namespace

const char* vcore_error_text(int code) { return vcore::lookUpText(kRows, code); }
