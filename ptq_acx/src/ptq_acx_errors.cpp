/*
 * Generates the text lookup ptq_acx_error_text from the entries of PTQ_ACX_ERROR_TABLE.
 */
#include "ptq_acx/ptq_acx_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(ptq_acx_error_text, PTQ_ACX_ERROR_TABLE)
