// Where the running program lives, as macOS reports it for the main bundle's
// executable; here the kernel's link to it.
#pragma once

#include <filesystem>
#include <optional>

namespace sys {

// The absolute path of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace sys
