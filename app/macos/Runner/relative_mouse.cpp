/*
 * Detaches the mouse from the cursor and turns movement into whole-point "onMouseDelta" calls.
 * Enabling detaches the mouse, resets the accumulators and installs a local event monitor running
 * observe_relative_mouse_event; disabling removes the monitor, clears channel and accumulators and
 * re-attaches the mouse, retrying once after 50 ms. All of it goes through the one shared state,
 * so enabling again from another window only moves the delta channel.
 */
#include "relative_mouse.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "main_flutter_window.h"
#include "sys/app/screen.h"
#include "sys/main_queue.h"
#include "sys/nslog.h"

// The header's mask constant is checked at compile time against the four event types it must
// cover.
static_assert(kRelativeMouseEventMask == (sys::event_mask_for(sys::EventType::MouseMoved) |
                                          sys::event_mask_for(sys::EventType::LeftMouseDragged) |
                                          sys::event_mask_for(sys::EventType::RightMouseDragged) |
                                          sys::event_mask_for(sys::EventType::OtherMouseDragged)));

namespace {

// Accumulated movement is held within what an integer report can carry, so
// taking its whole part is always defined.
constexpr double kMaxAccumulated = std::numeric_limits<std::int32_t>::max();

constexpr auto kRetryDelay = std::chrono::milliseconds(50);

// A delta that is not finite carries no movement.
double finite_or_zero(double d) { return std::isfinite(d) ? d : 0.0; }

}  // namespace

const std::shared_ptr<RelativeMouseState>& RelativeMouseState::shared() {
    // The pointer is allocated and never deleted, so the state is not torn down by static
    // destruction at exit.
    static auto* state = new std::shared_ptr<RelativeMouseState>(std::make_shared<RelativeMouseState>());
    return *state;
}

std::optional<sys::MouseEvent> observe_relative_mouse_event(const std::weak_ptr<RelativeMouseState>& weak,
                                                            const sys::MouseEvent& event) {
    auto state = weak.lock();
    // With the state gone or the mode off the event passes through untouched; the monitor's weak
    // pointer does not keep the state alive.
    if (!state || !state->enabled) return event;
    double delta_x = finite_or_zero(event.delta_x);
    double delta_y = finite_or_zero(event.delta_y);
    if (delta_x == 0 && delta_y == 0) return event;
    // Fractions accumulate: two events of 0.6 give 0.6, then 1.2, which reports dx 1 and keeps
    // 0.2; trunc goes toward zero, so -1.7 reports -1 and keeps -0.7.
    state->accumulatedDeltaX = std::clamp(state->accumulatedDeltaX + delta_x, -kMaxAccumulated, kMaxAccumulated);
    state->accumulatedDeltaY = std::clamp(state->accumulatedDeltaY + delta_y, -kMaxAccumulated, kMaxAccumulated);
    double dx = std::trunc(state->accumulatedDeltaX);
    double dy = std::trunc(state->accumulatedDeltaY);
    if (dx == 0 && dy == 0) return event;
    state->accumulatedDeltaX -= dx;
    state->accumulatedDeltaY -= dy;
    // Without a channel the whole points are still taken out of the accumulators, so they are
    // dropped, not kept.
    if (state->deltaChannel)
        state->deltaChannel->invoke_method(
            "onMouseDelta", sys::ui::text_map({{"dx", static_cast<std::int64_t>(dx)},
                                               {"dy", static_cast<std::int64_t>(dy)}}));
    return event;
}

bool MainFlutterWindow::enableNativeRelativeMouseMode(const std::shared_ptr<sys::ui::MethodChannel>& channel) {
    const auto& state = RelativeMouseState::shared();
    // Already enabled: only the delta channel changes; monitor and accumulators stay.
    if (state->enabled) {
        state->deltaChannel = channel;
        return true;
    }
    // Detaching comes first; if it fails nothing has changed yet and false is returned.
    if (sys::CGError error = sys::associate_mouse_and_cursor_position(false); error != sys::kCGErrorSuccess) {
        sys::NSLog("[Nimbrel] Failed to dissociate mouse from cursor position: {}", error);
        return false;
    }
    state->deltaChannel = channel;
    state->accumulatedDeltaX = 0;
    state->accumulatedDeltaY = 0;
    std::weak_ptr<RelativeMouseState> weak = state;
    state->eventMonitor = sys::NSEvent::add_local_monitor_for_events_matching_mask(
        kRelativeMouseEventMask, [weak](const sys::MouseEvent& event) { return observe_relative_mouse_event(weak, event); });
    // Without a monitor the mouse is re-attached and the channel dropped, leaving the state as
    // when disabled.
    if (state->eventMonitor) {
        state->enabled = true;
        return true;
    }
    sys::NSLog("[Nimbrel] Failed to create event monitor for relative mouse mode");
    sys::associate_mouse_and_cursor_position(true);
    state->deltaChannel.reset();
    return false;
}

void MainFlutterWindow::disableNativeRelativeMouseMode() {
    const auto& state = RelativeMouseState::shared();
    // Calls while not enabled do nothing.
    if (!state->enabled) return;
    state->enabled = false;
    if (state->eventMonitor) {
        sys::NSEvent::remove_monitor(state->eventMonitor);
        state->eventMonitor.reset();
    }
    state->deltaChannel.reset();
    state->accumulatedDeltaX = 0;
    state->accumulatedDeltaY = 0;
    if (sys::CGError error = sys::associate_mouse_and_cursor_position(true); error != sys::kCGErrorSuccess) {
        sys::NSLog("[Nimbrel] Failed to re-associate mouse with cursor position: {}, scheduling retry...", error);
        sys::MainQueue::instance().after(kRetryDelay, [] {
            // Re-enabled meanwhile: the mouse must stay detached.
            if (RelativeMouseState::shared()->enabled) return;
            if (sys::CGError again = sys::associate_mouse_and_cursor_position(true); again != sys::kCGErrorSuccess)
                sys::NSLog("[Nimbrel] Retry failed to re-associate mouse: {}. Cursor may remain locked.", again);
        });
    }
}
