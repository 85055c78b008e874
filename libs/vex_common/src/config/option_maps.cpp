/*
 * Holds the eight process-wide option maps. Each one is a function-local static RwLock, created
 * empty on its first call. Because of this, the first use from any thread initialises it,
 * regardless of the order of static initialisation across files.
 */
#include "config/option_maps.h"

namespace config {

vex::RwLock<OptionMap>& OVERRIDE_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& DEFAULT_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& OVERRIDE_LOCAL_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& DEFAULT_LOCAL_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& OVERRIDE_DISPLAY_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& DEFAULT_DISPLAY_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& FIXED_OPTIONS() {
    static vex::RwLock<OptionMap> map;
    return map;
}
vex::RwLock<OptionMap>& CUSTOM_CLIENT_STRINGS() {
    static vex::RwLock<OptionMap> map;
    return map;
}

bool fixed_switch_on(std::string_view key) {
    auto map = FIXED_OPTIONS().read();
    // Any value other than "Y", such as "y" or "yes", counts as off, and so does a missing key.
    auto it = map->find(std::string(key));
    return it != map->end() && it->second == "Y";
}

void reset_option_maps_for_test() {
    // Clears each map through its accessor's write lock, so a map that was never used is created
    // just to be emptied.
    for (auto* get : {&OVERRIDE_OPTIONS, &DEFAULT_OPTIONS, &OVERRIDE_LOCAL_OPTIONS, &DEFAULT_LOCAL_OPTIONS,
                      &OVERRIDE_DISPLAY_OPTIONS, &DEFAULT_DISPLAY_OPTIONS, &FIXED_OPTIONS, &CUSTOM_CLIENT_STRINGS})
        get().write()->clear();
}

}  // namespace config
