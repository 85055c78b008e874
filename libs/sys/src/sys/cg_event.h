// CoreGraphics-style input events: event sources, keyboard, mouse and
// scroll-wheel events with flags, integer fields and a location, and posting
// at a tap location. Posted events pass through the event taps installed at
// that location and the locations after it, in order, and are recorded, so
// tests read what was posted, what each tap let through and what arrived.
// Creation can be made to fail on demand, and every source and event is a
// counted platform object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sys/object.h"

namespace sys {

// Source states; the value is what an event's field 45 reports.
enum class EventSourceState : std::int32_t {
    Private = -1,
    CombinedSession = 0,
    HidSystem = 1,
};

enum class EventType : std::uint32_t {
    Null = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    OtherMouseDragged = 27,
    TapDisabledByTimeout = 0xFFFFFFFE,
    TapDisabledByUserInput = 0xFFFFFFFF,
};

// Integer event fields.
enum class EventField : std::uint32_t {
    MouseButtonNumber = 3,
    KeyboardKeycode = 9,
    ScrollWheelDelta1 = 11,  // vertical
    ScrollWheelDelta2 = 12,  // horizontal
    ScrollWheelDelta3 = 13,
    SourceUserData = 42,
    SourceStateId = 45,
    ScrollWheelIsContinuous = 88,  // 1 for pixel units
};

using EventFlags = std::uint64_t;
namespace event_flags {
inline constexpr EventFlags NonCoalesced = 0x100;
inline constexpr EventFlags CapsLock = 0x10000;
inline constexpr EventFlags Shift = 0x20000;
inline constexpr EventFlags Control = 0x40000;
inline constexpr EventFlags Option = 0x80000;
inline constexpr EventFlags Command = 0x100000;
inline constexpr EventFlags NumericPad = 0x200000;
inline constexpr EventFlags Help = 0x400000;
inline constexpr EventFlags SecondaryFn = 0x800000;
}  // namespace event_flags

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// Where events are posted and tapped, upstream first.
enum class TapLocation : std::uint32_t {
    Hid = 0,
    Session = 1,
    AnnotatedSession = 2,
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// What an event holds; a plain value that tests and records keep.
struct EventData {
    EventType type = EventType::Null;
    EventFlags flags = 0;
    Point location;
    std::map<EventField, std::int64_t> fields;  // unset fields read 0
    std::uint32_t wheel_count = 0;              // scroll-wheel events only

    std::int64_t field(EventField f) const;
    bool operator==(const EventData&) const = default;
};

class EventSource final : public Object {
public:
    explicit EventSource(EventSourceState state) : Object("event source"), state_(state) {}
    EventSourceState state() const { return state_; }
    // Written into field 42 of every event created from this source.
    std::int64_t user_data() const { return user_data_; }
    void set_user_data(std::int64_t v) { user_data_ = v; }

private:
    EventSourceState state_;
    std::int64_t user_data_ = 0;
};

class Event final : public Object {
public:
    explicit Event(EventData data) : Object("event"), data_(std::move(data)) {}

    EventType type() const { return data_.type; }
    void set_type(EventType t) { data_.type = t; }
    EventFlags flags() const { return data_.flags; }
    // Replaces all flags.
    void set_flags(EventFlags f) { data_.flags = f; }
    std::int64_t integer_field(EventField f) const { return data_.field(f); }
    void set_integer_field(EventField f, std::int64_t v) { data_.fields[f] = v; }
    Point location() const { return data_.location; }
    void set_location(Point p) { data_.location = p; }
    const EventData& data() const { return data_; }

private:
    EventData data_;
};

// Creation; each returns null when it fails (see ScopedCreationFailure).
// Events made from a source carry its state in field 45 and its user data in
// field 42; a null source is allowed and gives the combined session state.
Ref<EventSource> event_source_create(EventSourceState state);
// An empty (null-type) event at the pointer's current location.
Ref<Event> event_create(EventSource* source);
// Starts with the current keyboard flags (see set_keyboard_flags).
Ref<Event> event_create_keyboard(EventSource* source, std::uint16_t keycode, bool key_down);
Ref<Event> event_create_mouse(EventSource* source, EventType type, Point location,
                              std::uint32_t button);
// Up to three wheels; wheel 1 is vertical, wheel 2 horizontal.
Ref<Event> event_create_scroll_wheel(EventSource* source, ScrollUnit unit,
                                     std::uint32_t wheel_count, std::int32_t wheel1,
                                     std::int32_t wheel2, std::int32_t wheel3);

// Posts an event (the caller keeps its reference) at a location: it passes the
// taps of that location and every later one, then is delivered.
void event_post(TapLocation location, Event* event);

// One posted event as the recorder saw it.
struct PostedEvent {
    TapLocation location;
    EventData posted;                    // as handed to event_post
    std::optional<EventData> delivered;  // what came out of the last tap; none when dropped
};
std::vector<PostedEvent> posted_events();
void clear_posted_events();

// Event taps: the hook an event-tap stand-in plugs into. A filter gets the
// event and returns the event to pass on (the same one, changed or not, or
// another), or null to drop it. Filters run on the posting thread, outside
// every lock of this module, in order of location, then of installation.
using TapId = std::uint64_t;
using TapFilter = std::function<Ref<Event>(Ref<Event>)>;
TapId install_event_tap(TapLocation location, TapFilter filter);
// Later posts skip the tap; its record stays readable.
void remove_event_tap(TapId id);
// What the tap let through, in order.
std::vector<EventData> tap_let_through(TapId id);

// Test controls.
enum class Creation { EventSource, Event, KeyboardEvent, MouseEvent, ScrollWheelEvent };
// While alive, creations of `what` fail after `succeed_first` more successes.
// Scopes of one kind nest; the innermost holds.
class ScopedCreationFailure {
public:
    explicit ScopedCreationFailure(Creation what, int succeed_first = 0);
    ~ScopedCreationFailure();
    ScopedCreationFailure(const ScopedCreationFailure&) = delete;
    ScopedCreationFailure& operator=(const ScopedCreationFailure&) = delete;

private:
    Creation what_;
    int previous_;
};
// The pointer location that empty events report.
void set_pointer_location(Point p);
Point pointer_location();
// The modifier flags that new keyboard events start with.
void set_keyboard_flags(EventFlags flags);

}  // namespace sys
