/*
 * Defines vutil_error_text from the entries of VUTIL_ERROR_TABLE.
 */
#include "morv/vutil_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(vutil_error_text, VUTIL_ERROR_TABLE)
