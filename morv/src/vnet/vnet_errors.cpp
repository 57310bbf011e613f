/*
 * Defines vnet_error_text from VNET_ERROR_TABLE through the shared error-table macro.
 */
#include "morv/vnet_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(vnet_error_text, VNET_ERROR_TABLE)
