#include "config/config2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "fixtures/identity_env.h"

namespace {

using namespace identity_test;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kSealed123456789 = "00dBTX2VbYyJ1uuyRTK5KUtJOry6KXDYHH9Q==";
constexpr const char* kForeign = "00QUFBQUFBQUFBQUFBQUFBQUFBQUE=";

class Config2Record : public IdentityEnv {
protected:
    std::string file_text() { return testing_support::read_file(config2_path()); }
    std::string bad_toml_line() {
        return "Failed to load config '" + config2_path().string() + "': Bad TOML data";
    }
};

TEST_F(Config2Record, FieldFailuresVersusWholeFileFailures) {
    auto rec = [](auto f) { config::Config2 c; f(c); return c; };
    struct Case {
        const char* name;
        std::string file;
        std::optional<config::Config2> want;  // none: whole file falls back, error logged
    };
    const Case cases[] = {
        {"only nat_type", "nat_type = 2\n", rec([](auto& c) { c.nat_type = 2; })},
        {"nat_type as text", "nat_type = '2'\nserial = 5\nrendezvous_server = 'r:1'\n",
         rec([](auto& c) { c.serial = 5; c.rendezvous_server = "r:1"; })},
        {"serial out of 32-bit range", "serial = 2147483648\nnat_type = -2147483648\n",
         rec([](auto& c) { c.nat_type = INT32_MIN; })},
        {"serial as float", "serial = 7.0\n", config::Config2{}},
        {"text fields of other kinds", "rendezvous_server = 1\ntrusted_devices = [1]\nserial = 7\n",
         rec([](auto& c) { c.serial = 7; })},
        {"unknown keys", "colour = { a = 1 }\nserial = 7\n", rec([](auto& c) { c.serial = 7; })},
        {"options with one integer", "serial = 9\n[options]\na = '1'\nb = 2\n", rec([](auto& c) { c.serial = 9; })},
        {"options not a table", "options = 'x'\nserial = 9\n", rec([](auto& c) { c.serial = 9; })},
        {"options", "[options]\na = '1'\nb = ''\n", rec([](auto& c) { c.options = {{"a", "1"}, {"b", ""}}; })},
        {"socks table", "[socks]\nproxy = 'p:1'\nusername = 2\nextra = true\n",
         rec([](auto& c) { c.socks = config::Socks5Server{"p:1", "", ""}; })},
        {"socks inline table", "socks = { proxy = 'p:1', username = 'u' }\n",
         rec([](auto& c) { c.socks = config::Socks5Server{"p:1", "u", ""}; })},
        {"socks array of two", "socks = ['h:1080', 'u']\n",
         rec([](auto& c) { c.socks = config::Socks5Server{"h:1080", "u", ""}; })},
        {"socks array with a number", "socks = [1, 'u']\n",
         rec([](auto& c) { c.socks = config::Socks5Server{"", "u", ""}; })},
        {"socks empty array", "socks = []\n", rec([](auto& c) { c.socks = config::Socks5Server{}; })},
        {"socks as text", "socks = 'x'\nserial = 7\n", std::nullopt},
        {"socks as number", "socks = 5\n", std::nullopt},
        {"socks as boolean", "socks = true\n", std::nullopt},
        {"socks array of four", "socks = ['a', 'b', 'c', 'd']\nserial = 7\n", std::nullopt},
        {"key given twice", "serial = 1\nserial = 2\n", std::nullopt},
        {"socks key given twice", "[socks]\nproxy = 'a'\nproxy = 'b'\n", std::nullopt},
        {"not TOML", "serial = \n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(config2_path(), c.file);
        vlog::Capture capture;
        EXPECT_EQ(config::load_config2(), c.want.value_or(config::Config2{}));
        EXPECT_EQ(capture.contains(bad_toml_line()), !c.want.has_value());
        auto kept = config2_path();
        kept += ".bad";
        if (!c.want) {
            EXPECT_EQ(testing_support::read_file(kept), c.file) << "the next store would overwrite it";
        }
        std::filesystem::remove(kept);
    }
}

TEST_F(Config2Record, PlainSecretsAreSealedAtOnce) {
    plant(config2_path(), "unlock_pin = '123456789'\n[socks]\nproxy = 'p:1'\npassword = 'abc'\n");
    config::reset_config2_for_tests();
    auto c = config::config2_snapshot();
    EXPECT_EQ(c.unlock_pin, "123456789");
    EXPECT_EQ(c.socks->password, "abc");
    auto text = file_text();
    EXPECT_THAT(text, HasSubstr(std::string("unlock_pin = '") + kSealed123456789 + "'"));
    EXPECT_THAT(text, HasSubstr("password = '00jCLhbAjrpJM3PrZBNP+ftMP7mw=='"));

    // Sealed values load without a write; one that does not open stays sealed.
    // A comment marks the planted text: our writer never writes one.
    const std::string sealed = text + "# planted\n";
    const std::string foreign = std::string("unlock_pin = '") + kForeign + "'\n# planted\n";
    for (const auto& file : {sealed, foreign}) {
        plant(config2_path(), file);
        config::reset_config2_for_tests();
        EXPECT_EQ(file_text(), file);
    }
    EXPECT_EQ(config::config2_snapshot().unlock_pin, kForeign);
    config::store_serial(11);
    EXPECT_THAT(file_text(), HasSubstr(std::string("unlock_pin = '") + kForeign + "'"));
}

TEST_F(Config2Record, ReplaceAndNumbersWriteOnlyOnChange) {
    config::reset_config2_for_tests();
    mark(config2_path());
    EXPECT_FALSE(config::replace_config2(config::config2_snapshot()));
    config::store_nat_type(0);
    config::store_serial(0);
    EXPECT_FALSE(written_since_mark(config2_path()));

    config::Config2 next;
    next.options = {{"b", "2"}, {"a", "1"}};
    EXPECT_TRUE(config::replace_config2(next));
    EXPECT_TRUE(written_since_mark(config2_path()));
    mark(config2_path());
    config::Config2 same;
    same.options = {{"a", "1"}, {"b", "2"}};
    EXPECT_FALSE(config::replace_config2(same));
    EXPECT_FALSE(written_since_mark(config2_path()));

    config::store_nat_type(1);
    EXPECT_TRUE(written_since_mark(config2_path()));
    EXPECT_EQ(config::nat_type(), 1);

    for (const auto& [stored, read] : {std::pair{2, 3}, {3, 3}, {-5, 3}, {4, 4}, {7, 7}}) {
        config::store_serial(stored);
        EXPECT_EQ(config::serial(), read) << stored;
    }
    EXPECT_THAT(file_text(), HasSubstr("serial = 7"));
}

TEST_F(Config2Record, TomlFormAndSealing) {
    config::reset_config2_for_tests();
    config::Config2 next;
    next.rendezvous_server = "r:1";
    next.trusted_devices = "00sealed-list-as-held";
    next.options = {{"k", "v"}};
    config::replace_config2(next);
    auto text = file_text();
    EXPECT_THAT(text, Not(HasSubstr("[socks]")));
    EXPECT_THAT(text, HasSubstr("trusted_devices = '00sealed-list-as-held'"));
    const char* order[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "[options]"};
    for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(text.find(order[i - 1]), text.find(order[i]));

    next.socks = config::Socks5Server{"h:1", "user", "abc"};
    next.unlock_pin = std::string(129, '1');
    vlog::Capture capture;
    config::replace_config2(next);
    text = file_text();
    EXPECT_THAT(text, HasSubstr("[socks]\nproxy = 'h:1'\nusername = 'user'\npassword = '00jCLhbAjrpJM3PrZBNP+ftMP7mw=='"));
    EXPECT_THAT(text, HasSubstr("unlock_pin = ''"));
    EXPECT_LT(text.find("[socks]"), text.find("[options]"));
    EXPECT_EQ(config::config2_snapshot().socks->password, "abc") << "memory keeps it plain";
    bool warned = false;
    for (const auto& m : capture.messages("vex_common::password_security")) warned |= m.starts_with("unlock_pin ");
    EXPECT_TRUE(warned);
}

}  // namespace
