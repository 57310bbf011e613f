#include "morv/vasn1_errors.h"

#include "vcore/vcore_error_table.h"

VCORE_DEFINE_ERROR_TEXT(vasn1_error_text, VASN1_ERROR_TABLE)
