/*
 * Keeps a never-freed snapshot of config::all_options, taken on first use; cached_option reads
 * keys from it, and the test hook replaces it.
 */
#include "ui_interface/ui_interface.h"

#include "config/options.h"

namespace ui_interface {

vex::Mutex<config::OptionMap>& UI_OPTIONS_SNAPSHOT() {
    // Never destroyed: readers may run during exit.
    static auto* snapshot = new vex::Mutex<config::OptionMap>(config::all_options());
    return *snapshot;
}

std::string cached_option(std::string key) {
    auto options = UI_OPTIONS_SNAPSHOT().lock();
    auto it = options->find(key);
    // A missing key and a key stored with empty text give the same answer.
    return it == options->end() ? std::string() : it->second;
}

void reset_options_snapshot_for_tests() {
    auto fresh = config::all_options();
    *UI_OPTIONS_SNAPSHOT().lock() = std::move(fresh);
}

}  // namespace ui_interface
