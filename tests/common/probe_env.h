// Set-up of the probe tests: fresh settings in a private HOME, a product name
// of their own (so the main IPC path they ask is theirs and unserved), a
// virtual clock and pauses that only record, and the probes' state reset.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/nat_test.h"
#include "common/probe_thread.h"
#include "common/public_ipv6.h"
#include "config/paths.h"
#include "sys/clock.h"
#include "vex_common/config/fixtures/settings_env.h"

namespace probe_test {

using namespace std::chrono_literals;

class ProbeEnv : public settings_test::SettingsEnv {
protected:
    void SetUp() override {
        SettingsEnv::SetUp();
        static int serial = 0;
        product_ = "ProbeTest" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
        *config::PRODUCT_NAME().write() = product_;
        common::reset_public_ipv6_for_tests();
        common::set_stun_servers_for_test(std::nullopt);
        common::NAT_TEST_RUNNING().store(false);
        install_hooks();
    }
    void TearDown() override {
        common::set_probe_hooks_for_test({});
        std::error_code ec;
        std::filesystem::remove_all("/tmp/" + product_, ec);
        SettingsEnv::TearDown();
    }

    // Every pause is recorded and runs `on_sleep` (which may end a retry
    // loop); the 60-second rule reads the virtual clock `clock_`.
    void install_hooks(std::optional<stun::ClientSettings> stun = stun::ClientSettings{"Nimbrel", 2s, 100ms}) {
        common::set_probe_hooks_for_test(probe_hooks(stun));
    }
    common::ProbeHooks probe_hooks(std::optional<stun::ClientSettings> stun = stun::ClientSettings{"Nimbrel", 2s, 100ms}) {
        return common::ProbeHooks{
            .sleep =
                [this](std::chrono::seconds s) {
                    std::function<void()> hook;
                    {
                        std::lock_guard lock(mutex_);
                        sleeps_.push_back(static_cast<int>(s.count()));
                        hook = on_sleep_;
                    }
                    if (hook) hook();
                },
            .stun = stun,
            .runtime_fault = {},
            .server_timeout = {},
            .start_thread = {},
        };
    }
    void advance(std::chrono::seconds s) { clock_->advance(s); }
    std::vector<int> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    std::string product_;
    std::mutex mutex_;
    sys::ScopedVirtualClock clock_;
    std::vector<int> sleeps_;
    std::function<void()> on_sleep_;
};

}  // namespace probe_test
