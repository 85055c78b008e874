/*
 * Holds the process-wide ProbeHooks behind a mutex and gives the probe code its pauses, STUN
 * timing, server time limits, threads and runtimes. Each of these takes the test hook when one is
 * set and the real behaviour otherwise.
 */
#include "common/probe_thread.h"

#include <thread>

#include "base/sync.h"
#include "base/thread.h"
#include "net/tcp.h"

namespace common {

namespace {

// Never destroyed: detached probe threads may still read it while the
// process ends.
vex::Mutex<ProbeHooks>& hooks() {
    static auto* h = new vex::Mutex<ProbeHooks>;
    return *h;
}

}  // namespace

void set_probe_hooks_for_test(ProbeHooks h) { *hooks().lock() = std::move(h); }

void probe_sleep(std::chrono::seconds duration) {
    // The hook is copied out and the lock is released at the end of this statement, so the pause
    // runs without holding the hooks.
    auto sleep = hooks().lock()->sleep;
    if (sleep) return sleep(duration);
    // sleep_for resumes after a signal until the whole time has passed.
    std::this_thread::sleep_for(duration);
}

stun::ClientSettings stun_settings() {
    auto settings = hooks().lock()->stun;
    return settings ? *settings : stun::ClientSettings{};
}

std::uint64_t server_timeout_ms(std::uint64_t standard) {
    auto limit = hooks().lock()->server_timeout;
    // A test limit replaces the standard value whatever that value is.
    return limit ? static_cast<std::uint64_t>(limit->count()) : standard;
}

vex::Status start_probe_thread(std::function<void()> body) {
    auto start = hooks().lock()->start_thread;
    if (start) return start(std::move(body));
    return vex::spawn_detached(std::move(body));
}

std::unique_ptr<boost::asio::io_context> new_runtime(std::string_view what) {
    try {
        // A test fault may throw here and reaches the same handlers as a real failure to build the
        // context.
        if (auto fault = hooks().lock()->runtime_fault) fault();
        // Concurrency hint 1: the runtime is driven by the one thread that calls run.
        return std::make_unique<boost::asio::io_context>(1);
    } catch (const boost::system::system_error& e) {
        vlog::error(kProbeLogTarget, "Failed to build the runtime of the {}: {}", what, vex::Error::from_error_code(e.code()).text());
        return nullptr;
    } catch (const std::exception& e) {
        vlog::error(kProbeLogTarget, "Failed to build the runtime of the {}: {}", what, e.what());
        return nullptr;
    }
}

}  // namespace common
