// Layered option look-up: OVERRIDE_OPTIONS, then the options stored in
// Config2, then DEFAULT_OPTIONS. The first layer holding the key wins, even
// with an empty value. Stores keep overridden and default-equal values out of
// the stored layer and write the file only when the layer changed.
//
// Lock order: CONFIG2 (read) before the option maps in a look-up; stores take
// the option maps one at a time and release them before CONFIG2's write lock.
#pragma once

#include <optional>
#include <string>

#include "base/sync.h"
#include "config/option_maps.h"

namespace config {

// The option's value; the empty text when no layer holds it.
std::string option_value(const std::string& key);

// First of override, record, default holding `key`. The caller holds the
// record map's lock; the two option maps are read-locked here.
std::optional<std::string> layered_lookup(const vex::RwLock<OptionMap>& override_map, const OptionMap& record,
                                          const vex::RwLock<OptionMap>& default_map, const std::string& key);

// False when the override map holds the key, or the default map holds it
// with exactly this value.
bool option_is_storable(const vex::RwLock<OptionMap>& override_map, const vex::RwLock<OptionMap>& default_map,
                        const std::string& key, const std::string& value);

// Sets the key, or removes it when the value is empty or not storable.
void store_option(std::string key, std::string value);
// The storable entries of `options` (empty values kept) become the stored
// layer; keys left out are deleted.
void store_options(OptionMap options);
// DEFAULT_OPTIONS overlaid by the stored layer, overlaid by OVERRIDE_OPTIONS.
OptionMap all_options();

}  // namespace config
