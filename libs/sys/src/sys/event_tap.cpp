/*
 * Keeps one process-wide registry of event taps and of the run-loop sources on the main run loop,
 * and hooks each tap into event posting at its location. event_tap_create builds a shared State,
 * installs a posting hook whose closure runs State::filter, and then registers the State. The
 * EventTap, the hook closure and the registry each hold that State, so the closure checks `alive`
 * rather than relying on the tap. Callbacks fire only after the tap's source is added to the main
 * run loop, which sets on_run_loop, and only while the tap stays enabled. The control functions
 * inspect and reset the registry and simulate system disabling and HID input.
 */
#include "sys/event_tap.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace sys {

// Shared by the tap, its hook closure and the registry. The flags are atomics because filter and
// disable_taps read them without the registry mutex.
struct EventTap::State {
    TapLocation location;
    TapPlacement placement;
    std::uint64_t mask;
    EventTapCallback callback;
    void* user_info;
    std::atomic<bool> enabled{true};
    std::atomic<bool> on_run_loop{false};
    std::atomic<bool> alive{true};
    // Id from install_event_tap; the destructor passes it to remove_event_tap. It is 0 until
    // creation stores it.
    TapId hook = 0;

    // The tap's filter: the callback sees what its mask selects, while the
    // tap is enabled and served by the run loop.
    Ref<Event> filter(Ref<Event> event) const {
        // A dead, disabled or unattached tap passes the event on unchanged rather than dropping
        // it.
        if (!alive || !enabled || !on_run_loop) return event;
        // Types numbered 64 or above get mask bit 0, so those events always bypass the callback.
        if ((mask & event_mask_bit(event->type())) == 0) return event;
        Event* out = callback(nullptr, event->type(), event.get(), user_info);
        // A null result drops the event: the hook returns null in place of it.
        if (out == nullptr) return nullptr;
        // A new event returned by the callback passes to the event system.
        return out == event.get() ? event : Ref<Event>::adopt(out);
    }
};

namespace {

// main_sources holds a reference to each added source, and through it to its tap, so a tap stays
// alive while its source is on the run loop.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<EventTap::State>> taps;  // live, in creation order
    std::vector<Ref<RunLoopSource>> main_sources;
    bool fail_creation = false;
};

Registry& REGISTRY() {
    static auto* registry = new Registry;  // taps may outlive static destruction
    return *registry;
}

}  // namespace

EventTap::EventTap(std::shared_ptr<State> state) : Object("event tap"), state_(std::move(state)) {}

// Clears alive first, so any later run of the hook closure passes events through untouched; then
// it removes the hook and the registry entry.
EventTap::~EventTap() {
    state_->alive = false;
    remove_event_tap(state_->hook);
    Registry& r = REGISTRY();
    std::lock_guard lock(r.mutex);
    std::erase(r.taps, state_);
}

// The failure flag and a null callback are checked under the lock. The hook is installed before
// the tap is registered, so the hook is live before live_taps lists the tap.
Ref<EventTap> event_tap_create(TapLocation location, TapPlacement placement, TapOptions options,
                               std::uint64_t mask, EventTapCallback callback, void* user_info) {
    Registry& r = REGISTRY();
    {
        std::lock_guard lock(r.mutex);
        if (r.fail_creation || callback == nullptr) return nullptr;
    }
    auto state = std::make_shared<EventTap::State>();
    state->location = location;
    state->placement = placement;
    state->mask = mask;
    state->callback = callback;
    state->user_info = user_info;
    // Taps of one location run in creation order; a listen-only tap cannot
    // change what passes.
    bool listen_only = options == TapOptions::ListenOnly;
    // The closure owns a reference to the state. For a listen-only tap the callback still runs,
    // but its result is discarded and the original event goes on.
    state->hook = install_event_tap(location, [state, listen_only](Ref<Event> event) {
        if (!listen_only) return state->filter(std::move(event));
        state->filter(event);
        return event;
    });
    auto tap = Ref<EventTap>::adopt(new EventTap(state));
    std::lock_guard lock(r.mutex);
    r.taps.push_back(std::move(state));
    return tap;
}

void event_tap_enable(EventTap* tap, bool enable) {
    if (tap != nullptr) tap->state().enabled = enable;
}

