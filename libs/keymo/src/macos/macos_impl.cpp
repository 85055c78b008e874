#include "macos/macos_impl.h"

#include <cmath>
#include <limits>
#include <span>

#include "base/log.h"

namespace keymo::macos {

namespace {

constexpr std::uint16_t F11_KEYCODE = 103;
constexpr char32_t US_FIRST = 39;
constexpr char32_t US_LAST = 122;
constexpr std::size_t LAYOUT_ID_BUFFER = 255;
// The options of every translation: the no-dead-keys bit is clear, so dead
// keys answer nothing and leave their state.
constexpr std::uint32_t TRANSLATE_OPTIONS = 0x80000000u;

constexpr std::uint16_t N = NO_KEYCODE;

// Indexed by NamedKey.
constexpr std::array<std::uint16_t, NAMED_KEY_COUNT> NAMED_KEYCODES = {
    58, 51, 57, 55, 59, 117, 125, 119, 53,               // Alt .. Escape
    122, 109, 103, 111, 120, 99, 118, 96, 97, 98, 100, 101,  // F1, F10-F12, F2-F9
    115, 123, 55, 58, 121, 116, 36, 124, 56,             // Home .. Shift
    49, 55, 48, 126, 55,                                 // Space .. Windows
    82, 83, 84, 85, 86, 87, 88, 89, 91, 92,              // Numpad0-9
    N, 71, N, N, N, N, N, N, N, N,                       // Cancel .. Convert
    N, N, N, 105, N, 114, N, N,                          // Select .. Separator
    72, 73, 74, N, 71, 54, N,                            // VolumeUp .. Apps
    67, 69, 78, 65, 75, 81, 76,                          // Multiply .. NumpadEnter
    60, 62, 61,                                          // RightShift .. RightAlt
};

bool is_always_us(char32_t ch) {
    return ch == U'-' || ch == U'.' || ch == U'/' || ch == U'=' || (ch >= U'0' && ch <= U'9');
}

std::uint16_t us_fallback(char32_t ch) {
    return ch >= US_FIRST && ch <= US_LAST ? US_ANSI_KEYCODES[ch - US_FIRST] : NO_KEYCODE;
}

// The first character of strict UTF-16, or none.
std::optional<char32_t> first_char(std::span<const char16_t> units) {
    std::optional<char32_t> first;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (!first) first = c;
    }
    return first;
}

// The first current source that has layout data, or null.
sys::Ref<sys::InputSource> source_with_layout() {
    for (auto copy : {sys::copy_current_keyboard_input_source,
                      sys::copy_current_keyboard_layout_input_source,
                      sys::copy_current_ascii_capable_keyboard_layout_input_source}) {
        auto source = copy();
        if (source && sys::input_source_layout_data(*source)) return source;
    }
    return nullptr;
}

// The layout's code for `ch`, or none when no layout can be read.
std::optional<std::uint16_t> layout_keycode(Keymo& keymo, char32_t ch) {
    auto source = source_with_layout();
    if (!source) return std::nullopt;
    const sys::KeyLayout* layout = sys::input_source_layout_data(*source)->bytes;
    if (!layout) return std::nullopt;
    std::array<char, LAYOUT_ID_BUFFER> buffer{};
    if (!sys::input_source_id_utf8(*source, buffer)) return std::nullopt;
    const std::string id(buffer.data());

    auto it = keymo.layout_cache.find(id);
    if (it == keymo.layout_cache.end())
        it = keymo.layout_cache.emplace(id, create_keyboard_map(id, *layout)).first;
    auto code = it->second.find(ch);
    return code == it->second.end() ? NO_KEYCODE : code->second;
}

}  // namespace

const std::array<std::uint16_t, 84> US_ANSI_KEYCODES = {
    39, N, N, N, N, 43, 27, 47, 44,          // ' ( ) * + , - . /
    29, 18, 19, 20, 21, 23, 22, 26, 28, 25,  // 0-9
    N, 41, N, 24, N, N, N,                   // : ; < = > ? @
    N, N, N, N, N, N, N, N, N, N, N, N, N,   // A-M
    N, N, N, N, N, N, N, N, N, N, N, N, N,   // N-Z
    33, 42, 30, N, N, 50,                    // [ \ ] ^ _ `
    0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,  // a-m
    45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6,  // n-z
};

Keymo Keymo::create() {
    Keymo k;
    if (auto seconds = sys::ns_event_double_click_interval(); seconds && *seconds > 0) {
        // Truncate, saturating at the type's limits.
        const double ms = std::trunc(*seconds * 1000.0);
        constexpr double max = std::numeric_limits<std::uint32_t>::max();
        k.double_click_interval_ms = ms >= max ? std::numeric_limits<std::uint32_t>::max()
                                               : static_cast<std::uint32_t>(ms);
        vlog::info(LOG_TARGET, "double click interval: {}ms", k.double_click_interval_ms);
    }
    k.event_source = sys::event_source_create(sys::EventSourceState::CombinedSession);
    return k;
}

vex::Mutex<Keymo>& KEYMO() {
    static auto* keymo = new vex::Mutex<Keymo>(Keymo::create());  // never destroyed
    return *keymo;
}

std::uint16_t key_to_keycode(Keymo& keymo, const InputKey& key) {
    if (const auto* named = std::get_if<NamedKey>(&key))
        return NAMED_KEYCODES[static_cast<std::size_t>(*named)];
    if (const auto* layout = std::get_if<Layout>(&key)) return char_to_keycode(keymo, layout->ch);
    return std::get<Raw>(key).code;
}

std::uint16_t char_to_keycode(Keymo& keymo, char32_t ch) {
    if (is_always_us(ch)) return us_fallback(ch);
    if (auto code = layout_keycode(keymo, ch); code && *code != NO_KEYCODE) return *code;
    return us_fallback(ch);
}

KeyboardMap create_keyboard_map(std::string_view layout_id, const sys::KeyLayout& layout) {
    vlog::info(LOG_TARGET, "Create keyboard map for {}", layout_id);
    KeyboardMap map;
    for (std::uint16_t code = 0; code < 128; ++code) {
        // A fresh state per key: a dead key's state must not compose with the
        // next key code, or that key would be stored under the composition.
        std::uint32_t dead_key_state = 0;
        std::array<char16_t, 4> units{};
        std::size_t length = 0;
        sys::uc_key_translate(&layout, code, sys::KEY_ACTION_DISPLAY, 0, sys::lm_get_kbd_type(),
                              TRANSLATE_OPTIONS, &dead_key_state, units, &length);
        if (length == 0) continue;
        if (auto ch = first_char(std::span(units.data(), length))) map[*ch] = code;
    }
    return map;
}

void post_event(sys::EventFlags flags, bool keep_flags, sys::Ref<sys::Event> event,
                std::uint16_t keycode) {
    if (!event || keycode == NO_KEYCODE) return;
    if (keycode == F11_KEYCODE) {
        if (!keep_flags && flags != 0) event->set_flags(flags);
    } else if (!keep_flags) {
        event->set_flags(flags);
    }
    event->set_integer_field(sys::EventField::SourceUserData, INJECTED_EVENT_MARKER);
    sys::event_post(sys::TapLocation::Hid, event.get());
}

}  // namespace keymo::macos
