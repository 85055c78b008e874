// AppKit's mouse events and local event monitors. A monitor sees the events
// its mask selects before the window does and returns the event to pass on,
// or nothing to swallow it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "sys/cg_event.h"

namespace sys {

// One mouse event as AppKit hands it over; the type numbers are AppKit's
// (the same as CoreGraphics' for mouse events).
struct MouseEvent {
    EventType type = EventType::MouseMoved;
    double delta_x = 0;
    double delta_y = 0;
    int window = 0;  // number of the window under the mouse
};

using EventMask = std::uint64_t;
constexpr EventMask event_mask_for(EventType type) {
    return EventMask{1} << static_cast<std::uint32_t>(type);
}

// The transcript's name of an event type ("mouse_moved", ...); empty for a
// type that is not a mouse event.
std::string_view event_type_name(EventType type);
std::optional<EventType> event_type_named(std::string_view name);

class NSEvent {
public:
    using Handler = std::function<std::optional<MouseEvent>(const MouseEvent&)>;
    // Identifies an installed monitor; dropping it does not remove it.
    using Monitor = std::shared_ptr<const void>;

    // Installs a local monitor; none when the platform refuses one.
    static Monitor add_local_monitor_for_events_matching_mask(EventMask mask, Handler handler);
    static void remove_monitor(const Monitor& monitor);

    // The monitors the event passes, in order of installation; the event
    // that comes out, or none when one swallowed it.
    static std::optional<MouseEvent> run_local_monitors(MouseEvent event);

    // Test controls.
    static void fail_monitor_creation(bool fail);
    static std::size_t installed_monitors();
    static void reset_for_tests();
};

}  // namespace sys
