#include "ptq_acx_errors.h"

#include "vcore/vcore_error_table.h"

namespace {

constexpr vcore::ErrorRow kRows[] = {
#define PTQ_ACX_ERROR_ROW(name, code, text) {#name, code, text},
    PTQ_ACX_ERROR_TABLE(PTQ_ACX_ERROR_ROW)
#undef PTQ_ACX_ERROR_ROW
};
static_assert(vcore::codesAreUnique(kRows), "two names for one signing-core code");

}  // namespace

const char* ptq_acx_error_text(int code) { return vcore::lookUpText(kRows, code); }
