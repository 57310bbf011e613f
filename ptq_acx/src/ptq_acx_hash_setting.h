// The signing hash setting; declared with the hash functions, which the front ends call too.
#pragma once

#include "ptq_acx/ptq_acx_hash.h"
