/*
 * Tests password handling built on the option layers. Temporary passwords are drawn from the
 * symbol or digit alphabet, with a length taken from options. Other tests cover the hide_cm rule,
 * storing the permanent password when a custom client default exists, the locks set by fixed
 * options, the sealed unlock PIN, and the salt. Stores must write the files only on change, and a
 * stored change to the permanent password must clear the trusted-device list.
 */
#include "config/passwords.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/option_maps.h"
#include "config/options.h"
#include "config/trusted_devices.h"
#include "fixtures/settings_env.h"
#include "support/temp_dir.h"

namespace {

using namespace settings_test;
using password_security::kDigitAlphabet;
using password_security::kSymbolAlphabet;

class Passwords : public SettingsEnv {};

// True when every character is in the alphabet; an empty text also passes.
bool over_alphabet(const std::string& text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

TEST(PasswordAlphabets, OrderAndContent) {
    EXPECT_EQ(kSymbolAlphabet.size(), 32u);
    // None of "0", "1", "l" and "o" may appear among the 32 symbols.
    EXPECT_EQ(kSymbolAlphabet.find_first_of("01lo"), std::string_view::npos);
    EXPECT_EQ(kDigitAlphabet, "0123456789");
    // Every position is reachable: a biased modulus would leave symbols out.
    std::set<char> seen;
    // With 4000 fair draws, the chance of missing a symbol is below 32 times (31/32)^4000, which
    // is negligible. A missing symbol therefore points to bias rather than luck.
    const std::string text = password_security::random_symbols(4000, kSymbolAlphabet);
    EXPECT_EQ(text.size(), 4000u);
    seen.insert(text.begin(), text.end());
    EXPECT_EQ(seen.size(), 32u);
    // A length of zero gives an empty string.
    EXPECT_EQ(password_security::random_symbols(0, kSymbolAlphabet), "");
}

TEST_F(Passwords, TemporaryPasswordLengthAndAlphabet) {
    struct Case {
        const char* length;  // nullptr: unset
        const char* numeric;
        std::size_t want_length;
        std::string_view alphabet;
    } cases[] = {
        {"10", nullptr, 10, kSymbolAlphabet}, {"8", nullptr, 8, kSymbolAlphabet},
        {"08", nullptr, 6, kSymbolAlphabet},  {"9", nullptr, 6, kSymbolAlphabet},
        {"12", nullptr, 6, kSymbolAlphabet},  {"", nullptr, 6, kSymbolAlphabet},
        {nullptr, nullptr, 6, kSymbolAlphabet}, {"8", "Y", 8, kDigitAlphabet},
        {nullptr, "Y", 6, kDigitAlphabet},    {"10", "y", 10, kSymbolAlphabet},
        {"10", "N", 10, kSymbolAlphabet},
    };
    for (const auto& c : cases) {
        config::OptionMap options;
        if (c.length) options["temporary-password-length"] = c.length;
        if (c.numeric) options["allow-numeric-one-time-password"] = c.numeric;
        set(config::OVERRIDE_OPTIONS(), options);
        // Twenty draws per case, because a single password could happen to fit both alphabets.
        for (int i = 0; i < 20; ++i) {
            const std::string p = password_security::generate_temporary_password();
            ASSERT_EQ(p.size(), c.want_length) << (c.length ? c.length : "unset");
            ASSERT_TRUE(over_alphabet(p, c.alphabet)) << p;
        }
    }
}

TEST_F(Passwords, RenewReadsOptionsAtEachRenewal) {
    const std::string first = password_security::temporary_password();
    EXPECT_EQ(password_security::temporary_password(), first);  // reads do not renew
    set(config::DEFAULT_OPTIONS(), {{"temporary-password-length", "10"}, {"allow-numeric-one-time-password", "Y"}});
    // Renewal reads the options in force at that moment, so the defaults set just before give
    // length 10 and digits.
    password_security::renew_temporary_password();
    const std::string second = password_security::temporary_password();
    EXPECT_EQ(second.size(), 10u);
    EXPECT_TRUE(over_alphabet(second, kDigitAlphabet)) << second;
    EXPECT_FALSE(std::filesystem::exists(config2_path()));  // never written to a file
}

TEST_F(Passwords, HideCm) {
    struct Case {
        const char* approve;
        const char* method;
        const char* hide;
        bool want;
    } cases[] = {
        {"password", "use-permanent-password", "Y", true},
        {"password", "use-temporary-password", "Y", false},
        {"password", "use-both-passwords", "Y", false},
        {"click", "use-permanent-password", "Y", false},
        {"password", "use-permanent-password", "y", false},
        {"password", "use-permanent-password", "", false},
        {"Password", "use-permanent-password", "Y", false},
    };
    for (const auto& c : cases) {
        set(config::OVERRIDE_OPTIONS(),
            {{"approve-mode", c.approve}, {"verification-method", c.method}, {"allow-hide-cm", c.hide}});
        EXPECT_EQ(password_security::hide_cm(), c.want) << c.approve << " " << c.method << " " << c.hide;
    }
}

TEST_F(Passwords, CustomClientDefaultShortcut) {
    const std::string kDefault = "Def4ult-Secret";
    // The custom client string "password" acts as the permanent password whenever none is stored.
    config::CUSTOM_CLIENT_STRINGS().write()->insert_or_assign("password", kDefault);
    vlog::Capture capture;
    config::store_trusted_devices({device({1}, kNow)});
    EXPECT_EQ(config::permanent_password(), kDefault);

    struct Step {
        const char* store;
        bool writes;  // the main file and the trusted-device list
        const char* stored;
    } steps[] = {
        {"Def4ult-Secret", false, ""},  // the default is already in force
        {"other", true, "other"},
        {"other", false, "other"},      // unchanged
        {"Def4ult-Secret", true, "Def4ult-Secret"},  // something else was stored
        {"", true, ""},                 // the default applies again
        {"Def4ult-Secret", false, ""},
    };
    for (const auto& s : steps) {
        // The devices are stored again before each step because a writing step clears them.
        config::store_trusted_devices({device({1}, kNow)});
        mark(config_path());
        mark(config2_path());
        config::store_permanent_password(s.store);
        EXPECT_EQ(written_since_mark(config_path()), s.writes) << s.store;
        EXPECT_EQ(written_since_mark(config2_path()), s.writes) << s.store;
        // A write to both files always comes with an empty trusted-device list, and no write
        // leaves the list in place.
        EXPECT_EQ(config::trusted_devices().empty(), s.writes) << s.store;
        EXPECT_EQ(config::config_snapshot().password, s.stored) << s.store;
        // An empty stored value reads as the custom default.
        EXPECT_EQ(config::permanent_password(), *s.stored ? s.stored : kDefault) << s.store;
        if (s.writes && *s.store) {  // sealed in the file
            EXPECT_EQ(testing_support::read_file(config_path()).find(s.store), std::string::npos);
        }
    }
    // The default password must not appear in any log message.
    for (const auto& message : capture.messages())
        EXPECT_EQ(message.find(kDefault), std::string::npos) << message;
}

TEST_F(Passwords, StoredPasswordWithoutCustomDefault) {
    config::store_permanent_password("first");
    config::store_trusted_devices({device({7}, kNow)});
    mark(config_path());
    // Storing the same password again writes nothing and keeps the trusted devices.
    config::store_permanent_password("first");
    EXPECT_FALSE(written_since_mark(config_path()));
    EXPECT_EQ(config::trusted_devices().size(), 1u);

    // Clearing the password is a change, so it writes and drops the trusted devices.
    config::store_permanent_password("");
    EXPECT_TRUE(written_since_mark(config_path()));
    EXPECT_TRUE(config::trusted_devices().empty());
    EXPECT_EQ(config::permanent_password(), "");
    config::reset_config_for_tests();  // the file holds the empty password
    EXPECT_EQ(config::permanent_password(), "");
}

TEST_F(Passwords, LockedPasswordAndPin) {
    config::store_permanent_password("kept");
    config::store_unlock_pin("1234");
    config::store_trusted_devices({device({1}, kNow)});
    set(config::FIXED_OPTIONS(), {{"disable-change-permanent-password", "Y"}, {"disable-unlock-pin", "Y"}});
    mark(config_path());
    mark(config2_path());
    config::store_permanent_password("changed");
    config::store_unlock_pin("9999");
    EXPECT_FALSE(written_since_mark(config_path()));
    EXPECT_FALSE(written_since_mark(config2_path()));
    EXPECT_EQ(config::permanent_password(), "kept");
    EXPECT_EQ(config::unlock_pin(), "");  // hidden while locked
    // The PIN is still held in config2; the lock only hides it from unlock_pin.
    EXPECT_EQ(config::config2_snapshot().unlock_pin, "1234");
    EXPECT_EQ(config::trusted_devices().size(), 1u);

    // Only exactly "Y" locks.
    set(config::FIXED_OPTIONS(), {{"disable-change-permanent-password", "y"}, {"disable-unlock-pin", "yes"}});
    EXPECT_EQ(config::unlock_pin(), "1234");
    config::store_unlock_pin("9999");
    config::store_permanent_password("changed");
    EXPECT_EQ(config::unlock_pin(), "9999");
    EXPECT_EQ(config::permanent_password(), "changed");
}

TEST_F(Passwords, UnlockPinWritesOnlyOnChangeAndSealed) {
    config::store_unlock_pin("4321");
    EXPECT_EQ(config::unlock_pin(), "4321");
    const std::string file = testing_support::read_file(config2_path());
    // The PIN is sealed in the file, so its digits do not appear as plain text.
    EXPECT_EQ(file.find("4321"), std::string::npos) << file;
    mark(config2_path());
    config::store_unlock_pin("4321");
    EXPECT_FALSE(written_since_mark(config2_path()));
    // Clearing the PIN is a change, so it writes.
    config::store_unlock_pin("");
    EXPECT_TRUE(written_since_mark(config2_path()));
    EXPECT_EQ(config::unlock_pin(), "");
}

TEST_F(Passwords, SaltMadeOnceAndStoredAtOnce) {
    // The first read makes a 6-symbol salt and writes it to the config file at once.
    const std::string salt = config::salt();
    EXPECT_EQ(salt.size(), 6u);
    EXPECT_TRUE(over_alphabet(salt, kSymbolAlphabet)) << salt;
    EXPECT_NE(testing_support::read_file(config_path()).find(salt), std::string::npos);
    EXPECT_EQ(config::salt(), salt);

    mark(config_path());
    // Storing the salt already held writes nothing.
    config::store_salt(salt);
    EXPECT_FALSE(written_since_mark(config_path()));
    config::store_salt("fixed1");
    EXPECT_TRUE(written_since_mark(config_path()));
    EXPECT_EQ(config::salt(), "fixed1");
}

}  // namespace
