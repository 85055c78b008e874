// The key and pointer-button types carried by IPC input messages, with their
// externally tagged JSON form ("Alt", {"Layout":"a"}, {"Raw":36}).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"

namespace keymo {

// The 80 keys without payload; the position is the key's identity.
enum class NamedKey : std::uint8_t {
    Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape,
    F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
    Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift,
    Space, Super, Tab, UpArrow, Windows,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    Cancel, Clear, Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert,
    Select, Print, Execute, Snapshot, Insert, Help, Sleep, Separator,
    VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps,
    Multiply, Add, Subtract, Decimal, Divide, Equals, NumpadEnter,
    RightShift, RightControl, RightAlt,
};
inline constexpr std::size_t NAMED_KEY_COUNT = 80;

// A key given by the character it produces on the current layout.
struct Layout {
    char32_t ch = 0;
    bool operator==(const Layout&) const = default;
};

// A key given by its platform key code.
struct Raw {
    std::uint16_t code = 0;
    bool operator==(const Raw&) const = default;
};

// Positions 0-79 are the named keys, 80 is `Layout`, 81 is `Raw`.
using InputKey = std::variant<NamedKey, Layout, Raw>;

enum class PointerButton : std::uint8_t {
    Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
};
inline constexpr std::size_t POINTER_BUTTON_COUNT = 9;

std::string_view name(NamedKey key);
std::string_view name(PointerButton button);
std::optional<NamedKey> named_key_from_name(std::string_view name);
std::optional<PointerButton> pointer_button_from_name(std::string_view name);

// Position of a key in the 82-entry list.
std::size_t position(const InputKey& key);

// JSON writers; cannot fail.
void write_json(json::Writer& w, const InputKey& key);
void write_json(json::Writer& w, PointerButton button);

// JSON readers: a name as a string, or an object of exactly one member named
// after the variant ({"Alt":null}, {"Layout":"a"}, {"Raw":36}).
json::Result<InputKey> input_key_from_json(const json::Value& value);
json::Result<PointerButton> pointer_button_from_json(const json::Value& value);

}  // namespace keymo
