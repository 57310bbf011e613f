#include "morv/vopl_errors.h"

#include "vcore/vcore_error_table.h"

VCORE_DEFINE_ERROR_TEXT(vopl_error_text, VOPL_ERROR_TABLE)
