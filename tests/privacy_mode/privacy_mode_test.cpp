/*
 * Tests the provider layer over the macOS privacy mode. MacPrivacyMode records one owning
 * connection id, with 0 meaning no owner, and turns native failures into fixed error messages. The
 * registry keeps one active provider that turn_off_active, switch_impl and create_active use,
 * choosing providers by key through a factory map. The fixture resets config, option maps, the
 * options snapshot, both privacy modules and the simulated displays, adds one display with
 * capacity 16, points HOME at a temporary directory, and checks that no live objects are left
 * behind.
 */
#include "privacy_mode/privacy_mode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config2.h"
#include "config/option_maps.h"
#include "config/options.h"
#include "platform/privacy_mode_mac/privacy_mode_mac.h"
#include "support/temp_dir.h"
#include "sys/display.h"
#include "sys/event_tap.h"
#include "sys/main_queue.h"
#include "sys/object.h"
#include "ui_interface/ui_interface.h"

namespace {

namespace dc = sys::display::control;
using privacy_mode::MacPrivacyMode;
using privacy_mode_mac::state_for_tests;

class PrivacyRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        config::reset_config2_for_tests();
        config::reset_option_maps_for_test();
        ui_interface::reset_options_snapshot_for_tests();
        privacy_mode::reset_for_tests();
        privacy_mode_mac::reset_for_tests();
        dc::reset();
        sys::event_tap_control::reset();
        dc::add_display(1, 16, false);
        live_before = sys::live_objects();
    }
    void TearDown() override {
        privacy_mode::reset_for_tests();
        privacy_mode_mac::reset_for_tests();
        EXPECT_EQ(sys::live_objects(), live_before);  // no tap or source left behind
        dc::reset();
        config::reset_config2_for_tests();
        config::reset_option_maps_for_test();
        ui_interface::reset_options_snapshot_for_tests();
    }
    static bool on() { return state_for_tests().privacy_active; }
    // Gives "(none)" for a success and the error message otherwise, so that results can be
    // compared as text.
    static std::string error_of(const auto& result) { return result ? "(none)" : result.error().message; }

    long live_before = 0;
    testing_support::TempDir home;
    testing_support::ScopedEnv home_env{"HOME", home.str()};
};

TEST_F(PrivacyRegistry, OwnerRules) {
    // The macOS provider runs without a helper, and its key is the default implementation key.
    MacPrivacyMode mode(privacy_mode::DEFAULT_PRIVACY_MODE_IMPL_KEY);
    EXPECT_EQ(mode.uses_helper(), 0);
    EXPECT_TRUE(mode.prepare());
    EXPECT_EQ(mode.impl_key(), "privacy_mode_impl_macos");

    // Connection 0 would match the empty owner: refused, nothing turned on.
    EXPECT_EQ(error_of(mode.turn_on(0)), privacy_mode::kNoConnection);
    EXPECT_EQ(error_of(mode.check_turn_on(0)), privacy_mode::kNoConnection);
    EXPECT_FALSE(on());
    // While privacy mode is off, a valid id is told false, not given an error.
    EXPECT_EQ(mode.check_turn_on(7), false);

    ASSERT_EQ(mode.turn_on(7), true);
    EXPECT_TRUE(on());
    EXPECT_EQ(mode.owner_conn_id(), 7);
    int writes = dc::writes(1);
    EXPECT_EQ(mode.turn_on(7), true);
    EXPECT_EQ(dc::writes(1), writes);  // still on: no second blackout
    EXPECT_EQ(mode.check_turn_on(7), true);

    // Another connection cannot take or release privacy mode held by 7, and it stays on.
    EXPECT_EQ(error_of(mode.turn_on(8)), privacy_mode::kOccupied);
    EXPECT_EQ(error_of(mode.check_turn_on(8)), privacy_mode::kOccupied);
    EXPECT_EQ(error_of(mode.check_turn_off(8)), privacy_mode::kNotOwner);
    EXPECT_EQ(error_of(mode.turn_off(8, 1)), privacy_mode::kNotOwner);
    EXPECT_TRUE(on());
    EXPECT_TRUE(mode.check_turn_off(7));
    // Id 0 passes the turn-off check whoever the owner is.
    EXPECT_TRUE(mode.check_turn_off(0));

    // Id 0 releases whoever holds it.
    EXPECT_TRUE(mode.turn_off(0, 1));
    EXPECT_FALSE(on());
    EXPECT_EQ(mode.owner_conn_id(), 0);

    ASSERT_EQ(mode.turn_on(8), true);
    EXPECT_TRUE(mode.turn_off(8, 1));
    ASSERT_EQ(mode.turn_on(9), true);
    // reset turns privacy mode off and clears the owner without any turn_off call.
    mode.reset();
    EXPECT_FALSE(on());
    EXPECT_EQ(mode.owner_conn_id(), 0);
}

