// Stand-in for CoreGraphics event taps and their run-loop sources. A tap
// plugs into the posting hook of `cg_event`: while it is enabled and its
// run-loop source is on the main run loop, every posted event at its location
// whose type is in its mask goes through its callback, which passes it on or
// drops it (returns null). Taps and sources are counted platform objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sys/cg_event.h"
#include "sys/object.h"

namespace sys {

enum class TapPlacement : std::uint32_t { HeadInsert = 0, TailAppend = 1 };
enum class TapOptions : std::uint32_t { Default = 0, ListenOnly = 1 };

// The bit of an event type in a tap's mask (CGEventMaskBit); 0 for the types
// no mask can hold.
constexpr std::uint64_t event_mask_bit(EventType type) {
    auto t = static_cast<std::uint32_t>(type);
    return t < 64 ? std::uint64_t{1} << t : 0;
}

// The proxy handed to a callback; opaque.
struct EventTapProxy;
// CGEventTapCallBack: returns the event to pass on (the one given or another)
// or null to drop it.
using EventTapCallback = Event* (*)(EventTapProxy* proxy, EventType type, Event* event, void* user_info);

class EventTap final : public Object {
public:
    struct State;
    explicit EventTap(std::shared_ptr<State> state);
    ~EventTap() override;
    State& state() const { return *state_; }

private:
    std::shared_ptr<State> state_;
};

class RunLoopSource final : public Object {
public:
    explicit RunLoopSource(Ref<EventTap> tap) : Object("run loop source"), tap_(std::move(tap)) {}
    EventTap* tap() const { return tap_.get(); }

private:
    Ref<EventTap> tap_;
};

// CGEventTapCreate: null when creation fails (see control). The tap starts
// enabled, as the platform's do.
Ref<EventTap> event_tap_create(TapLocation location, TapPlacement placement, TapOptions options,
                               std::uint64_t mask, EventTapCallback callback, void* user_info);
// CGEventTapEnable / CGEventTapIsEnabled.
void event_tap_enable(EventTap* tap, bool enable);
bool event_tap_is_enabled(EventTap* tap);
// CFMachPortCreateRunLoopSource.
Ref<RunLoopSource> event_tap_create_run_loop_source(EventTap* tap);
// CFRunLoopAddSource / CFRunLoopRemoveSource on the main run loop in the
// common modes. The run loop holds a reference while the source is on it.
void main_run_loop_add_source(RunLoopSource* source);
void main_run_loop_remove_source(RunLoopSource* source);

}  // namespace sys

namespace sys::event_tap_control {

struct TapInfo {
    TapLocation location;
    TapPlacement placement;
    std::uint64_t mask;
    bool enabled;
    bool on_run_loop;
    // The posting hook's id: `tap_let_through` reads what it let through.
    TapId hook;
};

// Every live tap, in creation order.
std::vector<TapInfo> live_taps();
// Sources on the main run loop.
std::size_t main_run_loop_sources();
// While set, event_tap_create fails.
void fail_creation(bool fail);
// The system disables every enabled tap and tells its callback with
// `why` (TapDisabledByTimeout or TapDisabledByUserInput).
void disable_taps(EventType why);
// Local hardware input: the event gets source state 1 (field 45) and is
// posted at the HID location.
void hardware_event(const EventData& data);
// Input of another program: posted at the HID location with its source state
// (field 45) set to `state`.
void program_event(const EventData& data, EventSourceState state = EventSourceState::CombinedSession);
// Back to no failure; sources left on the run loop are removed.
void reset();

}  // namespace sys::event_tap_control
