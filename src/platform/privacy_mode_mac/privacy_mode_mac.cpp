#include "platform/privacy_mode_mac/privacy_mode_mac.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "macos/macos_impl.h"
#include "sys/display.h"
#include "sys/event_tap.h"
#include "sys/main_queue.h"
#include "sys/nslog.h"

using sys::NSLog;
namespace display = sys::display;
using display::DisplayId;

namespace {

constexpr std::uint64_t kEventMask = 0x0E400CFE;
constexpr auto kMonitorPeriod = std::chrono::milliseconds(200);
constexpr std::uint64_t kMonitorWindowMs = 5000;
constexpr float kRestoredThreshold = 0.01f;
constexpr std::size_t kUuidBufferSize = 128;

// Every variable below is guarded by g_privacyMutex, except g_eventTap,
// which the tap callback reads without it.
std::mutex g_privacyMutex;
bool g_privacyActive = false;
bool g_shutdownPending = false;
bool g_monitorScheduled = false;
std::atomic<sys::EventTap*> g_eventTap{nullptr};  // one reference held
sys::RunLoopSource* g_eventTapSource = nullptr;   // one reference held
std::uint64_t g_monitorStartMs = 0;

// Display UUID text -> red, green, blue runs of n entries each. Never
// destroyed, so a main-queue job at exit finds it.
std::map<std::string, std::vector<float>>& g_savedGamma() {
    static auto* saved = new std::map<std::string, std::vector<float>>;
    return *saved;
}

void DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags, void* user_info);
void BlackoutMonitorTick();
sys::Event* PrivacyEventTapCallback(sys::EventTapProxy* proxy, sys::EventType type, sys::Event* event,
                                    void* user_info);

// The monitoring window runs on a monotonic clock: wall time may jump.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sys::clock().monotonic()).count());
}

// The online displays: the count, then the ids; nothing when either call fails.
std::optional<std::vector<DisplayId>> ListOnlineDisplays() {
    std::uint32_t count = 0;
    if (display::online_display_list({}, count) != display::kSuccess) return std::nullopt;
    std::vector<DisplayId> ids(count);
    if (count == 0) return ids;
    std::uint32_t filled = 0;
    if (display::online_display_list(ids, filled) != display::kSuccess) return std::nullopt;
    ids.resize(std::min(filled, count));
    return ids;
}

std::string GetDisplayUUIDString(DisplayId id) {
    auto text = display::uuid_text(id);
    // The UTF-8 conversion into a buffer of 128 bytes, terminator included.
    if (!text || text->size() >= kUuidBufferSize) return {};
    return *text;
}

// The display's red, green and blue runs as the system reports them, never
// more entries than the capacity; nothing when the read fails or reports no
// entry (such a table could not be put back).
std::optional<std::vector<float>> ReadGamma(DisplayId id, std::uint32_t capacity) {
    std::vector<float> red(capacity), green(capacity), blue(capacity);
    std::uint32_t n = 0;
    if (display::get_transfer_by_table(id, capacity, red.data(), green.data(), blue.data(), n) != display::kSuccess)
        return std::nullopt;
    n = std::min(n, capacity);
    if (n == 0) return std::nullopt;
    std::vector<float> runs;
    runs.reserve(std::size_t{3} * n);
    runs.insert(runs.end(), red.begin(), red.begin() + n);
    runs.insert(runs.end(), green.begin(), green.begin() + n);
    runs.insert(runs.end(), blue.begin(), blue.begin() + n);
    return runs;
}

bool ApplyBlackoutToDisplay(DisplayId id) {
    std::uint32_t capacity = display::gamma_table_capacity(id);
    if (capacity == 0) {
        NSLog("ApplyBlackoutToDisplay: Display {} has zero gamma table capacity, blackout not supported", id);
        return false;
    }
    std::vector<float> zeros(capacity, 0.0f);
    display::Error error = display::set_transfer_by_table(id, capacity, zeros.data(), zeros.data(), zeros.data());
    if (error != display::kSuccess)
        NSLog("ApplyBlackoutToDisplay: Failed to set gamma for display {} (error {})", id, error);
    return error == display::kSuccess;
}

