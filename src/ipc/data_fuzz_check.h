// The property the fuzz target and its corpus test check on any input:
// `Data::from_json` never crashes, and whatever it accepts survives a write
// and a second read unchanged.
#pragma once

#include <string_view>

namespace ipc {

// Aborts when an accepted text does not round-trip. Returns whether the text
// was accepted.
bool check_data_round_trip(std::string_view text);

}  // namespace ipc
