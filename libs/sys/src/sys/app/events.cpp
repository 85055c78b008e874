/*
 * Keeps a process-wide list of local mouse-event monitors and names mouse event types for the
 * transcript. Installing appends a mask, a handler and a fresh token under one mutex, and removal
 * erases by token. run_local_monitors passes an event through a snapshot of the list in
 * installation order, and each handler may change the event or swallow it. A switch makes
 * installation refuse, and each install, refusal and removal is recorded after the lock is
 * released.
 */
#include "sys/app/events.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/app/transcript.h"

namespace sys {
namespace {

struct Installed {
    EventMask mask;
    NSEvent::Handler handler;
    NSEvent::Monitor token;
};

struct State {
    std::mutex mutex;
    std::vector<Installed> monitors;
    bool fail_creation = false;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Both lookups scan this table linearly, so a type that is not listed has no name and a name that
// is not listed has no type.
constexpr std::array<std::pair<EventType, std::string_view>, 10> kNames{{
    {EventType::LeftMouseDown, "left_mouse_down"},
    {EventType::LeftMouseUp, "left_mouse_up"},
    {EventType::RightMouseDown, "right_mouse_down"},
    {EventType::RightMouseUp, "right_mouse_up"},
    {EventType::MouseMoved, "mouse_moved"},
    {EventType::LeftMouseDragged, "left_mouse_dragged"},
    {EventType::RightMouseDragged, "right_mouse_dragged"},
    {EventType::ScrollWheel, "scroll_wheel"},
    {EventType::OtherMouseDragged, "other_mouse_dragged"},
    {EventType::OtherMouseDown, "other_mouse_down"},
}};

}  // namespace

std::string_view event_type_name(EventType type) {
    for (const auto& [t, name] : kNames)
        if (t == type) return name;
    return {};
}

std::optional<EventType> event_type_named(std::string_view name) {
    for (const auto& [t, n] : kNames)
        if (n == name) return t;
    return std::nullopt;
}

NSEvent::Monitor NSEvent::add_local_monitor_for_events_matching_mask(EventMask mask, Handler handler) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (s.fail_creation) {
        lock.unlock();
        transcript::record("monitor_refused", {{"mask", mask}});
        return nullptr;
    }
    // Each call gets its own allocation, so two tokens never compare equal, even for the same mask
    // and handler; the int's value is never read.
    auto token = std::make_shared<int>(0);
    s.monitors.push_back({mask, std::move(handler), token});
    lock.unlock();
    transcript::record("monitor_added", {{"mask", mask}});
    return token;
}

void NSEvent::remove_monitor(const Monitor& monitor) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Comparing shared_ptrs compares pointers, so only the monitor this token came from is erased;
    // an unknown or null token erases nothing and records nothing.
    auto removed = std::erase_if(s.monitors, [&](const Installed& m) { return m.token == monitor; });
    lock.unlock();
    if (removed != 0) transcript::record("monitor_removed");
}

std::optional<MouseEvent> NSEvent::run_local_monitors(MouseEvent event) {
    // A copy: a handler may add or remove monitors while it runs.
    std::vector<Installed> monitors;
    {
        std::lock_guard lock(state().mutex);
        monitors = state().monitors;
    }
    for (const Installed& m : monitors) {
        // A monitor whose mask lacks this type's bit never sees the event.
        if ((m.mask & event_mask_for(event.type)) == 0) continue;
        auto passed = m.handler(event);
        if (!passed) return std::nullopt;
        // The next monitor sees the event as this one changed it.
        event = *passed;
    }
    return event;
}

void NSEvent::fail_monitor_creation(bool fail) {
    std::lock_guard lock(state().mutex);
    state().fail_creation = fail;
}

std::size_t NSEvent::installed_monitors() {
    std::lock_guard lock(state().mutex);
    return state().monitors.size();
}

void NSEvent::reset_for_tests() {
    std::lock_guard lock(state().mutex);
    state().monitors.clear();
    state().fail_creation = false;
}

}  // namespace sys
