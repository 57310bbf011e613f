// The folder that holds all state of the stand-ins: $VELMO_PLATFORM_ROOT, or
// ~/.local/share/velmo-platform when it is not set. Read anew on every call, so that a
// test can point it at a fresh folder.
#pragma once

#include <filesystem>

namespace platform {

std::filesystem::path dataFolder();

// Creates the folder and its parents (new ones with mode 0700); false when it cannot.
bool ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace platform
