/*
 * Keeps one mutex-guarded State that is never destroyed. It holds the three current input-source
 * setups, the keyboard type and its query count, the double-click interval and a log of
 * translations; getters read it and test setters overwrite it. Each copy_current_* call builds a
 * fresh InputSource from a snapshot of one setup, so later setter calls do not alter sources
 * already handed out. uc_key_translate logs every call that has its pointers before any check of
 * the action, then translates with dead-key composition for modifier state 0 only, writing into
 * the caller's buffer.
 */
#include "sys/input_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace sys {

namespace {

// When the log reaches this size the oldest half is dropped, so after the first trim it keeps at
// least the latest 2048 entries.
constexpr std::size_t MAX_TRANSLATIONS_KEPT = 4096;

struct State {
    std::mutex mutex;
    // Each setup starts as the default; an empty optional makes its copy function return null.
    std::optional<InputSourceSetup> keyboard = InputSourceSetup{};
    std::optional<InputSourceSetup> keyboard_layout = InputSourceSetup{};
    std::optional<InputSourceSetup> ascii_capable = InputSourceSetup{};
    // Default keyboard type, restored by reset_input_sources_for_tests.
    std::uint8_t kbd_type = 40;
    std::uint64_t kbd_type_queries = 0;
    std::vector<Translation> translations;
    // None stands for the class being absent.
    std::optional<double> double_click = 0.5;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Takes a pointer to one setup member so the three copy functions share one locked path. The setup
// is copied into the source, but its layout pointer still shares the same layout.
Ref<InputSource> copy(std::optional<InputSourceSetup> State::*which) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto& setup = s.*which;
    if (!setup) return nullptr;
    return Ref<InputSource>::adopt(new InputSource(*setup));
}

void set(std::optional<InputSourceSetup> State::*which, std::optional<InputSourceSetup> setup) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.*which = std::move(setup);
}

}  // namespace

// Built once on the first call; every call returns the same shared layout.
std::shared_ptr<const KeyLayout> KeyLayout::us_ansi() {
    static const std::shared_ptr<const KeyLayout> layout = [] {
        auto l = std::make_shared<KeyLayout>();
        // Key code → character, main block then keypad.
        const std::pair<std::uint16_t, char16_t> keys[] = {
            {0, u'a'},  {1, u's'},  {2, u'd'},  {3, u'f'},  {4, u'h'},  {5, u'g'},  {6, u'z'},
            {7, u'x'},  {8, u'c'},  {9, u'v'},  {11, u'b'}, {12, u'q'}, {13, u'w'}, {14, u'e'},
            {15, u'r'}, {16, u'y'}, {17, u't'}, {18, u'1'}, {19, u'2'}, {20, u'3'}, {21, u'4'},
            {22, u'6'}, {23, u'5'}, {24, u'='}, {25, u'9'}, {26, u'7'}, {27, u'-'}, {28, u'8'},
            {29, u'0'}, {30, u']'}, {31, u'o'}, {32, u'u'}, {33, u'['}, {34, u'i'}, {35, u'p'},
            {36, u'\r'}, {37, u'l'}, {38, u'j'}, {39, u'\''}, {40, u'k'}, {41, u';'},
            {42, u'\\'}, {43, u','}, {44, u'/'}, {45, u'n'}, {46, u'm'}, {47, u'.'},
            {48, u'\t'}, {49, u' '}, {50, u'`'}, {51, u'\b'}, {53, u'\x1b'},
            {65, u'.'}, {67, u'*'}, {69, u'+'}, {75, u'/'}, {76, u'\x03'}, {78, u'-'},
            {81, u'='}, {82, u'0'}, {83, u'1'}, {84, u'2'}, {85, u'3'}, {86, u'4'}, {87, u'5'},
            {88, u'6'}, {89, u'7'}, {91, u'8'}, {92, u'9'},
        };
        // Each entry becomes a one-unit string. Key codes missing from the table, such as 10 or
        // 52, have no text.
        for (auto [code, ch] : keys) l->keys[code] = std::u16string(1, ch);
        return l;
    }();
    return layout;
}

Ref<InputSource> copy_current_keyboard_input_source() { return copy(&State::keyboard); }
Ref<InputSource> copy_current_keyboard_layout_input_source() {
    return copy(&State::keyboard_layout);
}
Ref<InputSource> copy_current_ascii_capable_keyboard_layout_input_source() {
    return copy(&State::ascii_capable);
}

// NoBytes gives a LayoutData with a null pointer. Present points into the source's own layout,
// which lives as long as the source's setup.
std::optional<LayoutData> input_source_layout_data(const InputSource& source) {
    const auto& setup = source.setup();
    switch (setup.layout_data) {
        case InputSourceSetup::Data::None: return std::nullopt;
        case InputSourceSetup::Data::NoBytes: return LayoutData{nullptr};
        case InputSourceSetup::Data::Present: return LayoutData{setup.layout.get()};
    }
    // Reached only for a value outside the three enumerators.
    return std::nullopt;
}