bool event_tap_is_enabled(EventTap* tap) { return tap != nullptr && tap->state().enabled; }

// The source takes its own reference to the tap, so the caller may release theirs while the source
// lives.
Ref<RunLoopSource> event_tap_create_run_loop_source(EventTap* tap) {
    if (tap == nullptr) return nullptr;
    return Ref<RunLoopSource>::adopt(new RunLoopSource(Ref<EventTap>::retain(tap)));
}

// Adding a source that is already present does nothing, so the run loop never holds two references
// to one source.
void main_run_loop_add_source(RunLoopSource* source) {
    if (source == nullptr) return;
    Registry& r = REGISTRY();
    std::lock_guard lock(r.mutex);
    if (std::ranges::find(r.main_sources, source, &Ref<RunLoopSource>::get) != r.main_sources.end()) return;
    r.main_sources.push_back(Ref<RunLoopSource>::retain(source));
    source->tap()->state().on_run_loop = true;
}

void main_run_loop_remove_source(RunLoopSource* source) {
    Ref<RunLoopSource> removed;  // released after the lock: it may free the tap
    Registry& r = REGISTRY();
    std::lock_guard lock(r.mutex);
    auto it = std::ranges::find(r.main_sources, source, &Ref<RunLoopSource>::get);
    if (it == r.main_sources.end()) return;
    removed = std::move(*it);
    r.main_sources.erase(it);
    // The source is still valid here because `removed` holds it. Clearing on_run_loop stops
    // callbacks but leaves `enabled` as it was.
    source->tap()->state().on_run_loop = false;
}

}  // namespace sys

namespace sys::event_tap_control {

std::vector<TapInfo> live_taps() {
    Registry& r = REGISTRY();
    std::lock_guard lock(r.mutex);
    std::vector<TapInfo> out;
    for (const auto& s : r.taps) out.push_back({s->location, s->placement, s->mask, s->enabled, s->on_run_loop, s->hook});
    return out;
}

std::size_t main_run_loop_sources() {
    Registry& r = REGISTRY();
    std::lock_guard lock(r.mutex);
    return r.main_sources.size();
}

void fail_creation(bool fail) {
    Registry& r = REGISTRY();
    std::lock_guard lock(r.mutex);
    r.fail_creation = fail;
}

// Copies the list under the lock and calls callbacks outside it, so a callback may create or
// destroy taps without blocking on the registry mutex.
void disable_taps(EventType why) {
    std::vector<std::shared_ptr<EventTap::State>> taps;
    {
        Registry& r = REGISTRY();
        std::lock_guard lock(r.mutex);
        taps = r.taps;
    }
    for (const auto& s : taps) {
        // exchange(false) both disables the tap and skips one that was already disabled, so each
        // tap is told at most once per call.
        if (!s->alive || !s->on_run_loop || !s->enabled.exchange(false)) continue;
        EventData data;
        data.type = why;
        auto notice = Ref<Event>::adopt(new Event(std::move(data)));
        Event* out = s->callback(nullptr, why, notice.get(), s->user_info);
        // Nothing passes on an event the callback returns in place of the notice, so it is
        // released here.
        if (out != nullptr && out != notice.get()) out->release();
    }
}

namespace {

// Stamps the source-state field, then posts at the HID location, where hooks installed there see
// the event.
void post_at_hid(EventData data, EventSourceState state) {
    data.fields[EventField::SourceStateId] = static_cast<std::int64_t>(state);
    auto event = Ref<Event>::adopt(new Event(std::move(data)));
    event_post(TapLocation::Hid, event.get());
}

}  // namespace

void hardware_event(const EventData& data) { post_at_hid(data, EventSourceState::HidSystem); }

void program_event(const EventData& data, EventSourceState state) { post_at_hid(data, state); }

// Only detaches sources and clears the failure flag; live taps stay registered with their enabled
// state. The swapped-out references are released when the function returns, after the lock is
// gone, because a tap destructor takes the same mutex.
void reset() {
    std::vector<Ref<RunLoopSource>> sources;
    {
        Registry& r = REGISTRY();
        std::lock_guard lock(r.mutex);
        sources.swap(r.main_sources);
        r.fail_creation = false;
        for (const auto& s : sources) s->tap()->state().on_run_loop = false;
    }
}

}  // namespace sys::event_tap_control
