/*
 * Raises the rendezvous restart flags and, through OptionsChangeGuard, compares a snapshot of the
 * watched options taken at construction with the values in force when drop runs. A changed TLS
 * fallback option empties the TLS cache and forces a restart by itself; otherwise any change to
 * stop-service, the server list, websocket, UDP or the API server does. Changes to the audio and
 * voice-call inputs go to the audio service on their own.
 */
#include "rendezvous_mediator/rendezvous_mediator.h"

#include "base/log.h"
#include "config/options.h"
#include "config/rendezvous_servers.h"
#include "net/tls.h"
#include "server/audio_service/audio_service.h"

namespace rendezvous_mediator {

// A function-local static, so both flags start at 0 on first use.
std::array<std::atomic<std::uint8_t>, 2>& RENDEZVOUS_RESTART() {
    static std::array<std::atomic<std::uint8_t>, 2> flags{};
    return flags;
}

void restart() {
    for (auto& flag : RENDEZVOUS_RESTART()) flag.store(1, std::memory_order_release);
    vlog::info(kLogTarget, "server restart");
}

// Uses plain stores rather than the release stores of restart.
void reset_for_test() {
    for (auto& flag : RENDEZVOUS_RESTART()) flag.store(0);
}

}  // namespace rendezvous_mediator

// The snapshot is taken here, so the guard must exist before the options change for drop to see
// any difference.
OptionsChangeGuard::OptionsChangeGuard()
    : stop_service_(config::option_value("stop-service")),
      server_list_(config::rendezvous_servers()),
      audio_input_(config::option_value("audio-input")),
      voice_call_input_(config::option_value("voice-call-input")),
      allow_websocket_(config::option_value("allow-websocket")),
      disable_udp_(config::option_value("disable-udp")),
      allow_insecure_tls_fallback_(config::option_value("allow-insecure-tls-fallback")),
      api_server_(config::option_value("api-server")) {}

OptionsChangeGuard::~OptionsChangeGuard() { drop(); }

void OptionsChangeGuard::drop() {
    // The flag makes drop run only once: an explicit call leaves the destructor with nothing to
    // do.
    if (dropped_) return;
    dropped_ = true;
    auto changed = [](const char* key, const std::string& before) { return config::option_value(key) != before; };

    // The TLS fallback decides what the caches hold, so a change empties them;
    // the restart it needs covers every other rendezvous option.
    bool restart_rendezvous = false;
    if (changed("allow-insecure-tls-fallback", allow_insecure_tls_fallback_)) {
        tls::reset_tls_cache();
        restart_rendezvous = true;
    } else {
        restart_rendezvous = changed("stop-service", stop_service_) ||
                             config::rendezvous_servers() != server_list_ ||
                             changed("allow-websocket", allow_websocket_) || changed("disable-udp", disable_udp_) ||
                             changed("api-server", api_server_);
    }
    if (restart_rendezvous) rendezvous_mediator::restart();

    if (changed("audio-input", audio_input_)) audio_service::restart();
    // Overwrite is true, so the new value replaces any stored device; an equal value causes no
    // audio restart.
    if (changed("voice-call-input", voice_call_input_))
        audio_service::set_voice_call_input_device(config::option_value("voice-call-input"), true);
}
