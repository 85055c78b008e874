// Native relative-mouse mode: the cursor is detached from the mouse and the
// mouse's movement goes to the UI in whole points as "onMouseDelta" calls.
// One state serves every window.
#pragma once

#include <memory>

#include "sys/app/events.h"
#include "sys/app/ui_channel.h"

// Mouse moved, left, right and other mouse dragged.
inline constexpr sys::EventMask kRelativeMouseEventMask = 0x80000E0;

class RelativeMouseState {
public:
    // The one instance; created on first use, never destroyed.
    static const std::shared_ptr<RelativeMouseState>& shared();

    bool enabled = false;
    sys::NSEvent::Monitor eventMonitor;
    std::shared_ptr<sys::ui::MethodChannel> deltaChannel;
    double accumulatedDeltaX = 0;
    double accumulatedDeltaY = 0;
};

// What the local monitor does with each event: reports whole points to the
// delta channel, keeps the fractions, and passes the event on unchanged.
std::optional<sys::MouseEvent> observe_relative_mouse_event(const std::weak_ptr<RelativeMouseState>& state,
                                                            const sys::MouseEvent& event);