TEST_F(PrivacyRegistry, NativeFailures) {
    MacPrivacyMode mode(privacy_mode::DEFAULT_PRIVACY_MODE_IMPL_KEY);
    sys::event_tap_control::fail_creation(true);
    // A native turn-on failure gives kTurnOnFailed and records no owner.
    EXPECT_EQ(error_of(mode.turn_on(7)), privacy_mode::kTurnOnFailed);
    EXPECT_EQ(mode.owner_conn_id(), 0);
    sys::event_tap_control::fail_creation(false);

    // A failed turn-off keeps the owner.
    ASSERT_EQ(mode.turn_on(7), true);
    dc::fail_writes(1, 1004);
    EXPECT_EQ(error_of(mode.turn_off(7, 1)), privacy_mode::kTurnOffFailed);
    EXPECT_EQ(mode.owner_conn_id(), 7);
    EXPECT_EQ(error_of(mode.turn_on(8)), privacy_mode::kOccupied);
    dc::fail_writes(1, sys::display::kSuccess);

    // Privacy mode is off behind the owner's back: its turn_on puts it on again.
    EXPECT_FALSE(on());
    // Privacy mode is off while the owner is still 7, so 7's turn_on blacks the display out again.
    EXPECT_EQ(mode.turn_on(7), true);
    EXPECT_TRUE(on());
    EXPECT_TRUE(dc::current_table(1).black());
}

// Runs once with the deferred shutdown still pending and once after it has run. In both cases the
// owner is released only by a turn-on that fails while privacy mode is already off.
TEST_F(PrivacyRegistry, OwnerTurnsOnAgainAfterDeferredShutdown) {
    for (bool shutdown_ran : {false, true}) {
        SCOPED_TRACE(shutdown_ran ? "after the shutdown" : "shutdown pending");
        MacPrivacyMode mode(privacy_mode::DEFAULT_PRIVACY_MODE_IMPL_KEY);
        ASSERT_EQ(mode.turn_on(7), true);
        dc::add_display(2, 0);  // cannot be blacked out: shutdown requested
        EXPECT_EQ(mode.check_turn_on(7), false);  // display 2 shows already
        if (shutdown_ran) {
            sys::MainQueue::instance().run_until_idle();
            ASSERT_FALSE(on());
            EXPECT_EQ(mode.owner_conn_id(), 7);
            EXPECT_EQ(mode.check_turn_on(7), false);  // the owner is not told "on" any more
            EXPECT_EQ(error_of(mode.check_turn_on(8)), privacy_mode::kOccupied);
        }

        // While the display stays, turning on fails.
        EXPECT_EQ(error_of(mode.turn_on(7)), privacy_mode::kTurnOnFailed);
        if (!shutdown_ran) {
            // Still on until the pending shutdown runs, input blocked: the
            // owner keeps it, and another caller finds it occupied.
            EXPECT_TRUE(on());
            EXPECT_EQ(sys::event_tap_control::live_taps().size(), 1u);
            EXPECT_EQ(mode.owner_conn_id(), 7);
            EXPECT_EQ(error_of(mode.turn_on(8)), privacy_mode::kOccupied);
            EXPECT_EQ(error_of(mode.check_turn_on(8)), privacy_mode::kOccupied);
            sys::MainQueue::instance().run_until_idle();
            ASSERT_FALSE(on());
            EXPECT_EQ(mode.owner_conn_id(), 7);
            // Once off, a failed turn-on lets the owner go.
            EXPECT_EQ(error_of(mode.turn_on(7)), privacy_mode::kTurnOnFailed);
        }
        // In both paths a failed turn-on made while off leaves no owner.
        EXPECT_EQ(mode.owner_conn_id(), 0);
        EXPECT_FALSE(on());
        dc::remove_display(2, false);
        // Once display 2, which cannot be blacked out, is removed, the same connection can turn
        // privacy mode on again.
        EXPECT_EQ(mode.turn_on(7), true);
        EXPECT_TRUE(on());
    }
}

// With nothing on, turning off succeeds, leaves no owner and does not restore ColorSync.
TEST_F(PrivacyRegistry, TurnOffActiveWhenNeverOn) {
    auto result = privacy_mode::turn_off_active(0, 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ((*privacy_mode::ACTIVE_PRIVACY_MODE().lock())->owner_conn_id(), 0);
    EXPECT_EQ(dc::color_sync_restores(), 0);  // nothing touched
}

// Id 0 given to turn_off_active releases the privacy mode that connection 7 holds.
TEST_F(PrivacyRegistry, TurnOffActiveReleasesAnyOwner) {
    {
        auto active = privacy_mode::ACTIVE_PRIVACY_MODE().lock();
        ASSERT_EQ((*active)->turn_on(7), true);
    }
    ASSERT_TRUE(on());
    EXPECT_TRUE(*privacy_mode::turn_off_active(0, 1));
    EXPECT_FALSE(on());
}

// Records the order of provider life events across the switch.
std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
}

