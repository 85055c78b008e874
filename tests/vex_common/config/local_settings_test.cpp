/*
 * Tests how store_local_option decides whether to keep, drop or write a key, given the default and
 * override layers. It also covers how the settings file is read field by field, with bad fields
 * falling back to defaults, and what happens when the file is missing or is not valid TOML. Tests
 * plant a file and then call reset_local_settings_for_tests, so that LOCAL_SETTINGS reloads what
 * is on disk.
 */
#include "config/local_settings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "fixtures/settings_env.h"
#include "support/temp_dir.h"

namespace {

using namespace settings_test;
using config::OptionMap;

class LocalSettingsTest : public SettingsEnv {
protected:
    std::filesystem::path local_path() const { return config::config_file(config::kLocalSuffix); }
    // Returns the options held in memory, not the value merged through the default and override
    // layers.
    static OptionMap stored() { return config::LOCAL_SETTINGS().read()->options; }
};

TEST_F(LocalSettingsTest, StoreRules) {
    set(config::OVERRIDE_LOCAL_OPTIONS(), {{"locked", "over"}});
    set(config::DEFAULT_LOCAL_OPTIONS(), {{"theme", "dark"}});
    // Each step runs on the state left by the steps before it; "locked" is pinned by the override
    // layer, and "theme" has the default "dark".
    struct Step {
        const char* key;
        const char* value;
        bool writes;
        const char* reads;
        bool held;  // the stored map holds the key afterwards
    } steps[] = {
        {"lang", "default", true, "", true},    // stored as "" ...
        {"lang", "default", true, "", true},    // ... and written every time
        {"lang", "fr", true, "fr", true},
        {"lang", "fr", false, "fr", true},      // unchanged
        {"lang", "", true, "", false},          // empty removes
        {"lang", "", false, "", false},         // nothing to remove
        {"theme", "dark", false, "dark", false},  // equal to the default
        {"theme", "light", true, "light", true},
        {"theme", "dark", true, "dark", false},   // back to the default removes
        {"locked", "mine", false, "over", false},
    };
    for (const auto& s : steps) {
        const bool existed = std::filesystem::exists(local_path());
        if (existed) mark(local_path());
        config::store_local_option(s.key, s.value);
        // A write is detected by a change since the mark or, when no file existed before the
        // store, by the file existing now.
        const bool written = existed ? written_since_mark(local_path()) : std::filesystem::exists(local_path());
        EXPECT_EQ(written, s.writes) << s.key << "=" << s.value;
        EXPECT_EQ(config::local_option_value(s.key), s.reads) << s.key << "=" << s.value;
        EXPECT_EQ(stored().contains(s.key), s.held) << s.key << "=" << s.value;
    }
}

// In StoreRules "lang" has no default, so "default" is stored as ""; a default layer holding
// "default" turns the same store into a removal.
TEST_F(LocalSettingsTest, LangDefaultEqualToDefaultLayerRemoves) {
    config::store_local_option("lang", "de");
    set(config::DEFAULT_LOCAL_OPTIONS(), {{"lang", "default"}});
    config::store_local_option("lang", "default");
    EXPECT_FALSE(stored().contains("lang"));
    EXPECT_EQ(config::local_option_value("lang"), "default");
}

TEST_F(LocalSettingsTest, OverrideRemovesStoredValue) {
    config::store_local_option("k", "mine");
    set(config::OVERRIDE_LOCAL_OPTIONS(), {{"k", ""}});
    EXPECT_EQ(config::local_option_value("k"), "");  // an empty override still wins
    // A store to a key that the override layer holds drops the stored value instead of saving the
    // new one.
    config::store_local_option("k", "other");
    EXPECT_FALSE(stored().contains("k"));
}

TEST_F(LocalSettingsTest, FileLoadLenientAndWrittenBackWhole) {
    plant(local_path(),
          "remote_id = 'peer-1'\n"
          "kb_layout_type = 'ISO'\n"
          "size = [1, 2, 3]\n"
          "fav = ['a', 'b']\n"
          "unknown = 5\n"
          "[options]\n"
          "lang = 'fr'\n"
          "[ui_flutter]\n"
          "wm = 'x'\n");
    config::reset_local_settings_for_tests();
    // The unknown key is ignored and does not fail the load.
    config::LocalSettings want;
    want.remote_id = "peer-1";
    want.kb_layout_type = "ISO";
    want.fav = {"a", "b"};
    want.options = {{"lang", "fr"}};
    want.ui_flutter = {{"wm", "x"}};
    EXPECT_EQ(config::LOCAL_SETTINGS().snapshot(), want);  // size of three numbers: the default

    auto with = [](auto change) {
        config::LocalSettings s;
        change(s);
        return s;
    };
    struct Bad {
        const char* text;
        config::LocalSettings want;
    } bad[] = {
        {"size = [1, 2, 3, 4294967296]\nremote_id = 'r'\n", with([](auto& s) { s.remote_id = "r"; })},
        {"size = [1, 2, 3, 'x']\nfav = ['a', 1]\n", {}},
        {"[options]\na = 1\nb = 'x'\n[ui_flutter]\nc = 'y'\n", with([](auto& s) { s.ui_flutter = {{"c", "y"}}; })},
        {"remote_id = 7\nsize = [-1, 0, 2147483647, -2147483648]\n",
         with([](auto& s) { s.size = {-1, 0, 2147483647, -2147483648}; })},
    };
    // Each field falls back to its default on its own. A number beyond 32 bits or one wrong-typed
    // element discards the whole list or map, as the options table with one non-string value
    // shows, while the int32 limits are accepted.
    for (const auto& b : bad) {
        plant(local_path(), b.text);
        config::reset_local_settings_for_tests();
        EXPECT_EQ(config::LOCAL_SETTINGS().snapshot(), b.want) << b.text;
    }

    // A change writes every field back.
    plant(local_path(), "remote_id = 'peer-1'\nsize = [1, 2, 3, 4]\nfav = ['a']\n[ui_flutter]\nwm = 'x'\n");
    config::reset_local_settings_for_tests();
    // Storing one option rewrites the file with every field, so the planted fields survive the
    // reload.
    config::store_local_option("lang", "fr");
    config::reset_local_settings_for_tests();
    const auto after = with([](auto& s) {
        s.remote_id = "peer-1";
        s.size = {1, 2, 3, 4};
        s.fav = {"a"};
        s.options = {{"lang", "fr"}};
        s.ui_flutter = {{"wm", "x"}};
    });
    EXPECT_EQ(config::LOCAL_SETTINGS().snapshot(), after);
}

TEST_F(LocalSettingsTest, MissingAndBrokenFile) {
    EXPECT_EQ(config::LOCAL_SETTINGS().snapshot(), config::LocalSettings{});
    // Reading a missing file yields defaults and creates nothing; only a store creates the file.
    EXPECT_FALSE(std::filesystem::exists(local_path()));
    config::store_local_option("k", "v");
    EXPECT_TRUE(std::filesystem::exists(local_path()));

    vlog::Capture capture;
    const std::string broken = "this is = = not toml";
    plant(local_path(), broken);
    config::reset_local_settings_for_tests();
    EXPECT_EQ(config::LOCAL_SETTINGS().snapshot(), config::LocalSettings{});
    EXPECT_FALSE(capture.messages("vex_common::config").empty());
    // Kept aside before the next store overwrites it.
    auto kept = local_path();
    kept += ".bad";
    // The store first keeps the unreadable file beside it with .bad appended, then writes a fresh
    // one.
    config::store_local_option("k", "w");
    EXPECT_EQ(testing_support::read_file(kept), broken);
    EXPECT_EQ(config::local_option_value("k"), "w");
}

}  // namespace
