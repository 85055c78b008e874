// The third configuration record (file PRODUCT_NAME + "_local.toml") and the
// local options: OVERRIDE_LOCAL_OPTIONS, then the record's `options`, then
// DEFAULT_LOCAL_OPTIONS. The service changes only the local options; the
// other fields are loaded and written back as they are.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "config/config_file.h"

namespace config {

inline constexpr std::string_view kLocalSuffix = "_local";

struct LocalSettings {
    std::string remote_id;
    std::string kb_layout_type;
    std::array<std::int32_t, 4> size{};
    std::vector<std::string> fav;
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> ui_flutter;

    bool operator==(const LocalSettings&) const = default;
};

// Reading is lenient per field: a missing or unusable field (a `size` that is
// not four 32-bit integers, a table with a non-string value) takes its
// default; unknown keys are ignored.
template <>
struct TomlRecord<LocalSettings> {
    static vex::Result<LocalSettings> from_toml(const toml::table& doc);
    static vex::Result<TomlTable> to_toml(const LocalSettings& record);
};

// Loaded from the file on first use.
vex::RwLock<LocalSettings>& LOCAL_SETTINGS();

std::string local_option_value(const std::string& key);
// An overridden or default-equal value removes the key; "lang" = "default"
// stores "lang" as "" and always writes; an empty value removes the key.
// Writes the file only when the map changed (but for "lang" = "default").
void store_local_option(std::string key, std::string value);

// Test only: reloads LOCAL_SETTINGS from the current HOME.
void reset_local_settings_for_tests();

}  // namespace config
