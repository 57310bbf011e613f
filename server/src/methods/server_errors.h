// Result codes of the server's request handling: the front ends' error table.
#pragma once

#include "api/front_end_errors.h"
