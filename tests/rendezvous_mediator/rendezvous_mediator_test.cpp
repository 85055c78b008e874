// The option-change guard and the restart requests it raises, in-process on
// a fresh HOME: which changes raise which request, what is logged, and the
// voice-call device it hands on.
#include "rendezvous_mediator/rendezvous_mediator.h"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/options.h"
#include "net/tls.h"
#include "server/audio_service/audio_service.h"
#include "vex_common/config/fixtures/settings_env.h"

namespace {

constexpr std::string_view kServerRestart = "server restart";
constexpr std::string_view kAudioRestart = "restart the audio service, freezing now...";

// Fixture for the option-change guard: each test starts on a fresh settings environment with both
// restart flags cleared and one remembered TLS entry, so a test can tell whether a change emptied
// the TLS caches.
class GuardTest : public settings_test::SettingsEnv {
protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        // The restart flags are cleared before any test step runs, so a raise left by another test
        // cannot pass for a new one.
        rendezvous_mediator::reset_for_test();
        audio_service::reset_for_test();
        tls::reset_tls_cache();
        // Seeds one TLS entry so tls_cache_empty() starts false; only a change that resets TLS
        // turns it true.
        tls::remember_tls_type("wss://a.example:443", tls::TlsType::LibraryTls, true);
    }
    void TearDown() override {
        // Emptied again so the seeded entry does not carry into the next test.
        tls::reset_tls_cache();
        SettingsEnv::TearDown();
    }

    // Runs `change` between the guard's snapshot and its drop.
    void guarded(const std::function<void()>& change) {
        // The guard takes its snapshot when constructed and compares when it is destroyed at the
        // end of this scope, so anything done after this function returns is not seen as a change.
        OptionsChangeGuard guard;
        change();
    }
    // The flag is read at indexes 0 and 1; raised needs both at 1 and clear needs both at 0, so a
    // state with only one set satisfies neither helper.
    bool rendezvous_raised() const {
        const auto& f = rendezvous_mediator::RENDEZVOUS_RESTART();
        return f[0].load() == 1 && f[1].load() == 1;
    }
    bool rendezvous_clear() const {
        const auto& f = rendezvous_mediator::RENDEZVOUS_RESTART();
        return f[0].load() == 0 && f[1].load() == 0;
    }
    bool audio_raised() const { return audio_service::AUDIO_RESTART().load() == 1; }
    // True only when both the TLS type cache and the insecure cache are empty.
    bool tls_cache_empty() const { return tls::TLS_TYPE_CACHE().read()->empty() && tls::TLS_INSECURE_CACHE().read()->empty(); }
    // Counts whole-message matches over every target in the capture, so a line with extra text is
    // not counted.
    long count(std::string_view message) const {
        auto all = log_.messages();
        return std::ranges::count(all, std::string(message));
    }
    // Lines of the two restart targets (the store logs lines of its own).
    long restart_lines() const {
        // Only these two targets count, so lines the option store logs under its own target do not
        // make a no-change case fail.
        return static_cast<long>(log_.messages(rendezvous_mediator::kLogTarget).size() +
                                 log_.messages(audio_service::kLogTarget).size());
    }
    // Writes straight to the store; inside guarded() this is the change the guard compares.
    static void set(const std::string& key, const std::string& value) { config::store_option(key, value); }

    vlog::Capture log_;
};

// Options outside the watched set raise no flag, log no restart line and leave the seeded TLS
// entry in place.
TEST_F(GuardTest, UnwatchedChangeRaisesNothing) {
    guarded([] {
        set("some-option", "1");
        set("local-ip-addr", "10.0.0.1");
    });
    EXPECT_TRUE(rendezvous_clear());
    EXPECT_FALSE(audio_raised());
    EXPECT_FALSE(tls_cache_empty());
    EXPECT_EQ(restart_lines(), 0);
}

// Each case is one batch of changes under a single guard; every batch raises the server restart
// once, and only batches that touch allow-insecure-tls-fallback empty the TLS caches.
TEST_F(GuardTest, EachRendezvousOptionRaisesOneRestart) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> changes;
        bool tls_reset;
    } cases[] = {
        {{{"allow-insecure-tls-fallback", "Y"}}, true},
        {{{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}}, true},
        {{{"stop-service", "Y"}}, false},
        {{{"allow-websocket", "Y"}}, false},
        {{{"disable-udp", "Y"}}, false},
        {{{"api-server", "https://api.example"}}, false},
        {{{"stop-service", "Y"}, {"disable-udp", "Y"}, {"api-server", "x"}}, false},
        {{{"custom-rendezvous-server", "r.example"}}, false},
    };
    // Per case the options are emptied, the flags reset, the TLS entry reseeded and the log
    // cleared, so each case starts as SetUp left things.
    for (const auto& c : cases) {
        // Failures are labelled with the first key, plus " and more" when a case changes several.
        SCOPED_TRACE(c.changes.front().first + (c.changes.size() > 1 ? " and more" : ""));
        config::store_options({});
        rendezvous_mediator::reset_for_test();
        tls::remember_tls_type("wss://a.example:443", tls::TlsType::LibraryTls, true);
        log_.clear();
        guarded([&] {
            for (const auto& [k, v] : c.changes) set(k, v);
        });
        EXPECT_TRUE(rendezvous_raised());
        // One line per guard, not per key: the three-key case still expects exactly 1.
        EXPECT_EQ(count(kServerRestart), 1);
        EXPECT_EQ(tls_cache_empty(), c.tls_reset);
        EXPECT_FALSE(audio_raised());
    }
}

