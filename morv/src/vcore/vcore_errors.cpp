/*
 * Expands the shared error-table macro into vcore_error_text over VCORE_ERROR_TABLE.
 */
#include "morv/vcore_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(vcore_error_text, VCORE_ERROR_TABLE)
