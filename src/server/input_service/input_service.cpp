/*
 * Tracks keys that simulated input holds down and releases them. set_key_down_state stamps each
 * PressedKey in KEYS_DOWN with the clock's uptime. fix_key_down_timeout copies that map, and
 * release_pass forgets each key held at least KEY_DOWN_TIMEOUT_MS (every key at exit), then queues
 * release_stuck_key on the main dispatch queue. A raw key is released through simulate_raw_event,
 * which posts only while EVENT_POST_LOCATION and EVENT_SOURCE are set. A coded key becomes a keymo
 * key through CONTROL_KEY_MAP or as a character, and is posted with the shared keymo state.
 */
#include "server/input_service/input_service.h"

#include <array>
#include <chrono>

#include "base/log.h"
#include "base/utf8.h"
#include "macos/macos_impl.h"

namespace input_service {

namespace {

using keymo::NamedKey;

// Codes up to 9998 are looked up among the control keys. Codes from 9999 up are characters offset
// by 9999, so 10096 gives 97, the character 'a'.
constexpr std::uint64_t LAST_CONTROL_CODE = 9998;
constexpr std::uint64_t FIRST_CHAR_CODE = 9999;

// Control-key codes 1 to 75 in order.
constexpr std::array<NamedKey, 75> CONTROL_KEYS = {
    NamedKey::Alt, NamedKey::Backspace, NamedKey::CapsLock, NamedKey::Control, NamedKey::Delete,
    NamedKey::DownArrow, NamedKey::End, NamedKey::Escape, NamedKey::F1, NamedKey::F10,
    NamedKey::F11, NamedKey::F12, NamedKey::F2, NamedKey::F3, NamedKey::F4,
    NamedKey::F5, NamedKey::F6, NamedKey::F7, NamedKey::F8, NamedKey::F9,
    NamedKey::Home, NamedKey::LeftArrow, NamedKey::Meta, NamedKey::Option, NamedKey::PageDown,
    NamedKey::PageUp, NamedKey::Return, NamedKey::RightArrow, NamedKey::Shift, NamedKey::Space,
    NamedKey::Tab, NamedKey::UpArrow, NamedKey::Numpad0, NamedKey::Numpad1, NamedKey::Numpad2,
    NamedKey::Numpad3, NamedKey::Numpad4, NamedKey::Numpad5, NamedKey::Numpad6, NamedKey::Numpad7,
    NamedKey::Numpad8, NamedKey::Numpad9, NamedKey::Cancel, NamedKey::Clear, NamedKey::Alt,
    NamedKey::Pause, NamedKey::Kana, NamedKey::Hangul, NamedKey::Junja, NamedKey::Final,
    NamedKey::Hanja, NamedKey::Kanji, NamedKey::Convert, NamedKey::Select, NamedKey::Print,
    NamedKey::Execute, NamedKey::Snapshot, NamedKey::Insert, NamedKey::Help, NamedKey::Sleep,
    NamedKey::Separator, NamedKey::Scroll, NamedKey::NumLock, NamedKey::RWin, NamedKey::Apps,
    NamedKey::Multiply, NamedKey::Add, NamedKey::Subtract, NamedKey::Decimal, NamedKey::Divide,
    NamedKey::Equals, NamedKey::NumpadEnter, NamedKey::RightShift, NamedKey::RightControl,
    NamedKey::RightAlt,
};

// Set by the first at-exit call and cleared only by reset_at_exit_for_tests.
std::atomic<bool> AT_EXIT{false};

// Whole milliseconds the key has been down; zero for an instant in the future.
std::int64_t held_ms(sys::Nanos since, sys::Nanos now) {
    // Equal instants also give 0, so a key stamped in this same instant is never counted as held.
    if (since >= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Forgets the key; true when this call removed it, so each recording is
// released once even when passes overlap. Except at exit, only while the key
// still holds the copied instant: a key pressed again meanwhile stays.
bool forget(const PressedKey& key, sys::Nanos copied, bool at_exit) {
    auto keys = KEYS_DOWN().lock();
    auto it = keys->find(key);
    // A missing key was already removed by another pass or by a key-up; it must not be released
    // twice.
    if (it == keys->end() || (!at_exit && it->second != copied)) return false;
    keys->erase(it);
    return true;
}

// A character as a quoted character literal: '\'' , '\n', '\u{7f}'.
std::string quoted(char32_t c) {
    std::string out = "'";
    switch (c) {
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else vex::utf8::append(out, c);
    }
    return out + "'";
}

}  // namespace

std::size_t PressedKeyHash::operator()(const PressedKey& k) const {
    std::uint64_t v;
    // A raw key packs its kind above bit 16 and its code below.
    if (const auto* raw = std::get_if<keysim::RawKeyCode>(&k.payload))
        v = (std::uint64_t{raw->kind} << 16) | raw->code;
    else
        v = std::get<std::uint64_t>(k.payload) * 0x9E3779B97F4A7C15ull;
    // The PressedKey kind and the variant index are mixed in, matching operator==, which compares
    // both kind and payload alternative.
    return std::hash<std::uint64_t>{}(v ^ (std::uint64_t{k.kind} << 48) ^ k.payload.index());
}

vex::Mutex<KeysDown>& KEYS_DOWN() {
    // Allocated and never deleted, so the map outlives static destruction and the at-exit pass can
    // still lock it.
    static auto* keys = new vex::Mutex<KeysDown>;
    return *keys;
}

const std::unordered_map<std::uint32_t, keymo::InputKey>& CONTROL_KEY_MAP() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::uint32_t, keymo::InputKey>;
        // Row i holds code i + 1: code 1 is Alt and code 75 is RightAlt. Codes 76 to 9998 have no
        // entry, and release_stuck_key drops them.
        for (std::uint32_t i = 0; i < CONTROL_KEYS.size(); ++i) m->emplace(i + 1, CONTROL_KEYS[i]);
        return m;
    }();
    return *map;
}

std::mutex& SIMULATE_LOCK() {
    static auto* m = new std::mutex;
    return *m;
}

std::atomic<std::uint32_t>& EVENT_POST_LOCATION() {
    static std::atomic<std::uint32_t> location{NO_POST_LOCATION};
    return location;
}

vex::Mutex<sys::Ref<sys::EventSource>>& EVENT_SOURCE() {
    static auto* source = new vex::Mutex<sys::Ref<sys::EventSource>>;  // never released at exit
    return *source;
}

void fix_key_down_timeout_at_exit() {
    // One exchange: two concurrent callers cannot both pass.
    if (AT_EXIT.exchange(true, std::memory_order_acq_rel)) return;
    fix_key_down_timeout(true);
    vlog::info(LOG_TARGET, "fix_key_down_timeout_at_exit");
}

void reset_at_exit_for_tests() { AT_EXIT.store(false, std::memory_order_release); }

void fix_key_down_timeout(bool at_exit) {
    // The copy is taken under the lock, and the lock is released at the end of the statement. The
    // pass therefore runs unlocked, and forget relocks for each key.
    KeysDown copy = *KEYS_DOWN().lock();
    detail::release_pass(copy, at_exit);
}

void detail::release_pass(const KeysDown& copy, bool at_exit) {
    const sys::Nanos now = sys::clock().uptime();
    for (const auto& [key, since] : copy) {
        // With the 360000 ms limit, a key held 359999 ms is kept until a later pass; at exit the
        // age is not checked.
        if (!at_exit && held_ms(since, now) < KEY_DOWN_TIMEOUT_MS) continue;
        if (!forget(key, since, at_exit)) continue;
        // The key is captured by value, because the job runs later on the main queue after the key
        // has left the map.
        keysim::MAIN_DISPATCH_QUEUE().async([key] { release_stuck_key(key); });
    }
}

void set_key_down_state(const PressedKey& key, bool down) {
    auto keys = KEYS_DOWN().lock();
    // Pressing an already recorded key restamps it, which restarts its timeout.
    if (down) (*keys)[key] = sys::clock().uptime();
    else keys->erase(key);
}

void release_stuck_key(PressedKey key) {
    if (const auto* raw = std::get_if<keysim::RawKeyCode>(&key.payload)) {
        // A raw key is only posted as a raw key-up; it is not logged.
        simulate_raw_event(keysim::KeyUp{*raw});
        return;
    }
    const std::uint64_t code = std::get<std::uint64_t>(key.payload);
    keymo::InputKey input;
    if (code <= LAST_CONTROL_CODE) {
        const auto& map = CONTROL_KEY_MAP();
        auto it = map.find(static_cast<std::uint32_t>(code));
        // An unmapped control code posts nothing and logs nothing.
        if (it == map.end()) return;
        input = it->second;
    } else {
        // A value that is not a Unicode scalar, such as a surrogate, becomes the NUL character;
        // the cast keeps only the low 32 bits of very large codes.
        const auto value = static_cast<std::uint32_t>(code - FIRST_CHAR_CODE);
        input = keymo::Layout{vex::utf8::is_scalar(value) ? char32_t(value) : U'\0'};
    }
    {
        // The keymo state stays locked while the keycode is derived and the event is posted. The
        // scope closes before logging.
        auto keymo = keymo::macos::KEYMO().lock();
        const std::uint16_t keycode = keymo::macos::key_to_keycode(*keymo, input);
        if (keymo->event_source) {
            // The false argument builds a key-up event; without a source, nothing is posted, but
            // the line is still logged.
            if (auto event = sys::event_create_keyboard(keymo->event_source.get(), keycode, false))
                keymo::macos::post_event(keymo->flags, keymo->keep_flags, std::move(event), keycode);
        }
    }
    vlog::debug(LOG_TARGET, "Fixed {} timeout", debug_text(input));
}

void simulate_raw_event(const keysim::SimEvent& event) {
    std::lock_guard lock(SIMULATE_LOCK());
    // The location is read under SIMULATE_LOCK, so posts are serialised with the location they
    // use.
    const std::uint32_t location = EVENT_POST_LOCATION().load(std::memory_order_acquire);
    if (location == NO_POST_LOCATION) return;
    // The build consumes a reference of its own; the shared one stays.
    sys::Ref<sys::EventSource> source = *EVENT_SOURCE().lock();
    if (!source) return;  // nothing to build from, nothing to release
    // The event is built from the copied source and posted at the stored tap location; a failed
    // build posts nothing.
    if (auto built = keysim::build_cg_event(event, std::move(source)))
        sys::event_post(static_cast<sys::TapLocation>(location), built->get());
}

std::string debug_text(const keymo::InputKey& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) return std::string(keymo::name(*named));
    if (const auto* layout = std::get_if<keymo::Layout>(&key)) return "Layout(" + quoted(layout->ch) + ")";
    // Anything neither named nor layout must be Raw; std::get throws if the variant holds
    // something else.
    return fmt::format("Raw({})", std::get<keymo::Raw>(key).code);
}

}  // namespace input_service
