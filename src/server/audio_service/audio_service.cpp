/*
 * Holds the audio restart flag and the chosen voice-call input device, each in a function-local
 * static. Storing a different device raises the restart flag through restart.
 */
#include "server/audio_service/audio_service.h"

#include "base/log.h"

namespace audio_service {

std::atomic<std::uint8_t>& AUDIO_RESTART() {
    static std::atomic<std::uint8_t> flag{0};
    return flag;
}

vex::Mutex<std::optional<std::string>>& VOICE_CALL_INPUT_DEVICE() {
    static vex::Mutex<std::optional<std::string>> device;
    return device;
}

void raise_audio_restart() {
    auto& flag = AUDIO_RESTART();
    // Writes only when the flag is clear; once set, it stays 1 until reset_for_test.
    if (flag.load(std::memory_order_acquire) == 0) flag.store(1, std::memory_order_release);
}

void restart() {
    vlog::info(kLogTarget, "restart the audio service, freezing now...");
    raise_audio_restart();
}

void set_voice_call_input_device(std::optional<std::string> device, bool overwrite) {
    // With overwrite false, a device that is already stored is kept.
    if (!overwrite && VOICE_CALL_INPUT_DEVICE().lock()->has_value()) return;
    // The same device again leaves the flag alone.
    if (*VOICE_CALL_INPUT_DEVICE().lock() == device) return;
    *VOICE_CALL_INPUT_DEVICE().lock() = std::move(device);
    restart();
}

std::optional<std::string> voice_call_input_device() { return *VOICE_CALL_INPUT_DEVICE().lock(); }

void reset_for_test() {
    VOICE_CALL_INPUT_DEVICE().lock()->reset();
    AUDIO_RESTART().store(0);
}

}  // namespace audio_service
