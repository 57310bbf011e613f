/*
 * Defines vasn1_error_text from the entries of VASN1_ERROR_TABLE.
 */
#include "morv/vasn1_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(vasn1_error_text, VASN1_ERROR_TABLE)
