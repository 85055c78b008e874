#include "common/service_main.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/logging.h"
#include "common/custom_client.h"
#include "common/platform_macos.h"
#include "ipc/handler.h"
#include "ipc/server.h"

namespace common {

RoleFlags role_flags(std::optional<std::string_view> first_arg) {
    RoleFlags flags;
    flags.is_server = first_arg && *first_arg == "--server";
    flags.no_option = !first_arg || !first_arg->starts_with("--");
    return flags;
}

namespace {

// The first argument after the program path, read from the kernel's copy of
// the command line so no caller has to hand argv around.
std::optional<std::string> first_process_arg() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto end0 = all.find('\0');
    if (end0 == std::string::npos || end0 + 1 >= all.size()) return std::nullopt;
    auto end1 = all.find('\0', end0 + 1);
    return all.substr(end0 + 1, end1 == std::string::npos ? std::string::npos : end1 - end0 - 1);
}

const RoleFlags& process_role_flags() {
    static const RoleFlags flags = [] {
        auto arg = first_process_arg();
        return role_flags(arg ? std::optional<std::string_view>(*arg) : std::nullopt);
    }();
    return flags;
}

}  // namespace

bool ARG_IS_SERVER() { return process_role_flags().is_server; }
bool ARG_NO_OPTION() { return process_role_flags().no_option; }

void service_main() {
    load_custom_client_config();
    // The handle is dropped at once; records keep reaching the process-wide
    // logger through the facade.
    (void)vex_common::init_logging("service", false);
    ipc::set_handler(ipc::handle);
    platform::macos::start_os_service();
}

}  // namespace common
