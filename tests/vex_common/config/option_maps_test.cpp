/*
 * Checks the global option maps, each a map behind a read-write lock and reached through its own
 * accessor. After reset_option_maps_for_test all eight start empty, and a write to one is seen by
 * none of the others. fixed_switch_on counts a switch as on when FIXED_OPTIONS holds exactly "Y"
 * for the key, and it ignores the other maps. Each test resets first because the maps are
 * process-wide state that earlier tests may have filled.
 */
#include "config/option_maps.h"

#include <gtest/gtest.h>

namespace {

TEST(OptionMaps, StartEmptyAndAreDistinct) {
    config::reset_option_maps_for_test();
    vex::RwLock<config::OptionMap>* maps[] = {
        &config::OVERRIDE_OPTIONS(),         &config::DEFAULT_OPTIONS(),        &config::OVERRIDE_LOCAL_OPTIONS(),
        &config::DEFAULT_LOCAL_OPTIONS(),    &config::OVERRIDE_DISPLAY_OPTIONS(), &config::DEFAULT_DISPLAY_OPTIONS(),
        &config::FIXED_OPTIONS(),            &config::CUSTOM_CLIENT_STRINGS(),
    };
    for (auto* m : maps) EXPECT_TRUE(m->read()->empty());
    // Writing one map leaves the others alone.
    config::DEFAULT_OPTIONS().write()->emplace("k", "v");
    // Pointers are compared to pick out the written map. It should be the one map holding an
    // entry, so two accessors that returned the same map would fail here.
    for (auto* m : maps) EXPECT_EQ(m->read()->size(), m == &config::DEFAULT_OPTIONS() ? 1u : 0u);
    config::reset_option_maps_for_test();
    EXPECT_TRUE(config::DEFAULT_OPTIONS().read()->empty());
}

TEST(OptionMaps, FixedSwitchIsOnOnlyForExactY) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {
        {"Y", true}, {"y", false}, {"yes", false}, {"Yes", false}, {"", false}, {"Y ", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<missing>"));
        config::reset_option_maps_for_test();
        // The nullopt case stores nothing, so a missing key must read as off, like every other
        // value in the table except "Y".
        if (c.value) config::FIXED_OPTIONS().write()->emplace("allow-hostname-as-id", *c.value);
        EXPECT_EQ(config::fixed_switch_on("allow-hostname-as-id"), c.on);
    }
    // The switch reads FIXED_OPTIONS only.
    config::reset_option_maps_for_test();
    // "Y" in the override layer has no effect on the switch.
    config::OVERRIDE_OPTIONS().write()->emplace("disable-unlock-pin", "Y");
    EXPECT_FALSE(config::fixed_switch_on("disable-unlock-pin"));
    config::reset_option_maps_for_test();
}

}  // namespace
