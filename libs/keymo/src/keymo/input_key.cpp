/*
 * Converts keyboard keys and pointer buttons to and from names and JSON. Each named key or button
 * enumerator's value is its index in a fixed name table, so naming is an array read and parsing is
 * a linear search whose index is cast back. An InputKey holds a NamedKey, a Layout character or a
 * Raw 16-bit code. Named keys are written as bare strings and the other two as one-member objects.
 * Reading also accepts a one-member object whose name is a key or button and whose value is null.
 */
#include "keymo/input_key.h"

#include <array>

#include "base/utf8.h"

namespace keymo {
namespace {

// Entry i must be the name of the NamedKey whose value is i. Reordering or inserting an entry
// renames keys silently.
constexpr std::array<std::string_view, NAMED_KEY_COUNT> KEY_NAMES = {
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End", "Escape",
    "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
    "Home", "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift",
    "Space", "Super", "Tab", "UpArrow", "Windows",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9",
    "Cancel", "Clear", "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert",
    "Select", "Print", "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator",
    "VolumeUp", "VolumeDown", "Mute", "Scroll", "NumLock", "RWin", "Apps",
    "Multiply", "Add", "Subtract", "Decimal", "Divide", "Equals", "NumpadEnter",
    "RightShift", "RightControl", "RightAlt",
};
// Catches the enumeration and the table drifting apart at the last entry.
static_assert(KEY_NAMES.back() == "RightAlt" && static_cast<std::size_t>(NamedKey::RightAlt) == 79);

constexpr std::array<std::string_view, POINTER_BUTTON_COUNT> BUTTON_NAMES = {
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};

// Compares names exactly and in order, returning the first matching index.
template <std::size_t N>
std::optional<std::size_t> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

}  // namespace

// Does no range check, so the argument must be a valid enumerator.
std::string_view name(NamedKey key) { return KEY_NAMES[static_cast<std::size_t>(key)]; }
std::string_view name(PointerButton button) { return BUTTON_NAMES[static_cast<std::size_t>(button)]; }

std::optional<NamedKey> named_key_from_name(std::string_view n) {
    auto i = find_name(KEY_NAMES, n);
    if (!i) return std::nullopt;
    return static_cast<NamedKey>(*i);
}

std::optional<PointerButton> pointer_button_from_name(std::string_view n) {
    auto i = find_name(BUTTON_NAMES, n);
    if (!i) return std::nullopt;
    return static_cast<PointerButton>(*i);
}

// Named keys rank by enumerator value, for example Escape is 8. Every Layout key shares
// NAMED_KEY_COUNT, and every other key shares NAMED_KEY_COUNT + 1, whatever its character or code.
std::size_t position(const InputKey& key) {
    if (const auto* k = std::get_if<NamedKey>(&key)) return static_cast<std::size_t>(*k);
    return std::holds_alternative<Layout>(key) ? NAMED_KEY_COUNT : NAMED_KEY_COUNT + 1;
}

void write_json(json::Writer& w, const InputKey& key) {
    if (const auto* k = std::get_if<NamedKey>(&key)) {
        w.string(name(*k));
    } else if (const auto* l = std::get_if<Layout>(&key)) {
        // A value that is no Unicode scalar has no JSON form; U+FFFD stands in.
        w.begin_object().key("Layout").character(vex::utf8::is_scalar(l->ch) ? l->ch : U'\uFFFD').end_object();
    } else {
        w.begin_object().key("Raw").integer(std::get<Raw>(key).code).end_object();
    }
}

void write_json(json::Writer& w, PointerButton button) { w.string(name(button)); }

json::Result<InputKey> input_key_from_json(const json::Value& v) {
    if (v.is_string()) {
        if (auto k = named_key_from_name(v.string())) return InputKey(*k);
        return json::reject("unknown key");
    }
    // Any non-string form must be an object with exactly one member.
    if (!v.is_object() || v.size() != 1) return json::reject("key expected");
    const json::Member& m = v.members()[0];
    if (m.name == "Layout") {
        auto c = json::read_char(m.value);
        if (!c) return std::unexpected(c.error());
        return InputKey(Layout{*c});
    }
    if (m.name == "Raw") {
        // Errors from the integer reader are passed on unchanged.
        auto c = json::read_int<std::uint16_t>(m.value);
        if (!c) return std::unexpected(c.error());
        return InputKey(Raw{*c});
    }
    // Accepts {"Escape": null} as Escape. Any value other than null is rejected.
    auto k = named_key_from_name(m.name);
    if (!k || !m.value.is_null()) return json::reject("unknown key");
    return InputKey(*k);
}

json::Result<PointerButton> pointer_button_from_json(const json::Value& v) {
    std::string_view n;
    if (v.is_string()) {
        n = v.string();
    } else if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
        n = v.members()[0].name;
    } else {
        return json::reject("button expected");
    }
    if (auto b = pointer_button_from_name(n)) return *b;
    return json::reject("unknown button");
}

}  // namespace keymo
