#include "vutil/vutil_errors.h"

#include "vcore/vcore_error_table.h"

VCORE_DEFINE_ERROR_TEXT(vutil_error_text, VUTIL_ERROR_TABLE)
