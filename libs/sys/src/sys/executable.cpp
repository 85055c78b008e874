/*
 * Resolves the running program's path from the /proc/self/exe link. A read error or an empty
 * result gives none.
 */
#include "sys/executable.h"

#include <system_error>

namespace sys {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace sys
