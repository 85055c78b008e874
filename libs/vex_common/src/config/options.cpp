/*
 * Reads and writes the options kept in Config2's stored layer, checking them against the override
 * and default maps. A look-up holds CONFIG2's read lock while layered_lookup read-locks the two
 * option maps. A store first asks option_is_storable with no record lock held, then takes
 * CONFIG2's write lock, changes the stored map, and calls write_config_file only when that map
 * actually changed.
 */
#include "config/options.h"

#include <utility>

#include "config/config2.h"

namespace config {

std::optional<std::string> layered_lookup(const vex::RwLock<OptionMap>& override_map, const OptionMap& record,
                                          const vex::RwLock<OptionMap>& default_map, const std::string& key) {
    auto over = override_map.read();
    auto a = over->find(key);
    auto b = record.find(key);
    auto defaults = default_map.read();
    auto c = defaults->find(key);
    // An override entry with an empty value still wins: override {"k": ""} over record {"k": "x"}
    // gives "".
    if (a != over->end()) return a->second;
    if (b != record.end()) return b->second;
    if (c != defaults->end()) return c->second;
    return std::nullopt;
}

bool option_is_storable(const vex::RwLock<OptionMap>& override_map, const vex::RwLock<OptionMap>& default_map,
                        const std::string& key, const std::string& value) {
    if (override_map.read()->contains(key)) return false;
    auto defaults = default_map.read();
    auto it = defaults->find(key);
    // Storable when the default map lacks the key or holds another value. With default "N", the
    // value "Y" is storable and "N" is not.
    return it == defaults->end() || it->second != value;
}

std::string option_value(const std::string& key) {
    auto c2 = CONFIG2().read();
    return layered_lookup(OVERRIDE_OPTIONS(), c2->options, DEFAULT_OPTIONS(), key).value_or("");
}

void store_option(std::string key, std::string value) {
    // This is decided before CONFIG2's write lock is taken, so the option maps are never locked
    // under it.
    const bool storable = option_is_storable(OVERRIDE_OPTIONS(), DEFAULT_OPTIONS(), key, value);
    auto c2 = CONFIG2().write();
    auto& options = c2->options;
    // An empty or unstorable value takes the erase branch; if the key was not stored, the file is
    // left alone.
    if (storable && !value.empty()) {
        auto it = options.find(key);
        if (it != options.end() && it->second == value) return;
        options.insert_or_assign(std::move(key), std::move(value));
    } else if (options.erase(key) == 0) {
        return;
    }
    write_config_file(*c2, kConfig2Suffix);
}

void store_options(OptionMap options) {
    std::erase_if(options, [](const auto& entry) {
        return !option_is_storable(OVERRIDE_OPTIONS(), DEFAULT_OPTIONS(), entry.first, entry.second);
    });
    auto c2 = CONFIG2().write();
    // Entries filtered out above are deleted from the stored layer along with any key absent from
    // `options`.
    if (c2->options == options) return;
    c2->options = std::move(options);
    write_config_file(*c2, kConfig2Suffix);
}

OptionMap all_options() {
    OptionMap out = DEFAULT_OPTIONS().snapshot();
    {
        auto c2 = CONFIG2().read();
        for (const auto& [k, v] : c2->options) out.insert_or_assign(k, v);
    }
    for (const auto& [k, v] : OVERRIDE_OPTIONS().snapshot()) out.insert_or_assign(k, v);
    return out;
}

}  // namespace config
