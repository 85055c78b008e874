#include "keysim/keysim.h"

#include <array>
#include <limits>

namespace keysim {

namespace {

constexpr std::uint16_t N = 0xFFFF;  // no key code

static_assert(static_cast<std::size_t>(PhysicalKey::Separator) + 1 == PHYSICAL_KEY_COUNT);

// Indexed by PhysicalKey.
constexpr std::array<std::uint16_t, PHYSICAL_KEY_COUNT> MAC_CODES = {
    58, 61, 51, 57, 59, 62, 117, 125, 119, 53,                // Alt .. Escape
    122, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90,  // F1, F10-F20
    N, N, N, N,                                               // F21-F24
    120, 99, 118, 96, 97, 98, 100, 101,                       // F2-F9
    115, 123, 55, 54, 121, 116, 36, 124, 56, 60, 49, 48, 126,  // Home .. UpArrow
    N, N, N,                                                  // Insert .. ScrollLock
    71, 50,                                                   // NumLock (keypad Clear), `
    18, 19, 20, 21, 23, 22, 26, 28, 25, 29,                   // 1-9, 0
    27, 24,                                                   // - =
    12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 33, 30,           // Q .. ]
    0, 1, 2, 3, 5, 4, 38, 40, 37, 41, 39, 42,                 // A .. backslash
    10, 94, 93, N,                                            // ISO section, JIS _ and yen
    6, 7, 8, 9, 11, 45, 46, 43, 47, 44,                       // Z .. /
    114,                                                      // Help
    76, 78, 69, 67, 75, 65, 81, 95,                           // keypad Enter .. JIS comma
    82, 83, 84, 85, 86, 87, 88, 89, 91, 92,                   // keypad 0-9
    72, 73, 74, 104, 102,                                     // volume, JIS Kana and Eisu
    N, N, N,                                                  // Lang3-5
    63, 110,                                                  // Function, contextual menu
    N, N, N, N, N, N, N, N, N, N, N, N, N, N,                 // Cancel .. Separator
};

constexpr sys::EventFlags FUNCTION_KEY_MASK = 0x7F0100;
constexpr sys::EventFlags HELP_KEY_MASK = 0x3F0100;
constexpr sys::EventFlags ARROW_KEY_MASK = 0x5F0100;

std::optional<sys::EventFlags> release_mask(std::uint16_t code) {
    switch (code) {
        case 64: case 71: case 79: case 80: case 103: case 109: case 111: case 113:
        case 144: case 145:
            return FUNCTION_KEY_MASK;
        case 114:
            return HELP_KEY_MASK;
        default:
            break;
    }
    if ((code >= 96 && code <= 101) || (code >= 105 && code <= 107) ||
        (code >= 115 && code <= 122) || (code >= 129 && code <= 131))
        return FUNCTION_KEY_MASK;
    if (code >= 123 && code <= 126) return ARROW_KEY_MASK;
    return std::nullopt;
}

std::optional<std::uint16_t> key_code_of(const SimKey& key) {
    if (const auto* raw = std::get_if<RawKeyCode>(&key)) {
        if (raw->kind != RAW_KIND_MAC) return std::nullopt;
        return raw->code;
    }
    return key_to_mac_code(key);
}

using Built = std::expected<sys::Ref<sys::Event>, SimulateError>;

Built built(sys::Ref<sys::Event> event) {
    if (!event) return std::unexpected(SimulateError{});
    return event;
}

Built build_key(const SimKey& key, bool down, sys::Ref<sys::EventSource> source) {
    auto code = key_code_of(key);
    if (!code) return std::unexpected(SimulateError{});
    auto event = sys::event_create_keyboard(source.get(), *code, down);
    source.reset();
    if (!event) return std::unexpected(SimulateError{});
    if (!down) event = mask_release_flags(std::move(event), *code);
    return event;
}

// The pointer's location, read through an empty event of a HID-state source.
std::optional<sys::Point> pointer_location() {
    auto hid = sys::event_source_create(sys::EventSourceState::HidSystem);
    if (!hid) return std::nullopt;
    auto probe = sys::event_create(hid.get());
    if (!probe) return std::nullopt;
    return probe->location();
}

Built build_button(SimButton button, bool down, sys::Ref<sys::EventSource> source) {
    auto at = pointer_location();
    if (!at) return std::unexpected(SimulateError{});
    sys::EventType type;
    switch (button) {
        case SimButton::Left:
            type = down ? sys::EventType::LeftMouseDown : sys::EventType::LeftMouseUp;
            break;
        case SimButton::Right:
            type = down ? sys::EventType::RightMouseDown : sys::EventType::RightMouseUp;
            break;
        default:
            return std::unexpected(SimulateError{});
    }
    return built(sys::event_create_mouse(source.get(), type, *at, 0));
}

bool fits_i32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

sys::MainQueue& MAIN_DISPATCH_QUEUE() { return sys::MainQueue::instance(); }

std::optional<std::uint16_t> key_to_mac_code(const SimKey& key) {
    if (const auto* physical = std::get_if<PhysicalKey>(&key)) {
        const std::uint16_t code = MAC_CODES[static_cast<std::size_t>(*physical)];
        if (code == N) return std::nullopt;
        return code;
    }
    if (const auto* code = std::get_if<KeyCode>(&key))
        return static_cast<std::uint16_t>(code->code & 0xFFFF);
    return std::nullopt;
}

Built build_cg_event(const SimEvent& event, sys::Ref<sys::EventSource> source) {
    // `source` is a value: whichever path returns, its reference is released.
    struct Visitor {
        sys::Ref<sys::EventSource>& source;
        Built operator()(const KeyDown& e) { return build_key(e.key, true, std::move(source)); }
        Built operator()(const KeyUp& e) { return build_key(e.key, false, std::move(source)); }
        Built operator()(const ButtonDown& e) { return build_button(e.button, true, std::move(source)); }
        Built operator()(const ButtonUp& e) { return build_button(e.button, false, std::move(source)); }
        Built operator()(const MouseMove& e) {
            return built(sys::event_create_mouse(source.get(), sys::EventType::MouseMoved,
                                                 {e.x, e.y}, 0));
        }
        Built operator()(const Scroll& e) {
            if (!fits_i32(e.delta_x) || !fits_i32(e.delta_y)) return std::unexpected(SimulateError{});
            return built(sys::event_create_scroll_wheel(
                source.get(), sys::ScrollUnit::Pixel, 2, static_cast<std::int32_t>(e.delta_y),
                static_cast<std::int32_t>(e.delta_x), 0));
        }
    };
    return std::visit(Visitor{source}, event);
}

sys::Ref<sys::Event> mask_release_flags(sys::Ref<sys::Event> event, std::uint16_t keycode) {
    if (auto mask = release_mask(keycode); mask && event) event->set_flags(event->flags() & *mask);
    return event;
}

}  // namespace keysim
