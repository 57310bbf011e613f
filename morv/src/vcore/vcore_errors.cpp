#include "morv/vcore_errors.h"

#include "vcore/vcore_error_table.h"

VCORE_DEFINE_ERROR_TEXT(vcore_error_text, VCORE_ERROR_TABLE)
