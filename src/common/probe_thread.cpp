#include "common/probe_thread.h"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "net/tcp.h"

namespace common {

namespace {

// Never destroyed: detached probe threads may still read it while the
// process ends.
vex::Mutex<ProbeHooks>& hooks() {
    static auto* h = new vex::Mutex<ProbeHooks>;
    return *h;
}

void* run_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

std::size_t stack_size_from(std::optional<std::string_view> value) {
    if (!value || value->empty()) return kDefaultThreadStack;
    std::size_t bytes = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), bytes);
    if (ec != std::errc() || end != value->data() + value->size()) return kDefaultThreadStack;
    return bytes;
}

std::size_t thread_stack_size() {
    static const std::size_t size = [] {
        const char* v = std::getenv("NIMBREL_MIN_STACK");
        return stack_size_from(v ? std::optional<std::string_view>(v) : std::nullopt);
    }();
    return size;
}

vex::Status spawn_detached(std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return vex::fail_errno(rc);
    // The system's floor, and whole pages.
    stack_size = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
    const std::size_t page = 4096;
    if (stack_size <= std::numeric_limits<std::size_t>::max() - page) stack_size = (stack_size + page - 1) & ~(page - 1);
    int rc = ::pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, run_body, arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return vex::fail_errno(rc);
    }
    return {};
}

void set_probe_hooks_for_test(ProbeHooks h) { *hooks().lock() = std::move(h); }

void probe_sleep(std::chrono::seconds duration) {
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
    return limit ? static_cast<std::uint64_t>(limit->count()) : standard;
}

vex::Status start_probe_thread(std::function<void()> body) {
    auto start = hooks().lock()->start_thread;
    if (start) return start(std::move(body));
    return spawn_detached(std::move(body));
}

std::unique_ptr<boost::asio::io_context> new_runtime(std::string_view what) {
    try {
        if (auto fault = hooks().lock()->runtime_fault) fault();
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
