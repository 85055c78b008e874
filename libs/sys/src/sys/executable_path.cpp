/*
 * Reads /proc/self/exe for the program's path. A read error keeps its error code, and an empty
 * link fails as NotFound.
 */
#include "sys/executable_path.h"

namespace sys {

vex::Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return vex::fail(vex::Error::from_error_code(ec));
    if (path.empty()) return vex::fail(vex::ErrorKind::NotFound, "executable path unknown");
    return path;
}

}  // namespace sys