// Provider that logs when it is made, noting whether privacy mode is on at that moment, and when
// it is destroyed. Every other method returns a constant.
class FakeProvider final : public privacy_mode::PrivacyModeProvider {
public:
    explicit FakeProvider(std::string_view key) : key_(key) {
        events().push_back(std::string("made ") + key_ + (on() ? " while on" : " while off"));
    }
    ~FakeProvider() override { events().push_back("destroyed " + key_); }
    std::int32_t uses_helper() const override { return 1; }
    vex::Status prepare() override { return {}; }
    void reset() override {}
    vex::Result<bool> turn_on(privacy_mode::ConnId) override { return true; }
    vex::Status turn_off(privacy_mode::ConnId, std::int32_t) override { return {}; }
    privacy_mode::ConnId owner_conn_id() const override { return 0; }
    std::string_view impl_key() const override { return key_; }
    vex::Result<bool> check_turn_on(privacy_mode::ConnId) const override { return false; }
    vex::Status check_turn_off(privacy_mode::ConnId) const override { return {}; }

private:
    static bool on() { return state_for_tests().privacy_active; }
    std::string key_;
};

// Reads the active provider's key under the registry lock, or "(none)" when there is no provider.
std::string active_key() {
    auto active = privacy_mode::ACTIVE_PRIVACY_MODE().lock();
    return *active ? std::string((*active)->impl_key()) : "(none)";
}

TEST_F(PrivacyRegistry, SwitchReplacesOnlyForAnotherRegisteredKey) {
    {
        auto active = privacy_mode::ACTIVE_PRIVACY_MODE().lock();
        ASSERT_EQ((*active)->turn_on(7), true);
    }
    // The same key, an empty key, an unregistered key and a key in another case each keep the
    // macOS provider, and privacy mode stays on.
    for (const char* key : {"privacy_mode_impl_macos", "", "privacy_mode_impl_other", "PRIVACY_MODE_IMPL_MACOS"}) {
        privacy_mode::switch_impl(key);
        EXPECT_EQ(active_key(), "privacy_mode_impl_macos") << key;
        EXPECT_TRUE(on()) << key;
    }

    privacy_mode::PRIVACY_MODE_FACTORIES().lock()->emplace(
        "fake", [](std::string_view key) { return std::make_unique<FakeProvider>(key); });
    events().clear();
    privacy_mode::switch_impl("fake");
    EXPECT_EQ(active_key(), "fake");
    // The new provider is made first; destroying the old one turned privacy mode off.
    EXPECT_EQ(events(), std::vector<std::string>{"made fake while on"});
    EXPECT_FALSE(on());

    privacy_mode::switch_impl("privacy_mode_impl_macos");
    EXPECT_EQ(active_key(), "privacy_mode_impl_macos");
    // Switching back to the macOS key destroys the fake provider.
    EXPECT_EQ(events(), (std::vector<std::string>{"made fake while on", "destroyed fake"}));
}

TEST_F(PrivacyRegistry, CreatedFromTheCachedOptionOrTheDefault) {
    privacy_mode::PRIVACY_MODE_FACTORIES().lock()->emplace(
        "fake", [](std::string_view key) { return std::make_unique<FakeProvider>(key); });
    // Every stored value, including the registered "fake", leads create_active to the macOS
    // provider.
    for (const char* stored : {"fake", "other", "", "privacy_mode_impl_macos"}) {
        *config::OVERRIDE_OPTIONS().write() = {{"privacy-mode-impl-key", stored}};
        // The snapshot is rebuilt so create_active reads the override just written.
        ui_interface::reset_options_snapshot_for_tests();
        EXPECT_EQ(privacy_mode::create_active()->impl_key(), "privacy_mode_impl_macos") << stored;
    }
    // Without a factory for the default key there is no provider.
    privacy_mode::PRIVACY_MODE_FACTORIES().lock()->clear();
    EXPECT_EQ(privacy_mode::create_active(), nullptr);
}

TEST_F(PrivacyRegistry, FindsTheImplementationKeyOption) {
    // The key matches only with hyphens; the underscore spelling finds nothing.
    EXPECT_EQ(privacy_mode::find_privacy_impl_key_option({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
    auto empty = privacy_mode::find_privacy_impl_key_option({{"privacy-mode-impl-key", ""}});
    ASSERT_TRUE(empty.has_value());  // an empty value is still a value
    EXPECT_EQ(*empty, "");
    EXPECT_EQ(privacy_mode::find_privacy_impl_key_option({{"privacy_mode_impl_key", "x"}}), std::nullopt);
}

}  // namespace
