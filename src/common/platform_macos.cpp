/*
 * Logs the effective user's name, then runs the "_service" IPC server on the calling thread and
 * logs the error it returns.
 */
#include "common/platform_macos.h"

#include "base/log.h"
#include "base/utf8.h"
#include "config/paths.h"
#include "ipc/server.h"

namespace platform::macos {

std::string username_from_bytes(std::string_view name) {
    // Validity is checked on the bytes as given, trailing NULs included, before those NULs are
    // stripped.
    if (name.empty() || !vex::utf8::is_valid(name)) return "Unknown";
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return std::string(name);
}

std::string active_username() {
    auto name = vex_common::effective_user_name();
    if (!name) return "Unknown";
    return username_from_bytes(*name);
}

void start_os_service() {
    // The name is looked up only when the record is written.
    if (vlog::enabled(vlog::Level::Info, kLogTarget)) vlog::info(kLogTarget, "Username: {}", active_username());
    vex::Error error = ipc::start("_service");
    // Reached only once ipc::start has returned, so its error is logged each time.
    vlog::error(kLogTarget, "Failed to start ipc_service: {}", error.text());
}

void terminate_app() {}

}  // namespace platform::macos
