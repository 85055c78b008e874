// The event builder: turns one simulated input event (a key or mouse button
// pressed or released, a pointer move, a scroll) into a CoreGraphics event
// made from a source the caller hands over, and holds the handle of the main
// dispatch queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "sys/cg_event.h"
#include "sys/main_queue.h"

namespace keysim {

// The 145 physical keys; the position is the key's identity.
enum class PhysicalKey : std::uint8_t {
    Alt, RightAlt, Backspace, CapsLock, Control, RightControl, Delete, DownArrow, End, Escape,
    F1, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
    F21, F22, F23, F24,
    F2, F3, F4, F5, F6, F7, F8, F9,
    Home, LeftArrow, Meta, RightMeta, PageDown, PageUp, Return, RightArrow, Shift, RightShift,
    Space, Tab, UpArrow,
    Insert, PrintScreen, ScrollLock,
    NumLock, BackQuote,
    Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0,
    Minus, Equal,
    KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, LeftBracket, RightBracket,
    KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, SemiColon, Quote, BackSlash,
    IntlBackslash, IntlRo, IntlYen, Pause,
    KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Dot, Slash,
    Help,
    KpReturn, KpMinus, KpPlus, KpMultiply, KpDivide, KpDecimal, KpEqual, KpComma,
    Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
    VolumeUp, VolumeDown, VolumeMute, Lang1, Lang2,
    Lang3, Lang4, Lang5,
    Function, Apps,
    Cancel, Clear, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute,
    Sleep, Separator,
};
inline constexpr std::size_t PHYSICAL_KEY_COUNT = 145;

// A platform code in the low 16 bits.
struct KeyCode {
    std::uint32_t code = 0;
    bool operator==(const KeyCode&) const = default;
};

// A key code of a code kind; kind 4 is a macOS virtual key code.
struct RawKeyCode {
    std::uint16_t kind = 0;
    std::uint16_t code = 0;
    bool operator==(const RawKeyCode&) const = default;
};
inline constexpr std::uint16_t RAW_KIND_MAC = 4;

// Positions 0-144 are the physical keys, 145 `KeyCode`, 146 `RawKeyCode`.
using SimKey = std::variant<PhysicalKey, KeyCode, RawKeyCode>;

// Only left and right build events.
enum class SimButton : std::uint8_t { Left, Right, Middle, Back, Forward };

struct KeyDown { SimKey key; };
struct KeyUp { SimKey key; };
struct ButtonDown { SimButton button; };
struct ButtonUp { SimButton button; };
struct MouseMove { double x = 0; double y = 0; };
struct Scroll { std::int64_t delta_x = 0; std::int64_t delta_y = 0; };
using SimEvent = std::variant<KeyDown, KeyUp, ButtonDown, ButtonUp, MouseMove, Scroll>;

struct SimulateError {
    std::string_view text() const { return "Could not simulate event"; }
};

// The main dispatch queue, for queuing jobs on it.
sys::MainQueue& MAIN_DISPATCH_QUEUE();

// The key code of a key; none for keys without one and for raw keys, which
// the builder handles itself.
std::optional<std::uint16_t> key_to_mac_code(const SimKey& key);

// Builds the event from `source`, which the call consumes on every path.
std::expected<sys::Ref<sys::Event>, SimulateError> build_cg_event(const SimEvent& event,
                                                                 sys::Ref<sys::EventSource> source);

// On key release, reduces the flags of function, navigation and arrow keys.
sys::Ref<sys::Event> mask_release_flags(sys::Ref<sys::Event> event, std::uint16_t keycode);

}  // namespace keysim
