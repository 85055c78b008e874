// Helpers of the service runtime: custom-client test, the punch default,
// key fingerprints and the direct-UDP test.
#include "common/common.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/local_settings.h"
#include "config/options.h"
#include "config/paths.h"
#include "config/proxy_settings.h"
#include "vex_common/config/fixtures/settings_env.h"

namespace {

class CommonTest : public settings_test::SettingsEnv {};

// Only the exact name "Nimbrel" is not custom: a case change, one letter more or less, or an empty
// name all count as custom. The name is set back at the end.
TEST_F(CommonTest, CustomClientIsAnyOtherProductName) {
    EXPECT_FALSE(common::is_custom_client());
    for (const char* name : {"Nimbrel2", "nimbrel", "Nimbre", ""}) {
        *config::PRODUCT_NAME().write() = name;
        EXPECT_TRUE(common::is_custom_client()) << name;
    }
    *config::PRODUCT_NAME().write() = "Nimbrel";
    EXPECT_FALSE(common::is_custom_client());
}

// Hosts ending in the public domain give an empty default whatever their port or path. Loopback
// addresses, other hosts and a name that only contains the domain give "N".
TEST_F(CommonTest, PunchDefaultFollowsTheServersHost) {
    struct Case {
        std::string server;  // custom-rendezvous-server; empty: the built-in default
        std::string expected;
    } cases[] = {
        // The built-in server carries ":21116" once configured: its host still
        // ends with the public domain.
        {"", ""},
        {"rendezvous.nimbrel.net", ""},
        {"eu.nimbrel.net:21200", ""},
        {"nimbrel.net/path", ""},
        {"[::1]:21116", "N"},
        {"127.0.0.1", "N"},
        {"nimbrel.net.example.org", "N"},
        {"relay.example:21116", "N"},
    };
    for (const auto& c : cases) {
        config::store_option("custom-rendezvous-server", c.server);
        for (const char* key : {"enable-ipv6-punch", "enable-udp-punch"})
            EXPECT_EQ(common::local_option_or_punch_default(key), c.expected) << c.server << " " << key;
    }
    // A local value, and any other key, are returned as they are.
    config::store_local_option("enable-udp-punch", "Y");
    EXPECT_EQ(common::local_option_or_punch_default("enable-udp-punch"), "Y");
    EXPECT_EQ(common::local_option_or_punch_default("other-key"), "");
}

TEST(FingerprintTest, GroupsOfFourHexDigits) {
    using Key = std::vector<std::uint8_t>;
    // An empty key gives "", and an odd byte count leaves a short last group.
    EXPECT_EQ(common::public_key_fingerprint(Key{}), "");
    EXPECT_EQ(common::public_key_fingerprint(Key{0x0a}), "0a");
    EXPECT_EQ(common::public_key_fingerprint(Key{0x00, 0xff, 0x10}), "00ff 10");
    Key key(32);
    // Bytes are i * 9 modulo 256: 00 09 12 1b 24 2d at the start; i = 28 to 31 give 252, 261, 270
    // and 279, which wrap to fc 05 0e 17.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9);
    const std::string fp = common::public_key_fingerprint(key);
    // 32 bytes give 64 hex digits in 16 groups, joined by 15 spaces: 79 characters.
    EXPECT_EQ(fp.size(), 79u);
    EXPECT_TRUE(fp.starts_with("0009 121b 242d "));
    EXPECT_TRUE(fp.ends_with(" fc05 0e17"));
}

// Direct UDP is ruled out only by allow-websocket being exactly "Y" or by a proxy; "y" and "YES"
// do not count.
TEST_F(CommonTest, DirectUdpNeedsNoProxyAndNoWebsocket) {
    struct Case {
        std::string allow_websocket;
        bool proxy;
        bool expected;
    } cases[] = {
        {"", false, true},  {"y", false, true},  {"YES", false, true}, {"Y", false, false},
        {"", true, false},  {"N", true, false},
    };
    for (const auto& c : cases) {
        config::store_option("allow-websocket", c.allow_websocket);
        config::store_socks_proxy(c.proxy ? std::optional(config::Socks5Server{"127.0.0.1:1080", "", ""})
                                          : std::nullopt);
        EXPECT_EQ(common::direct_udp_possible(), c.expected) << c.allow_websocket << " proxy " << c.proxy;
    }
}

}  // namespace
