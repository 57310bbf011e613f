// Test control of the process-wide module lists.
#pragma once

namespace vutil {

// Unloads every module (as the unloadAll functions do) and numbers the next load from the
// first id again, as a new process does.
void pkcs11_unloadAllAndRestartIds();
void skf_unloadAllAndRestartIds();

}  // namespace vutil
