#include "morv/vwcyt_errors.h"

#include "base/error_table.h"

VELMO_DEFINE_ERROR_TEXT(vwcyt_error_text, VWCYT_ERROR_TABLE)