TEST_F(GuardTest, ReorderedServerListRestarts) {
    config::store_serial(4);
    set("rendezvous-servers", "a.example,b.example");
    // The same servers in reverse order raise a restart, so order counts in the comparison.
    guarded([] { set("rendezvous-servers", "b.example,a.example"); });
    EXPECT_TRUE(rendezvous_raised());
    EXPECT_EQ(count(kServerRestart), 1);
}

TEST_F(GuardTest, ValueEqualToDefaultIsNoChange) {
    // The default is in place before the guard, so the set below stores a value equal to it and no
    // restart follows.
    config::DEFAULT_OPTIONS().write()->insert_or_assign("api-server", "https://api.example");
    guarded([] { set("api-server", "https://api.example"); });
    EXPECT_TRUE(rendezvous_clear());
    EXPECT_EQ(restart_lines(), 0);
}

// Two audio-input changes under two guards: the restart line is logged twice while the flag only
// reads 1.
TEST_F(GuardTest, AudioInputLogsEachTimeAndSetsTheFlagOnce) {
    guarded([] { set("audio-input", "Mic A"); });
    EXPECT_TRUE(audio_raised());
    guarded([] { set("audio-input", "Mic B"); });
    // Still 1 after the second change: the flag is set, not counted up.
    EXPECT_TRUE(audio_raised());
    EXPECT_EQ(count(kAudioRestart), 2);
    EXPECT_TRUE(rendezvous_clear());
    // Every audio restart line is logged under the audio target, which restart_lines() relies on.
    for (const auto& r : log_.records()) {
        if (r.message == kAudioRestart) {
            EXPECT_EQ(r.target, audio_service::kLogTarget);
        }
    }
}

// Changing voice-call-input hands the new value to the audio service as its device.
TEST_F(GuardTest, VoiceCallInputHandsTheNewDeviceOn) {
    set("voice-call-input", "Mic A");
    // The option and the device are both "Mic A" before the guard; the flag and log are then reset
    // so only the guarded change is measured.
    audio_service::set_voice_call_input_device("Mic A", true);
    audio_service::AUDIO_RESTART().store(0);
    log_.clear();

    // A device name to the empty text: a change of the stored device.
    guarded([] { set("voice-call-input", ""); });
    // The empty text is held as a device, which differs from holding no device.
    EXPECT_EQ(audio_service::voice_call_input_device(), std::optional<std::string>(""));
    EXPECT_EQ(count(kAudioRestart), 1);
    EXPECT_TRUE(audio_raised());
}

TEST_F(GuardTest, VoiceCallInputAlreadyStoredIsNoChange) {
    set("voice-call-input", "A");
    // The device is already "B" while the option is still "A", so the guarded set changes the
    // option to the device's value and nothing is raised.
    audio_service::set_voice_call_input_device("B", true);
    audio_service::AUDIO_RESTART().store(0);
    log_.clear();
    guarded([] { set("voice-call-input", "B"); });
    EXPECT_EQ(audio_service::voice_call_input_device(), std::optional<std::string>("B"));
    EXPECT_FALSE(audio_raised());
    EXPECT_EQ(restart_lines(), 0);
}

// Runs without the fixture; it resets the audio state itself and leaves it reset at the end.
TEST(VoiceCallDeviceTest, NoDeviceEmptyDeviceAndRepeats) {
    vlog::Capture log;
    audio_service::reset_for_test();
    // After a reset no device is held.
    EXPECT_EQ(audio_service::voice_call_input_device(), std::nullopt);
    // The first device, even the empty text, differs from no device.
    audio_service::set_voice_call_input_device("", true);
    EXPECT_EQ(audio_service::voice_call_input_device(), std::optional<std::string>(""));
    EXPECT_EQ(audio_service::AUDIO_RESTART().load(), 1);
    // Setting the same empty device again adds no log line: the count stays at one.
    audio_service::set_voice_call_input_device("", true);
    EXPECT_EQ(log.messages().size(), 1u);
    // Without overwrite a stored device stays.
    audio_service::set_voice_call_input_device("other", false);
    EXPECT_EQ(audio_service::voice_call_input_device(), std::optional<std::string>(""));
    audio_service::reset_for_test();
    // With no device held, a set without overwrite still stores the device.
    audio_service::set_voice_call_input_device("other", false);
    EXPECT_EQ(audio_service::voice_call_input_device(), std::optional<std::string>("other"));
    audio_service::reset_for_test();
}

// Each restart() call logs its own Info line under the rendezvous target, so two calls give two
// records, unlike the guard's one line per batch.
TEST(RendezvousRestartTest, SetsBothFlagsThenLogs) {
    vlog::Capture log;
    rendezvous_mediator::reset_for_test();
    rendezvous_mediator::restart();
    rendezvous_mediator::restart();
    // Every element of the flag array must read 1, not only the first two.
    for (const auto& f : rendezvous_mediator::RENDEZVOUS_RESTART()) EXPECT_EQ(f.load(), 1);
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, kServerRestart);
    EXPECT_EQ(records[0].target, rendezvous_mediator::kLogTarget);
    EXPECT_EQ(records[0].level, vlog::Level::Info);
    rendezvous_mediator::reset_for_test();
}

}  // namespace
