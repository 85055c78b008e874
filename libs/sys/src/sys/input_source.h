// Text input sources and Unicode key layouts: the current keyboard,
// keyboard-layout and ASCII-capable layout sources with their layout data and
// identifiers, key translation over a layout (dead keys included), the
// keyboard type, and NSEvent's double-click interval. The layouts and sources
// are test controls; by default every source is a US layout.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sys/object.h"

namespace sys {

// A Unicode key layout as key translation reads it, for the modifier state 0
// (other modifier states produce nothing).
struct KeyLayout {
    struct DeadKey {
        std::uint32_t state;      // non-zero dead-key state it leaves
        std::u16string standalone;  // produced before a key it does not compose with
    };
    std::map<std::uint16_t, std::u16string> keys;  // key code → text
    std::map<std::uint16_t, DeadKey> dead_keys;
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::u16string> compose;  // (state, key code)

    // The US ANSI layout (letters, digits and punctuation without modifiers).
    static std::shared_ptr<const KeyLayout> us_ansi();
};

// How an input source presents itself.
struct InputSourceSetup {
    enum class Data { None, NoBytes, Present };
    Data layout_data = Data::Present;
    std::shared_ptr<const KeyLayout> layout = KeyLayout::us_ansi();
    std::optional<std::string> id = "com.apple.keylayout.US";  // none: no identifier
    bool id_converts = true;  // false: every conversion to UTF-8 fails
};

class InputSource final : public Object {
public:
    explicit InputSource(InputSourceSetup setup) : Object("input source"), setup_(std::move(setup)) {}
    const InputSourceSetup& setup() const { return setup_; }

private:
    InputSourceSetup setup_;
};

// The layout data property: null when the source has none.
struct LayoutData {
    const KeyLayout* bytes;  // null when the data has no byte pointer
};

// Copies of the current sources; null when there is none.
Ref<InputSource> copy_current_keyboard_input_source();
Ref<InputSource> copy_current_keyboard_layout_input_source();
Ref<InputSource> copy_current_ascii_capable_keyboard_layout_input_source();

// The source's Unicode key-layout data, or none.
std::optional<LayoutData> input_source_layout_data(const InputSource& source);
// Writes the identifier as NUL-terminated UTF-8 into `buffer`; false when the
// source has none, the conversion fails or it does not fit.
bool input_source_id_utf8(const InputSource& source, std::span<char> buffer);

inline constexpr std::uint16_t KEY_ACTION_DISPLAY = 3;
inline constexpr std::uint32_t KEY_TRANSLATE_NO_DEAD_KEYS = 1;
inline constexpr std::int32_t KEY_TRANSLATE_OUTPUT_TOO_SMALL = -25340;
inline constexpr std::int32_t KEY_TRANSLATE_PARAM_ERROR = -50;

// Translates one key code with the dead-key state in `dead_key_state`: a dead
// key stores its state and produces nothing (unless the no-dead-keys option
// is set); the next key produces the composition, or the dead key's
// standalone text then its own. Only the display action is modelled: any
// other is a parameter error with no units. At most `out.size()` units are
// written and `*length` set; returns 0, or an error status.
std::int32_t uc_key_translate(const KeyLayout* layout, std::uint16_t key_code,
                              std::uint16_t key_action, std::uint32_t modifier_state,
                              std::uint32_t keyboard_type, std::uint32_t options,
                              std::uint32_t* dead_key_state, std::span<char16_t> out,
                              std::size_t* length);

// The current keyboard type.
std::uint8_t lm_get_kbd_type();

// NSEvent's double-click interval in seconds; none when the class is absent.
std::optional<double> ns_event_double_click_interval();

// Test controls. A source set to none makes its copy return null.
void set_current_keyboard_input_source(std::optional<InputSourceSetup> setup);
void set_current_keyboard_layout_input_source(std::optional<InputSourceSetup> setup);
void set_current_ascii_capable_input_source(std::optional<InputSourceSetup> setup);
void set_kbd_type(std::uint8_t type);
// How often the keyboard type was asked.
std::uint64_t kbd_type_queries();
// The latest translations (at least 2048): key code, keyboard type and the
// dead-key state on entry.
struct Translation {
    std::uint16_t key_code;
    std::uint32_t keyboard_type;
    std::uint32_t dead_key_state;
};
std::vector<Translation> translations();
// None: the class is absent.
void set_double_click_interval(std::optional<double> seconds);
// Back to the defaults: US sources everywhere, keyboard type 40, 0.5 s.
void reset_input_sources_for_tests();

}  // namespace sys
