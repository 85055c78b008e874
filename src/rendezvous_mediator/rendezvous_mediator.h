// The rendezvous side of the restart requests, and the guard that raises
// them when a configuration change touched a watched option. The service
// holds no rendezvous connection; the flags are the interface towards one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rendezvous_mediator {

inline constexpr std::string_view kLogTarget = "libnimbrel::rendezvous_mediator";

// Two flags, always set together (first, then second); never cleared.
std::array<std::atomic<std::uint8_t>, 2>& RENDEZVOUS_RESTART();

// Sets both flags, then logs "server restart".
void restart();

// Test only: both flags clear.
void reset_for_test();

}  // namespace rendezvous_mediator

// A snapshot of the watched options, taken before a configuration change.
// Its destructor compares them with the values then in force and raises the
// restart requests; so it also runs when the handling of a request is
// abandoned after the change was stored.
class OptionsChangeGuard {
public:
    OptionsChangeGuard();
    ~OptionsChangeGuard();
    OptionsChangeGuard(const OptionsChangeGuard&) = delete;
    OptionsChangeGuard& operator=(const OptionsChangeGuard&) = delete;

    // Compares and raises now; the destructor then does nothing.
    void drop();

private:
    bool dropped_ = false;
    std::string stop_service_;
    std::vector<std::string> server_list_;
    std::string audio_input_;
    std::string voice_call_input_;
    std::string allow_websocket_;
    std::string disable_udp_;
    std::string allow_insecure_tls_fallback_;
    std::string api_server_;
};
