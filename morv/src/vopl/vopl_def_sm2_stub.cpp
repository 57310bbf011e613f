#include "vopl/vopl_def_sm2.h"

// Stands in until the SM2 curve code is linked; its own definition replaces this one.
__attribute__((weak)) int vopl_sm2_init() { return 0; }
