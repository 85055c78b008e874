// The key injector: maps keys and characters to macOS virtual key codes
// through the current keyboard layout (cached per layout, with a fixed US
// fallback) and posts keyboard events that carry the injection marker, which
// the privacy-mode input blocker lets through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/sync.h"
#include "keymo/input_key.h"
#include "sys/cg_event.h"
#include "sys/clock.h"
#include "sys/input_source.h"

namespace keymo::macos {

inline constexpr std::string_view LOG_TARGET = "keymo::macos::macos_impl";

// Written into field 42 of every posted event; the privacy-mode event tap
// compares it to let injected events pass.
inline constexpr std::int64_t INJECTED_EVENT_MARKER = 100;

// A key without a key code.
inline constexpr std::uint16_t NO_KEYCODE = 0xFFFF;

// Key codes of the US ANSI layout for the characters 39 (') to 122 (z),
// indexed by character minus 39; NO_KEYCODE where no unmodified key types it.
extern const std::array<std::uint16_t, 84> US_ANSI_KEYCODES;

// Which key code types which character on one layout.
using KeyboardMap = std::unordered_map<char32_t, std::uint16_t>;

struct Keymo {
    sys::Ref<sys::EventSource> event_source;  // combined session state; none if creation failed
    std::optional<sys::Nanos> last_click;
    std::unordered_map<std::string, KeyboardMap> layout_cache;  // by input-source identifier
    std::uint64_t click_count = 1;
    sys::EventFlags flags = 0;
    std::uint32_t double_click_interval_ms = 500;
    bool keep_flags = false;

    // The system's double-click interval when it has one, and a new source.
    static Keymo create();
};

// The process-wide injector, created on first use and never destroyed.
vex::Mutex<Keymo>& KEYMO();

std::uint16_t key_to_keycode(Keymo& keymo, const InputKey& key);
// The key code that types `ch` without modifiers on the current layout, else
// the US fallback, else NO_KEYCODE.
std::uint16_t char_to_keycode(Keymo& keymo, char32_t ch);
KeyboardMap create_keyboard_map(std::string_view layout_id, const sys::KeyLayout& layout);
// Sets flags and the marker, posts at the HID tap and releases the event. A
// key without a code posts nothing.
void post_event(sys::EventFlags flags, bool keep_flags, sys::Ref<sys::Event> event,
                std::uint16_t keycode);

}  // namespace keymo::macos
