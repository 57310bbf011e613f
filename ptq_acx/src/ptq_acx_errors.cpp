#include "ptq_acx/ptq_acx_errors.h"

#include "vcore/vcore_error_table.h"

VCORE_DEFINE_ERROR_TEXT(ptq_acx_error_text, PTQ_ACX_ERROR_TABLE)
