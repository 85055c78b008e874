/*
 * Tests the layered option lookup. A key resolves from OVERRIDE_OPTIONS first, then from the
 * options stored in config2, then from DEFAULT_OPTIONS. A value present in a higher layer, even an
 * empty one, hides the layers below it. The tests also check which values may be stored: an
 * overridden key takes none, and a value equal to the default is refused. store_option and
 * store_options must rewrite the config2 file only when the stored layer actually changes, which
 * the fixture's mark and written_since_mark detect. Each test starts from a reset config2 on top
 * of the identity environment.
 */
#include "config/options.h"

#include <gtest/gtest.h>

#include "config/config2.h"
#include "fixtures/identity_env.h"

namespace {

using namespace identity_test;
using config::OptionMap;

class Options : public IdentityEnv {
protected:
    void SetUp() override {
        IdentityEnv::SetUp();
        config::reset_config2_for_tests();
    }
    // Replaces a whole map under its write lock, so entries left by an earlier case in the same
    // test cannot leak into the next one.
    static void set(vex::RwLock<OptionMap>& map, OptionMap entries) { *map.write() = std::move(entries); }
    // Reads the stored layer alone, from a config2 snapshot, without the override and default
    // layers.
    OptionMap stored() { return config::config2_snapshot().options; }
};

TEST_F(Options, LayersOverrideThenStoredThenDefault) {
    set(config::OVERRIDE_OPTIONS(), {{"o", "over"}, {"o-empty", ""}});
    set(config::DEFAULT_OPTIONS(), {{"o", "def"}, {"o-empty", "def"}, {"s", "def"}, {"d", "def"}, {"s-empty", "def"}});
    // store_options filters against the layers in force at the time of the call. "o" is already
    // overridden and is dropped. "late" has no override yet and is kept.
    config::store_options({{"o", "mine"}, {"s", "mine"}, {"s-empty", ""}, {"only-stored", "x"}, {"late", "mine"}});
    // An override set after the store meets a stored value for its key.
    config::OVERRIDE_OPTIONS().write()->emplace("late", "over");
    const std::pair<std::string, std::string> cases[] = {
        {"o", "over"},         // override wins over everything
        {"o-empty", ""},       // an empty override hides the layers below
        {"s", "mine"},
        {"s-empty", ""},       // an empty stored value hides the default
        {"d", "def"},
        {"only-stored", "x"},
        {"late", "over"},
        {"missing", ""},
    };
    // Traces: "d" has no override or stored entry, so the default "def" comes back. "missing" is
    // in no layer and reads as the empty string.
    for (const auto& [key, want] : cases) EXPECT_EQ(config::option_value(key), want) << key;

    auto all = config::all_options();
    EXPECT_EQ(all, (OptionMap{{"o", "over"}, {"o-empty", ""}, {"s", "mine"}, {"s-empty", ""}, {"d", "def"},
                              {"only-stored", "x"}, {"late", "over"}}));
    // all_options must agree with option_value key by key, and it lists only keys that some layer
    // holds, which is why "missing" is absent.
    for (const auto& [key, value] : all) EXPECT_EQ(config::option_value(key), value) << key;
}

TEST_F(Options, StorableRule) {
    set(config::OVERRIDE_OPTIONS(), {{"o", "N"}});
    set(config::DEFAULT_OPTIONS(), {{"k", "Y"}});
    struct Case {
        const char* key;
        const char* value;
        bool storable;
    } cases[] = {
        {"o", "N", false}, {"o", "Y", false}, {"k", "Y", false}, {"k", "N", true},
        {"k", "", true},   {"k", "y", true},  {"x", "", true},   {"x", "v", true},
    };
    // With "o" overridden, every value is refused. With the default "k"="Y", the exact default is
    // refused, so "y" and "" count as changes. A key in no layer accepts any value, empty
    // included.
    for (const auto& c : cases)
        EXPECT_EQ(config::option_is_storable(config::OVERRIDE_OPTIONS(), config::DEFAULT_OPTIONS(), c.key, c.value),
                  c.storable)
            << c.key << "=" << c.value;
    // layered_lookup takes the stored layer as a plain map. Here "k"="rec" beats the default "Y".
    // A key found in no layer gives nullopt rather than an empty string.
    EXPECT_EQ(config::layered_lookup(config::OVERRIDE_OPTIONS(), OptionMap{{"k", "rec"}}, config::DEFAULT_OPTIONS(), "k"),
              "rec");
    EXPECT_EQ(config::layered_lookup(config::OVERRIDE_OPTIONS(), {}, config::DEFAULT_OPTIONS(), "none"), std::nullopt);
}

TEST_F(Options, StoreOptionWritesOnlyOnChange) {
    set(config::DEFAULT_OPTIONS(), {{"k", "Y"}});
    set(config::OVERRIDE_OPTIONS(), {{"o", "N"}});
    struct Step {
        const char* key;
        const char* value;
        bool writes;
        const char* reads;
    } steps[] = {
        {"k", "Y", false, "Y"},  // equal to the default: nothing to store
        {"k", "N", true, "N"},
        {"k", "N", false, "N"},  // unchanged
        {"k", "", true, "Y"},    // removed, the default shows again
        {"k", "", false, "Y"},   // removing what is not stored
        {"k", "N", true, "N"},
        {"k", "Y", true, "Y"},   // back to the default removes the stored value
        {"o", "Y", false, "N"},  // overridden: nothing stored
    };
    for (const auto& s : steps) {
        // Marks the file before each step so that written_since_mark reports only that step's
        // write.
        mark(config2_path());
        config::store_option(s.key, s.value);
        EXPECT_EQ(written_since_mark(config2_path()), s.writes) << s.key << "=" << s.value;
        EXPECT_EQ(config::option_value(s.key), s.reads) << s.key << "=" << s.value;
    }
    EXPECT_TRUE(stored().empty());

    // An overridden key that is stored (from an older file) is removed by a store.
    config::Config2 old = config::config2_snapshot();
    old.options = {{"o", "Y"}};
    // The stale entry is planted by replacing config2 directly, because store_option would refuse
    // an overridden key.
    config::replace_config2(old);
    mark(config2_path());
    // The value is refused, but dropping the stale entry changes the layer, so the file is
    // written.
    config::store_option("o", "Y");
    EXPECT_TRUE(written_since_mark(config2_path()));
    EXPECT_TRUE(stored().empty());
}

TEST_F(Options, StoreOptionsReplacesTheLayerAndWritesOnlyOnChange) {
    set(config::DEFAULT_OPTIONS(), {{"k", "Y"}});
    set(config::OVERRIDE_OPTIONS(), {{"o", "N"}});
    config::store_options({{"a", "1"}, {"b", "2"}});

    mark(config2_path());
    config::store_options({{"a", "1"}});
    EXPECT_TRUE(written_since_mark(config2_path()));
    EXPECT_EQ(stored(), (OptionMap{{"a", "1"}}));

    mark(config2_path());
    // "k"="Y" equals the default and "o" is overridden, so both are dropped. The layer is still
    // {a=1} and the file is left untouched.
    config::store_options({{"a", "1"}, {"k", "Y"}, {"o", "x"}});  // filtered down to the same layer
    EXPECT_FALSE(written_since_mark(config2_path()));

    // Unlike store_option, where an empty value removes the entry, store_options keeps "k"=""
    // because it differs from the default "Y". That empty value then hides the default.
    config::store_options({{"a", "1"}, {"k", ""}});
    EXPECT_EQ(stored(), (OptionMap{{"a", "1"}, {"k", ""}})) << "empty values are kept";
    EXPECT_EQ(config::option_value("k"), "");
    // The empty value is written to the file as an empty quoted string.
    EXPECT_NE(testing_support::read_file(config2_path()).find("k = ''"), std::string::npos);
}

}  // namespace
