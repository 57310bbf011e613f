// Helpers shared inside the vcore module and with its own tests and fuzz targets;
// not part of the library's interface.
#pragma once

#include "morv/vcore_datanode.h"

#include <cstdint>

namespace vcore {
// Node-to-node steps the chain functions have taken on this thread: the measure by which
// a test shows that reading and searching stay linear in the chain's length.
uint64_t datanodeStepCount();
}  // namespace vcore
