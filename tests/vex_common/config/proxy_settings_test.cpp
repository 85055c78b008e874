/*
 * Tests how a SOCKS5 proxy is read from an option map, how the proxy in force is layered from
 * override options, the stored Config2 record and default options, and when storing a proxy
 * rewrites the config file. Each test fills option maps through the fixture's set helper. It uses
 * mark and written_since_mark on config2_path() to tell whether a single call wrote the file.
 * stored() reads the record through config2_snapshot, so it shows what is held rather than what
 * the layering yields.
 */
#include "config/proxy_settings.h"

#include <optional>

#include <gtest/gtest.h>

#include "config/config2.h"
#include "fixtures/settings_env.h"

namespace {

using namespace settings_test;
using config::OptionMap;
using config::Socks5Server;

class ProxySettings : public SettingsEnv {
protected:
    static std::optional<Socks5Server> stored() { return config::config2_snapshot().socks; }
};

const Socks5Server kDefault{"socks5://def:1080", "du", "dp"};
// The option-map form of kDefault; proxy_from_options(kDefaultMap) must give kDefault, which the
// layering and store tests depend on.
const OptionMap kDefaultMap{{"proxy-url", "socks5://def:1080"}, {"proxy-username", "du"}, {"proxy-password", "dp"}};

TEST_F(ProxySettings, ProxyFromOptions) {
    // Without a proxy-url key the map yields no proxy, even with a username present, while an
    // empty proxy-url still yields a proxy whose fields are all empty.
    EXPECT_EQ(config::proxy_from_options({}), std::nullopt);
    EXPECT_EQ(config::proxy_from_options({{"proxy-username", "u"}}), std::nullopt);
    EXPECT_EQ(config::proxy_from_options({{"proxy-url", ""}}), (Socks5Server{"", "", ""}));
    EXPECT_EQ(config::proxy_from_options(kDefaultMap), kDefault);

    set(config::DEFAULT_OPTIONS(), {{"proxy-url", "x"}, {"k", ""}});
    // default_option_equals compares exactly and case-sensitively, and a key set to an empty value
    // does equal the empty string.
    EXPECT_TRUE(config::default_option_equals("proxy-url", "x"));
    EXPECT_TRUE(config::default_option_equals("k", ""));
    EXPECT_FALSE(config::default_option_equals("proxy-url", "X"));
    EXPECT_FALSE(config::default_option_equals("absent", ""));  // absent never counts as equal
}

// Precedence shown by the cases: an override proxy-url beats everything, then the stored proxy,
// then the default options, and with none of them set the result is nullopt.
TEST_F(ProxySettings, Layering) {
    const Socks5Server over{"http://over:3128", "", ""};
    const Socks5Server mine{"mine:1080", "u", "p"};
    struct Case {
        bool override_set;
        bool stored_set;
        bool default_set;
        std::optional<Socks5Server> want;
    } cases[] = {
        {false, false, false, std::nullopt}, {false, false, true, kDefault}, {false, true, true, mine},
        {true, true, true, over},            {true, false, false, over},     {false, true, false, mine},
    };
    for (const auto& c : cases) {
        set(config::OVERRIDE_OPTIONS(), c.override_set ? OptionMap{{"proxy-url", over.proxy}} : OptionMap{});
        set(config::DEFAULT_OPTIONS(), c.default_set ? kDefaultMap : OptionMap{});
        // Sets the record directly under the write guard, bypassing store_socks_proxy and its
        // rules for when to write.
        config::CONFIG2().write()->socks = c.stored_set ? std::optional(mine) : std::nullopt;
        EXPECT_EQ(config::socks_proxy(), c.want) << c.override_set << c.stored_set << c.default_set;
    }
}

// An override proxy-url, even an empty one, is what socks_proxy() returns and turns
// store_socks_proxy into a no-op: neither a value nor a clear reaches the record, and the config
// file is never created.
TEST_F(ProxySettings, EmptyOverrideWinsAndLocksTheStore) {
    set(config::OVERRIDE_OPTIONS(), {{"proxy-url", ""}});
    set(config::DEFAULT_OPTIONS(), kDefaultMap);
    EXPECT_EQ(config::socks_proxy(), (Socks5Server{"", "", ""}));
    config::store_socks_proxy(Socks5Server{"a:1", "", ""});
    config::store_socks_proxy(std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(config2_path()));
}

// Each step stores one value, then checks whether the file was written, what the record holds and
// what socks_proxy() gives. Storing a value equal to the default proxy is skipped while nothing is
// stored. Once something is stored, any different value, the default included, replaces it.
// Storing nullopt clears it, and the default applies again.
TEST_F(ProxySettings, StoreWritesOnlyOnChange) {
    set(config::DEFAULT_OPTIONS(), kDefaultMap);
    const Socks5Server other{"other:1080", "", ""};
    // Differs from kDefault only in its password, so the comparison with the default must take
    // every field into account.
    Socks5Server default_other_password = kDefault;
    default_other_password.password = "changed";
    struct Step {
        std::optional<Socks5Server> value;
        bool writes;
        std::optional<Socks5Server> stored;
        std::optional<Socks5Server> in_force;
    } steps[] = {
        {std::nullopt, false, std::nullopt, kDefault},  // nothing stored, nothing to clear
        {kDefault, false, std::nullopt, kDefault},      // equal to the default proxy
        {default_other_password, true, default_other_password, default_other_password},
        {default_other_password, false, default_other_password, default_other_password},
        {kDefault, true, kDefault, kDefault},           // a stored proxy is always replaced
        {other, true, other, other},
        {Socks5Server{"", "", ""}, true, Socks5Server{"", "", ""}, Socks5Server{"", "", ""}},  // kept as given
        {std::nullopt, true, std::nullopt, kDefault},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        mark(config2_path());
        config::store_socks_proxy(s.value);
        EXPECT_EQ(written_since_mark(config2_path()), s.writes) << "step " << i;
        EXPECT_EQ(stored(), s.stored) << "step " << i;
        EXPECT_EQ(config::socks_proxy(), s.in_force) << "step " << i;
    }
    // What was written reads back (the password sealed and opened again).
    config::store_socks_proxy(default_other_password);
    // Drops the in-memory record so that stored() has to read it back from the file.
    config::reset_config2_for_tests();
    EXPECT_EQ(stored(), default_other_password);
}

// The default options lack proxy-username, so a server with an empty username is not treated as
// equal to the default and is stored.
TEST_F(ProxySettings, MissingDefaultKeyNeverEqual) {
    set(config::DEFAULT_OPTIONS(), {{"proxy-url", "def:1080"}, {"proxy-password", "dp"}});
    config::store_socks_proxy(Socks5Server{"def:1080", "", "dp"});
    EXPECT_EQ(stored(), (Socks5Server{"def:1080", "", "dp"}));
}

}  // namespace
