// The path of the running program's executable (macOS asks dyld; Linux reads
// /proc/self/exe).
#pragma once

#include <filesystem>

#include "base/error.h"

namespace sys {

// Absolute, symbolic links resolved; fails when the system cannot say.
vex::Result<std::filesystem::path> executable_path();

}  // namespace sys
