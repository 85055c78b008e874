#include "ui_interface/ui_interface.h"

#include <gtest/gtest.h>

#include "config/config2.h"
#include "config/option_maps.h"
#include "config/options.h"
#include "support/temp_dir.h"

namespace {

TEST(UiInterface, CachedOptionsAreTakenOnceAndNeverRefreshed) {
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env("HOME", home.str());
    config::reset_config2_for_tests();
    config::reset_option_maps_for_test();
    *config::OVERRIDE_OPTIONS().write() = {{"k", "first"}};
    ui_interface::reset_options_snapshot_for_tests();
    EXPECT_EQ(ui_interface::cached_option("k"), "first");
    EXPECT_EQ(ui_interface::cached_option("missing"), "");

    *config::OVERRIDE_OPTIONS().write() = {{"k", "second"}};
    config::store_option("stored", "v");
    ASSERT_EQ(config::option_value("stored"), "v");
    EXPECT_EQ(ui_interface::cached_option("k"), "first");
    EXPECT_EQ(ui_interface::cached_option("stored"), "");
    config::reset_option_maps_for_test();
    config::reset_config2_for_tests();
}

}  // namespace
