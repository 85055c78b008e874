// The audio side of the restart requests: the audio restart flag and the
// voice-call input device. The service holds no audio service itself; the
// flag is the whole interface towards one.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"

namespace audio_service {

inline constexpr std::string_view kLogTarget = "libnimbrel::server::audio_service";

// 0 at start, only ever set to 1; nothing in this program clears it.
std::atomic<std::uint8_t>& AUDIO_RESTART();
// No device until the first store; no device differs from the empty text.
vex::Mutex<std::optional<std::string>>& VOICE_CALL_INPUT_DEVICE();

// Sets AUDIO_RESTART unless it is already set.
void raise_audio_restart();
// Logs the restart line, then raises the flag.
void restart();

// Stores the device (only while none is stored, unless `overwrite`) and
// restarts the audio service when the stored value changed.
void set_voice_call_input_device(std::optional<std::string> device, bool overwrite);
std::optional<std::string> voice_call_input_device();

// Test only: no device, flag clear.
void reset_for_test();

}  // namespace audio_service
