// Release of keys that injected input holds down: keys held too long, and
// every key still held when the service closes. A release is a key-up event
// posted from a job on the main dispatch queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/sync.h"
#include "keymo/input_key.h"
#include "keysim/keysim.h"
#include "sys/cg_event.h"
#include "sys/clock.h"

namespace input_service {

inline constexpr std::string_view LOG_TARGET = "libnimbrel::server::input_service";

// A key held at least this long is released.
inline constexpr std::int64_t KEY_DOWN_TIMEOUT_MS = 360000;

// One recorded key. Kind 0 carries a raw key code; every other kind a code:
// 1-9998 control-key codes, 9999 and above a character (code - 9999). Keys of
// different kinds differ even with equal codes.
struct PressedKey {
    std::uint16_t kind = 0;
    std::variant<keysim::RawKeyCode, std::uint64_t> payload;

    static PressedKey raw(keysim::RawKeyCode code) { return {0, code}; }
    static PressedKey code(std::uint16_t kind, std::uint64_t code) { return {kind, code}; }
    bool operator==(const PressedKey&) const = default;
};

struct PressedKeyHash {
    std::size_t operator()(const PressedKey& k) const;
};

// Key → uptime at which it went down.
using KeysDown = std::unordered_map<PressedKey, sys::Nanos, PressedKeyHash>;
vex::Mutex<KeysDown>& KEYS_DOWN();

// Control-key code → key (75 rows).
const std::unordered_map<std::uint32_t, keymo::InputKey>& CONTROL_KEY_MAP();

// Serialises raw-event posting.
std::mutex& SIMULATE_LOCK();
// Tap location of raw events; 3 means none is set (the value at start).
inline constexpr std::uint32_t NO_POST_LOCATION = 3;
std::atomic<std::uint32_t>& EVENT_POST_LOCATION();
// Source of raw events; none at start.
vex::Mutex<sys::Ref<sys::EventSource>>& EVENT_SOURCE();

// Releases every recorded key, once per process.
void fix_key_down_timeout_at_exit();
// One release pass: keys held too long, or every key at exit.
void fix_key_down_timeout(bool at_exit);
// Records the key as down now, or forgets it.
void set_key_down_state(const PressedKey& key, bool down);
// The main-queue job that posts one key's release.
void release_stuck_key(PressedKey key);
// Builds and posts one raw event when a post location is set.
void simulate_raw_event(const keysim::SimEvent& event);

// The key's debug text: its name, or Layout('a') for a character key.
std::string debug_text(const keymo::InputKey& key);

// Test-only: the at-exit pass may run again.
void reset_at_exit_for_tests();

namespace detail {
// A release pass over a copy of KEYS_DOWN taken earlier; a key pressed again
// since the copy is kept (except at exit), and a key forgotten since then is
// not released again.
void release_pass(const KeysDown& copy, bool at_exit);
}  // namespace detail

}  // namespace input_service