bool input_source_id_utf8(const InputSource& source, std::span<char> buffer) {
    const auto& setup = source.setup();
    if (!setup.id || !setup.id_converts) return false;
    // For example, the default 22-character id needs a buffer of at least 23.
    if (setup.id->size() + 1 > buffer.size()) return false;  // room for the NUL
    std::memcpy(buffer.data(), setup.id->data(), setup.id->size());
    buffer[setup.id->size()] = '\0';
    return true;
}

std::int32_t uc_key_translate(const KeyLayout* layout, std::uint16_t key_code,
                              std::uint16_t key_action, std::uint32_t modifier_state,
                              std::uint32_t keyboard_type, std::uint32_t options,
                              std::uint32_t* dead_key_state, std::span<char16_t> out,
                              std::size_t* length) {
    // Fails before anything is logged.
    if (!layout || !dead_key_state || !length) return KEY_TRANSLATE_PARAM_ERROR;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // A bounded record: the most recent translations are what tests read.
        if (s.translations.size() >= MAX_TRANSLATIONS_KEPT)
            s.translations.erase(s.translations.begin(),
                                 s.translations.begin() + MAX_TRANSLATIONS_KEPT / 2);
        // Logs the dead-key state as it was on entry, before translation changes it.
        s.translations.push_back({key_code, keyboard_type, *dead_key_state});
    }
    *length = 0;
    // Only the display action is modelled: any other answers nothing, so a
    // caller that asks for another one shows in its tests.
    if (key_action != KEY_ACTION_DISPLAY) return KEY_TRANSLATE_PARAM_ERROR;

    std::u16string text;
    // Any non-zero modifier state leaves text empty, so the call returns 0 with length 0.
    if (modifier_state == 0) {
        const std::uint32_t pending = *dead_key_state;
        auto dead = layout->dead_keys.find(key_code);
        // With no pending state, a dead key only stores its state and produces nothing. With the
        // no-dead-keys option it falls through to its standalone text instead.
        if (pending == 0 && dead != layout->dead_keys.end() &&
            !(options & KEY_TRANSLATE_NO_DEAD_KEYS)) {
            *dead_key_state = dead->second.state;
            return 0;
        }
        // Example: a dead key left state 5 and key 0 follows. The text is compose[{5,0}] if that
        // exists; otherwise it is the standalone text of the dead key with state 5 followed by key
        // 0's text. If several dead keys share the state, the highest key code wins. The state is
        // cleared either way.
        if (pending != 0) {
            *dead_key_state = 0;
            if (auto c = layout->compose.find({pending, key_code}); c != layout->compose.end()) {
                text = c->second;
            } else {
                for (const auto& [code, d] : layout->dead_keys)
                    if (d.state == pending) text = d.standalone;
                if (auto k = layout->keys.find(key_code); k != layout->keys.end()) text += k->second;
            }
        } else if (dead != layout->dead_keys.end()) {
            text = dead->second.standalone;
        } else if (auto k = layout->keys.find(key_code); k != layout->keys.end()) {
            text = k->second;
        }
    }
    // Truncates to the buffer: 2 units of text with a 1-unit buffer writes 1 unit, sets length to
    // 1 and returns the too-small status. Any dead-key state change has already happened.
    const std::size_t n = std::min(text.size(), out.size());
    std::copy_n(text.begin(), n, out.begin());
    *length = n;
    return n < text.size() ? KEY_TRANSLATE_OUTPUT_TOO_SMALL : 0;
}

// Every call counts as a query, as kbd_type_queries shows.
std::uint8_t lm_get_kbd_type() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    ++s.kbd_type_queries;
    return s.kbd_type;
}

std::optional<double> ns_event_double_click_interval() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.double_click;
}

void set_current_keyboard_input_source(std::optional<InputSourceSetup> setup) {
    set(&State::keyboard, std::move(setup));
}
void set_current_keyboard_layout_input_source(std::optional<InputSourceSetup> setup) {
    set(&State::keyboard_layout, std::move(setup));
}
void set_current_ascii_capable_input_source(std::optional<InputSourceSetup> setup) {
    set(&State::ascii_capable, std::move(setup));
}

void set_kbd_type(std::uint8_t type) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.kbd_type = type;
}

std::uint64_t kbd_type_queries() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.kbd_type_queries;
}

std::vector<Translation> translations() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.translations;
}

void set_double_click_interval(std::optional<double> seconds) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.double_click = seconds;
}

// Also clears the log and the query count. Sources copied earlier keep their old setup.
void reset_input_sources_for_tests() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.keyboard = s.keyboard_layout = s.ascii_capable = InputSourceSetup{};
    s.kbd_type = 40;
    s.kbd_type_queries = 0;
    s.translations.clear();
    s.double_click = 0.5;
}

}  // namespace sys
