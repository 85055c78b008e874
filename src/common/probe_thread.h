// What the network probes share: the single-threaded runtime each step
// builds, and the pauses and timings a test may replace. Their threads come
// from base/thread.h.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "base/log.h"
#include "net/stun.h"

namespace common {

inline constexpr std::string_view kProbeLogTarget = "libnimbrel::common";

template <class T>
using Task = boost::asio::awaitable<T>;
using ProbeClock = std::chrono::steady_clock;

// Hooks a test may replace. Empty functions mean the real ones. (The clock
// of the 60-second rule is sys::clock(), which tests replace on their own.)
struct ProbeHooks {
    // A plain pause of the calling thread.
    std::function<void(std::chrono::seconds)> sleep;
    // Timing of the STUN client (its defaults otherwise).
    std::optional<stun::ClientSettings> stun;
    // Runs where a runtime is built; it may throw what the system would
    // throw when out of descriptors.
    std::function<void()> runtime_fault;
    // Limit of each connection and answer of the NAT and latency tests (the
    // standard 18 s otherwise), so a silent server costs a test little time.
    std::optional<std::chrono::milliseconds> server_timeout;
    // Starts a probe thread in place of spawn_detached, so a test can join
    // the threads it caused.
    std::function<vex::Status(std::function<void()>)> start_thread;
};
void set_probe_hooks_for_test(ProbeHooks hooks);

void probe_sleep(std::chrono::seconds duration);
stun::ClientSettings stun_settings();
// `standard` milliseconds unless a test set another limit.
std::uint64_t server_timeout_ms(std::uint64_t standard);
// A probe thread: detached with the stack rule, or as a test starts it.
vex::Status start_probe_thread(std::function<void()> body);

// A single-threaded runtime, or nothing (logged at error level with
// `what`) when the system cannot give one.
std::unique_ptr<boost::asio::io_context> new_runtime(std::string_view what);

// Runs `task` to its end on a new runtime; nothing when the runtime cannot
// be built.
template <class T>
std::optional<T> run_on_new_runtime(std::string_view what, Task<T> task) {
    auto io = new_runtime(what);
    if (!io) return std::nullopt;
    std::optional<T> out;
    boost::asio::co_spawn(*io, std::move(task), [&out](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io->run();
    return out;
}

}  // namespace common
