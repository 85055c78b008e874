/*
 * Reads, serves and writes back the local settings record. LOCAL_SETTINGS loads the record once
 * from the file. local_option_value looks an option up through the override, stored and default
 * layers under the read lock. store_local_option changes only the options map, under the write
 * lock, and then writes the whole record through write_config_file. The other fields pass through
 * unchanged.
 */
#include "config/local_settings.h"

#include <limits>
#include <optional>
#include <utility>

#include "config/option_maps.h"
#include "config/options.h"

namespace config {
namespace {

// Gives none unless size is an array of exactly four integers, each within int32 range. For
// example, [0, 0, 800, 600] is read, while a three-element array or the value 3000000000 makes the
// whole field default to zeros.
std::optional<std::array<std::int32_t, 4>> read_size(const toml::table& doc) {
    const auto* array = doc.get_as<toml::array>("size");
    if (!array || array->size() != 4) return std::nullopt;
    std::array<std::int32_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto* n = array->get_as<std::int64_t>(i);
        if (!n) return std::nullopt;
        const std::int64_t v = n->get();
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        out[i] = static_cast<std::int32_t>(v);
    }
    return out;
}

void store_local_settings(const LocalSettings& record) { write_config_file(record, kLocalSuffix); }

}  // namespace

// Never fails: every field falls back to its empty value, so a file holding only remote_id still
// yields a record.
vex::Result<LocalSettings> TomlRecord<LocalSettings>::from_toml(const toml::table& doc) {
    LocalSettings s;
    s.remote_id = toml_read::string(doc, "remote_id").value_or("");
    s.kb_layout_type = toml_read::string(doc, "kb_layout_type").value_or("");
    s.size = read_size(doc).value_or(std::array<std::int32_t, 4>{});
    s.fav = toml_read::string_array(doc, "fav").value_or(std::vector<std::string>{});
    s.options = toml_read::string_map(doc, "options").value_or(std::map<std::string, std::string>{});
    s.ui_flutter = toml_read::string_map(doc, "ui_flutter").value_or(std::map<std::string, std::string>{});
    return s;
}

vex::Result<TomlTable> TomlRecord<LocalSettings>::to_toml(const LocalSettings& s) {
    TomlArray size;
    // Written as a four-element integer array, the shape read_size accepts on the next load.
    for (std::int32_t v : s.size) size.emplace_back(v);
    TomlTable t;
    t.add("remote_id", s.remote_id);
    t.add("kb_layout_type", s.kb_layout_type);
    t.add("size", std::move(size));
    t.add("fav", toml_string_array(s.fav));
    t.add("options", toml_string_map(s.options));
    t.add("ui_flutter", toml_string_map(s.ui_flutter));
    return t;
}

vex::RwLock<LocalSettings>& LOCAL_SETTINGS() {
    // A function-local static, so it is loaded on the first call only. Later changes to the file
    // are not reread, except by reset_local_settings_for_tests.
    static vex::RwLock<LocalSettings> settings(read_config_file_keeping_unreadable<LocalSettings>(kLocalSuffix));
    return settings;
}

std::string local_option_value(const std::string& key) {
    // The read lock is held for the whole layered look-up.
    auto settings = LOCAL_SETTINGS().read();
    return layered_lookup(OVERRIDE_LOCAL_OPTIONS(), settings->options, DEFAULT_LOCAL_OPTIONS(), key).value_or("");
}

void store_local_option(std::string key, std::string value) {
    // Decided before the write lock is taken, so the override and default maps are not read while
    // LOCAL_SETTINGS is held.
    const bool storable = option_is_storable(OVERRIDE_LOCAL_OPTIONS(), DEFAULT_LOCAL_OPTIONS(), key, value);
    auto settings = LOCAL_SETTINGS().write();
    auto& options = settings->options;
    if (!storable) {
        // Erasing nothing means nothing changed, so the file is not written.
        if (options.erase(key) == 0) return;
    } else if (key == "lang" && value == "default") {
        options.insert_or_assign(std::move(key), std::string());
    } else if (value.empty()) {
        if (options.erase(key) == 0) return;
    } else {
        auto it = options.find(key);
        // An equal value already stored is no change, so the file is not written.
        if (it != options.end() && it->second == value) return;
        options.insert_or_assign(std::move(key), std::move(value));
    }
    // The file is written while the write lock is still held, so two stores cannot reach the file
    // out of order.
    store_local_settings(*settings);
}

void reset_local_settings_for_tests() {
    // Read outside the lock, then swapped in under the write lock.
    LocalSettings fresh = read_config_file_keeping_unreadable<LocalSettings>(kLocalSuffix);
    *LOCAL_SETTINGS().write() = std::move(fresh);
}

}  // namespace config
