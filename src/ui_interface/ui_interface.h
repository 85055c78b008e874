// The options as the user interface saw them: a copy of the merged option
// map taken the first time it is read and never refreshed.
#pragma once

#include <string>

#include "base/sync.h"
#include "config/option_maps.h"

namespace ui_interface {

// Created on first use from `config::all_options`; lives for the process.
vex::Mutex<config::OptionMap>& UI_OPTIONS_SNAPSHOT();

// The value stored under `key` in the snapshot, or the empty text.
std::string cached_option(std::string key);

// Test only: takes the snapshot again from the current options.
void reset_options_snapshot_for_tests();

}  // namespace ui_interface
