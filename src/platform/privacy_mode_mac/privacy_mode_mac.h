// The native half of privacy mode: every online display blacked out through
// its gamma table, local input blocked by an event tap while injected input
// passes, and display changes watched while it is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {

// Turns privacy mode on or off; true on success. Turning on answers false
// while a deferred shutdown is pending. Callable from any thread:
// off the main thread the work runs as one synchronous job of the main
// dispatch queue.
bool MacSetPrivacyMode(bool on);

}

namespace privacy_mode_mac {

// Whether privacy mode is on now: a deferred shutdown may have ended it
// without its caller knowing, and once one is pending a screen shows.
bool active();
// Whether privacy mode is on at all: with a shutdown pending it stays on, and
// local input stays blocked, until that shutdown runs.
bool engaged();

// Test only: a copy of the state.
struct StateForTests {
    bool privacy_active;
    bool shutdown_pending;
    bool monitor_scheduled;
    bool has_event_tap;
    std::uint64_t monitor_start_ms;
    std::map<std::string, std::vector<float>> saved_gamma;
};
StateForTests state_for_tests();
// Test only: drops the main queue's pending jobs and turns privacy mode off.
void reset_for_tests();

}  // namespace privacy_mode_mac