bool RestoreSavedGamma() {
    bool result = true;
    for (const auto& [uuid, runs] : g_savedGamma()) {
        auto displays = ListOnlineDisplays();
        if (!displays) {
            // Not knowing where the display is, is not knowing it is gone.
            NSLog("RestoreSavedGamma: Failed to list online displays, cannot restore gamma for UUID {}", uuid);
            result = false;
            continue;
        }
        auto it = std::ranges::find_if(*displays, [&](DisplayId id) { return id != 0 && GetDisplayUUIDString(id) == uuid; });
        if (it == displays->end()) {
            NSLog("Display with UUID {} no longer online, skipping gamma restore", uuid);
            continue;
        }
        std::size_t n = runs.size() / 3;
        if (n == 0) continue;
        const float* red = runs.data();
        display::Error error =
            display::set_transfer_by_table(*it, static_cast<std::uint32_t>(n), red, red + n, red + 2 * n);
        if (error != display::kSuccess) {
            NSLog("Failed to restore gamma for display (ID: {}, UUID: {}, error: {})", *it, uuid, error);
            result = false;
        }
    }
    return result;
}

// Runs on the main thread.
void CreateEventTapOnMain(bool* success) {
    if (g_eventTap.load() != nullptr) {
        *success = true;
        return;
    }
    sys::Ref<sys::EventTap> tap =
        sys::event_tap_create(sys::TapLocation::Hid, sys::TapPlacement::HeadInsert, sys::TapOptions::Default,
                              kEventMask, &PrivacyEventTapCallback, nullptr);
    sys::Ref<sys::RunLoopSource> source = tap ? sys::event_tap_create_run_loop_source(tap.get()) : nullptr;
    if (!source) {
        NSLog("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.");
        *success = false;
        return;
    }
    sys::main_run_loop_add_source(source.get());
    sys::event_tap_enable(tap.get(), true);
    g_eventTapSource = source.get();
    source.get()->retain();
    tap.get()->retain();
    g_eventTap.store(tap.get());
    *success = true;
}

// Runs on the main thread.
void RemoveEventTapOnMain() {
    sys::EventTap* tap = g_eventTap.load();
    if (tap == nullptr) return;
    sys::event_tap_enable(tap, false);
    if (g_eventTapSource != nullptr) {
        sys::main_run_loop_remove_source(g_eventTapSource);
        g_eventTapSource->release();
        g_eventTapSource = nullptr;
    }
    g_eventTap.store(nullptr);
    tap->release();
}

// Every caller runs on the main thread (MacSetPrivacyMode moves its whole
// body there, and the queue jobs run there), so the tap is removed inline and
// no main-queue wait ever happens under g_privacyMutex.
void StopEventTap() { RemoveEventTapOnMain(); }

void ScheduleMonitor() {
    if (g_monitorScheduled) return;
    g_monitorScheduled = true;
    sys::MainQueue::instance().after(kMonitorPeriod, &BlackoutMonitorTick);
}

void StartMonitor(const char* reason) {
    g_monitorStartMs = now_ms();
    NSLog("Starting blackout monitor: {}", reason);
    ScheduleMonitor();
}

void ExecuteDeferredShutdown() {
    std::lock_guard lock(g_privacyMutex);
    if (g_shutdownPending && g_privacyActive) {
        NSLog("Executing deferred privacy mode shutdown");
        display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
        StopEventTap();
        (void)RestoreSavedGamma();
        display::restore_color_sync_settings();
        g_savedGamma().clear();
        g_privacyActive = false;
        g_monitorScheduled = false;
        g_monitorStartMs = 0;
    }
    g_shutdownPending = false;
}

// With g_privacyMutex held.
void RequestPrivacyModeShutdown(const char* reason) {
    if (g_shutdownPending) return;
    g_shutdownPending = true;
    NSLog("Privacy mode shutdown requested: {}", reason);
    sys::MainQueue::instance().async(&ExecuteDeferredShutdown);
}

// Saves the tables of a display that has no saved entry yet; false (with
// the log lines of the added-display path) when that cannot be done.
bool SaveAddedDisplay(DisplayId display, const std::string& uuid) {
    if (g_savedGamma().contains(uuid)) return true;
    std::uint32_t capacity = display::gamma_table_capacity(display);
    if (capacity == 0) {
        NSLog("DisplayReconfigurationCallback: Display {} (UUID: {}) has zero gamma table capacity, exiting privacy mode",
              display, uuid);
        RequestPrivacyModeShutdown("Newly added display has zero gamma table capacity");
        return false;
    }
    auto runs = ReadGamma(display, capacity);
    if (!runs) {
        NSLog("DisplayReconfigurationCallback: Failed to get gamma table for display {} (UUID: {}), exiting privacy mode",
              display, uuid);
        RequestPrivacyModeShutdown("Failed to get gamma table for newly added display");
        return false;
    }
    g_savedGamma().emplace(uuid, std::move(*runs));
    return true;
}

