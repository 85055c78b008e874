// Process-wide option maps filled once at start by the custom-client loader
// and only read afterwards. Readers take the map's read lock for the time of a
// look-up or a copy.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace config {

using OptionMap = std::map<std::string, std::string>;

vex::RwLock<OptionMap>& OVERRIDE_OPTIONS();
vex::RwLock<OptionMap>& DEFAULT_OPTIONS();
vex::RwLock<OptionMap>& OVERRIDE_LOCAL_OPTIONS();
vex::RwLock<OptionMap>& DEFAULT_LOCAL_OPTIONS();
vex::RwLock<OptionMap>& OVERRIDE_DISPLAY_OPTIONS();
vex::RwLock<OptionMap>& DEFAULT_DISPLAY_OPTIONS();
vex::RwLock<OptionMap>& FIXED_OPTIONS();
vex::RwLock<OptionMap>& CUSTOM_CLIENT_STRINGS();

// A built-in switch is on only when FIXED_OPTIONS holds exactly "Y".
bool fixed_switch_on(std::string_view key);

// Test only: empties all eight maps.
void reset_option_maps_for_test();

}  // namespace config
