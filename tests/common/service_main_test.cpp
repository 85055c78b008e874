/*
 * Checks how common::role_flags turns the first command-line argument into is_server and
 * no_option, and how platform::macos::username_from_bytes turns raw bytes into a user name.
 */
#include "common/service_main.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/platform_macos.h"

namespace {

TEST(ServiceMainTest, RoleFlagsFromTheFirstArgument) {
    // Only the exact text "--server" sets is_server. Any other argument starting with "--",
    // including one with an embedded NUL, clears both flags. No argument, or one without that
    // prefix such as "-s" or "server", sets no_option.
    struct Case {
        std::optional<std::string> first;
        bool is_server;
        bool no_option;
    } cases[] = {
        {std::nullopt, false, true},   {"--server", true, false},   {"--Server", false, false},
        {"--", false, false},          {"--server=1", false, false}, {"--servers", false, false},
        {"--check-hwcodec-config", false, false},
        {"", false, true},             {"-", false, true},          {"-s", false, true},
        {"server", false, true},       {"extra", false, true},      {std::string("--server\0x", 10), false, false},
    };
    for (const auto& c : cases) {
        auto flags = common::role_flags(c.first ? std::optional<std::string_view>(*c.first) : std::nullopt);
        EXPECT_EQ(flags.is_server, c.is_server) << c.first.value_or("<none>");
        EXPECT_EQ(flags.no_option, c.no_option) << c.first.value_or("<none>");
        // In every case, at most one of the two flags is set.
        EXPECT_FALSE(flags.is_server && flags.no_option);
    }
}

TEST(ServiceMainTest, UserNameRule) {
    EXPECT_EQ(platform::macos::username_from_bytes("root"), "root");
    // Trailing NUL bytes are stripped and an inner NUL is kept; the empty string and the bytes
    // \xff\xfe both give "Unknown".
    EXPECT_EQ(platform::macos::username_from_bytes(std::string("ann\0\0", 5)), "ann");
    EXPECT_EQ(platform::macos::username_from_bytes(std::string("a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(platform::macos::username_from_bytes(""), "Unknown");
    EXPECT_EQ(platform::macos::username_from_bytes("\xff\xfe"), "Unknown");
    EXPECT_EQ(platform::macos::active_username(), "root");
}

}  // namespace