void DisplayReconfigurationCallback(DisplayId display, std::uint32_t flags, void* /*user_info*/) {
    if (flags & display::kBeginConfigurationFlag) return;
    std::lock_guard lock(g_privacyMutex);
    if (!g_privacyActive) return;
    if (flags & display::kAddFlag) {
        NSLog("Display {} added during privacy mode, applying blackout", display);
        std::string uuid = GetDisplayUUIDString(display);
        if (uuid.empty()) {
            NSLog("Failed to get UUID for newly added display {}, exiting privacy mode", display);
            RequestPrivacyModeShutdown("Failed to get UUID for newly added display");
            return;
        }
        if (!SaveAddedDisplay(display, uuid)) return;
        if (ApplyBlackoutToDisplay(display)) {
            StartMonitor("after new display added");
        } else {
            NSLog("DisplayReconfigurationCallback: Failed to blackout display {} (UUID: {}), exiting privacy mode",
                  display, uuid);
            RequestPrivacyModeShutdown("Failed to blackout newly added display");
        }
    } else if (flags & display::kRemoveFlag) {
        NSLog("Display {} removed during privacy mode", display);
        StartMonitor("after display removal");
    } else if (flags & display::kSetModeFlag) {
        NSLog("Display {} mode changed during privacy mode, reapplying blackout", display);
        StartMonitor("after display mode change");
    }
}

// Whether a display shows anything: its table reads and holds an entry above
// the threshold.
bool BlackoutUndone(DisplayId id) {
    std::uint32_t capacity = display::gamma_table_capacity(id);
    if (capacity == 0) return false;
    auto runs = ReadGamma(id, capacity);
    return runs && std::ranges::any_of(*runs, [](float v) { return v > kRestoredThreshold; });
}

void BlackoutMonitorTick() {
    std::lock_guard lock(g_privacyMutex);
    if (!g_privacyActive) {
        g_monitorScheduled = false;
        return;
    }
    std::uint64_t now = now_ms();
    std::uint64_t start = g_monitorStartMs;
    auto displays = ListOnlineDisplays();
    if (displays && std::ranges::any_of(*displays, &BlackoutUndone)) {
        NSLog("Gamma was restored by system, reapplying blackout");
        bool all_black = true;
        if (auto again = ListOnlineDisplays()) {
            for (DisplayId id : *again) all_black = ApplyBlackoutToDisplay(id) && all_black;
        } else {
            all_black = false;
        }
        // A display the system lit again stays lit: leave privacy mode.
        if (!all_black) RequestPrivacyModeShutdown("Failed to reapply blackout");
    }
    if (now < start + kMonitorWindowMs) {
        sys::MainQueue::instance().after(kMonitorPeriod, &BlackoutMonitorTick);
    } else {
        NSLog("Blackout monitoring period ended");
        g_monitorScheduled = false;
    }
}

// Undoes a turn-on that did not complete; with g_privacyMutex held.
void RollBack(bool blackout_failed) {
    display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
    StopEventTap();
    if (!RestoreSavedGamma()) {
        if (blackout_failed)
            NSLog("Some displays failed to restore gamma during cleanup, using CGDisplayRestoreColorSyncSettings as fallback");
        display::restore_color_sync_settings();
    }
    g_savedGamma().clear();
}

