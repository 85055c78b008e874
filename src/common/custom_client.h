// The custom-client file of a customised build: base64 of a JSON object that
// renames the product, seeds default settings, forces override settings and
// carries further named texts. Loaded once, first thing at start.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace json {
class Value;
}

namespace common {

inline constexpr std::string_view kCustomClientLogTarget = "libnimbrel::common";

// Dash form of a listed setting name -> the name as listed.
using KeyMap = std::map<std::string, std::string, std::less<>>;

struct SettingKeyMaps {
    KeyMap display;
    KeyMap local;
    KeyMap server;
    KeyMap builtin;
};

// The four lists of setting names, as listed.
std::span<const std::string_view> display_setting_keys();
std::span<const std::string_view> local_setting_keys();
std::span<const std::string_view> server_setting_keys();
std::span<const std::string_view> builtin_setting_keys();
// Look-up maps built from the four lists.
SettingKeyMaps setting_key_maps();

// Reads "../Resources/custom_.txt" beside the running executable and applies
// it; never fails towards the caller.
void load_custom_client_config();
// Applies the trimmed file content.
void apply_custom_client_config(std::string_view text);
// Sorts the string members of `settings` into the default maps (override
// false) or the override maps (override true), and FIXED_OPTIONS.
void apply_custom_settings(const json::Value& settings, const SettingKeyMaps& keys, bool override);

// Base64 of RFC 4648 section 4, strict: padding required and canonical, no
// characters outside the alphabet, zero bits after the data.
bool decode_base64_strict(std::string_view text, std::string& out);
// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace common
