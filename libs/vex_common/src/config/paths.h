// Process-wide product and organisation names and the paths built from them:
// configuration directory and files, log directory, IPC socket path. Paths are
// built anew on every call because the custom-client loader may rename the
// product at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace config {

inline constexpr std::string_view kDefaultProductName = "Nimbrel";
inline constexpr std::string_view kDefaultOrganization = "com.quendix";

vex::RwLock<std::string>& PRODUCT_NAME();
vex::RwLock<std::string>& ORGANIZATION();

// Test only: puts both names back to their defaults.
void reset_names_for_test();

// "HOME" when set and not empty, else the real user's user-database entry.
std::optional<std::filesystem::path> home_dir();
// HOME/Library/Preferences/<organisation>.<product> (spaces in the two names
// become "-"); none without a home directory.
std::optional<std::filesystem::path> config_dir();
// config_dir joined with name; the empty path without a home directory.
std::filesystem::path config_path(std::string_view name);
// config_path(PRODUCT_NAME + suffix) with ".toml" appended.
std::filesystem::path config_file(std::string_view suffix);
// HOME/Library/Logs/<product>; the empty path without a home directory.
std::filesystem::path log_dir();
// "/tmp/" + PRODUCT_NAME + "/ipc" + postfix. Creates the socket directory
// when the product name is one ordinary path component and sets its mode to
// 01777 when it belongs to root or to the effective user.
std::string ipc_path(std::string_view postfix);

// The application identifier that names the configuration directory.
std::string app_identifier(std::string_view organization, std::string_view product);

}  // namespace config

namespace vex_common {

// The machine's host name; fails with the system's error or
// "Hostname not valid UTF-8".
vex::Result<std::string> host_name();
// Login name of the effective user, as raw bytes (no UTF-8 check). Fails with
// the system's error, "Null record" or "Empty record".
vex::Result<std::string> effective_user_name();

}  // namespace vex_common