bool TurnOn() {
    std::lock_guard lock(g_privacyMutex);
    // With a shutdown pending a display change has left a screen showing:
    // not on, though the shutdown has yet to run.
    if (g_privacyActive) return !g_shutdownPending;
    bool tap_created = false;
    CreateEventTapOnMain(&tap_created);
    if (!tap_created) return false;
    display::register_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);

    auto displays = ListOnlineDisplays();
    if (!displays) {
        // Not knowing the displays is not knowing they are dark.
        NSLog("MacSetPrivacyMode: Failed to list online displays");
        RollBack(false);
        return false;
    }
    std::uint32_t attempts = 0;
    std::uint32_t successes = 0;
    for (DisplayId id : *displays) {
        std::string uuid = GetDisplayUUIDString(id);
        if (uuid.empty()) {
            NSLog("MacSetPrivacyMode: Failed to get UUID for display {}, privacy mode requires all displays", id);
            RollBack(false);
            return false;
        }
        if (!g_savedGamma().contains(uuid)) {
            std::uint32_t capacity = display::gamma_table_capacity(id);
            if (capacity == 0) {
                NSLog("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity, not supported", id, uuid);
            } else if (auto runs = ReadGamma(id, capacity)) {
                g_savedGamma().emplace(uuid, std::move(*runs));
            } else {
                NSLog("MacSetPrivacyMode: Failed to get gamma table for display {} (UUID: {})", id, uuid);
            }
        }
        // A display that cannot be blacked out stays visible: a failed attempt.
        ++attempts;
        if (!g_savedGamma().contains(uuid)) continue;
        std::uint32_t capacity = display::gamma_table_capacity(id);
        if (capacity == 0) {
            NSLog("MacSetPrivacyMode: Display {} (UUID: {}) has zero gamma table capacity for blackout", id, uuid);
            continue;
        }
        std::vector<float> zeros(capacity, 0.0f);
        display::Error error = display::set_transfer_by_table(id, capacity, zeros.data(), zeros.data(), zeros.data());
        if (error != display::kSuccess) {
            NSLog("MacSetPrivacyMode: Failed to blackout display (ID: {}, UUID: {}, error: {})", id, uuid, error);
            continue;
        }
        ++successes;
    }
    if (attempts == 0 || successes >= attempts) {
        g_privacyActive = true;
        return true;
    }
    NSLog("MacSetPrivacyMode: Failed to blackout all displays ({}/{} succeeded)", successes, attempts);
    RollBack(true);
    return false;
}

bool TurnOff() {
    std::lock_guard lock(g_privacyMutex);
    if (!g_privacyActive) return true;
    display::remove_reconfiguration_callback(&DisplayReconfigurationCallback, nullptr);
    StopEventTap();
    bool result = RestoreSavedGamma();
    display::restore_color_sync_settings();
    g_savedGamma().clear();
    g_privacyActive = false;
    g_shutdownPending = false;
    g_monitorScheduled = false;
    g_monitorStartMs = 0;
    return result;
}

bool SetPrivacyMode(bool on) { return on ? TurnOn() : TurnOff(); }

// Takes no lock: it runs for every input event and never waits behind a
// display change.
sys::Event* PrivacyEventTapCallback(sys::EventTapProxy* /*proxy*/, sys::EventType type, sys::Event* event,
                                    void* /*user_info*/) {
    if (type == sys::EventType::TapDisabledByTimeout || type == sys::EventType::TapDisabledByUserInput) {
        if (type == sys::EventType::TapDisabledByTimeout)
            NSLog("EventTap was disabled by timeout, re-enabling");
        else
            NSLog("EventTap was disabled by user input, re-enabling");
        if (sys::EventTap* tap = g_eventTap.load()) sys::event_tap_enable(tap, true);
        return event;
    }
    if (event->integer_field(sys::EventField::SourceUserData) == keymo::macos::INJECTED_EVENT_MARKER) return event;
    if (event->integer_field(sys::EventField::SourceStateId) == static_cast<std::int64_t>(sys::EventSourceState::HidSystem))
        return nullptr;
    return event;
}

}  // namespace

extern "C" bool MacSetPrivacyMode(bool on) {
    if (sys::MainQueue::is_main_thread()) return SetPrivacyMode(on);
    // The whole body is one job of the main queue, which takes the mutex
    // only inside it: no wait for the main thread ever happens under it.
    bool result = false;
    sys::MainQueue::instance().sync([&] { result = SetPrivacyMode(on); });
    return result;
}

namespace privacy_mode_mac {

bool active() {
    std::lock_guard lock(g_privacyMutex);
    return g_privacyActive && !g_shutdownPending;
}

bool engaged() {
    std::lock_guard lock(g_privacyMutex);
    return g_privacyActive;
}

StateForTests state_for_tests() {
    std::lock_guard lock(g_privacyMutex);
    return {g_privacyActive, g_shutdownPending, g_monitorScheduled, g_eventTap.load() != nullptr,
            g_monitorStartMs, g_savedGamma()};
}

void reset_for_tests() {
    sys::MainQueue::instance().discard_pending_for_tests();
    (void)MacSetPrivacyMode(false);
    std::lock_guard lock(g_privacyMutex);
    g_shutdownPending = false;
    g_monitorScheduled = false;
    g_monitorStartMs = 0;
}

}  // namespace privacy_mode_mac
