/*
 * Generates the vopl_error_text look-up from the rows of VOPL_ERROR_TABLE.
 */
#include "morv/vopl_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(vopl_error_text, VOPL_ERROR_TABLE)
