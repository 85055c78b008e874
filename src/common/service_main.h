// Entry of the `service` program and the two role flags that the close
// sequence reads.
#pragma once

#include <optional>
#include <string_view>

namespace common {

struct RoleFlags {
    bool is_server = false;  // first argument exactly "--server"
    bool no_option = false;  // no first argument, or one not starting with "--"
};

// The flags for the first command-line argument (none when absent); only that
// argument decides, compared byte for byte.
RoleFlags role_flags(std::optional<std::string_view> first_arg);

// Computed once, on first read, from this process's arguments.
bool ARG_IS_SERVER();
bool ARG_NO_OPTION();

// Custom-client configuration, logging, then the IPC server on this thread
// until it cannot run. The process ends with status 0 when this returns.
void service_main();

}  // namespace common
