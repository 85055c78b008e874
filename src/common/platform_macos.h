// The macOS calls of the service's start-up: the user-name lookup, the run of
// the IPC server on the main thread and the request to quit the application.
#pragma once

#include <string>
#include <string_view>

namespace platform::macos {

inline constexpr std::string_view kLogTarget = "libnimbrel::platform::macos";

// Logs "Username: ", then serves the "_service" IPC socket on this thread;
// returns only when the server cannot be started (logged as an error).
void start_os_service();

// Login name of the effective user without trailing NULs; "Unknown" when the
// lookup fails, the name is empty or not UTF-8.
std::string active_username();
// The name rule alone, for a name looked up elsewhere.
std::string username_from_bytes(std::string_view name);

// Asks the shared application object to terminate; there is none on Linux.
void terminate_app();

}  // namespace platform::macos
