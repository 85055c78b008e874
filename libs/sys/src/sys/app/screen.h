// Screens and the cursor, as the app runner sees them: the first screen's
// frame (origin at the bottom left, as AppKit gives it), the cursor's
// association with the mouse, cursor moves, and the mouse location AppKit
// reports. The cursor's position is the pointer location of the event layer
// (global display coordinates, origin at the top left), so an event created
// without a source reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sys/cg_event.h"

namespace sys {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// CoreGraphics error codes; 0 is success.
using CGError = std::int32_t;
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;
inline constexpr CGError kCGErrorIllegalArgument = 1001;
inline constexpr CGError kCGErrorCannotComplete = 1004;

using DisplayId = std::uint32_t;

// The frame of the first screen; none when the machine has no screen.
std::optional<Rect> first_screen_frame();

// Ties the cursor to the mouse (true) or detaches it (false).
CGError associate_mouse_and_cursor_position(bool connected);
bool mouse_and_cursor_associated();

// Moves the cursor to a point in global display coordinates.
CGError display_move_cursor_to_point(DisplayId display, Point point);

// The cursor location that AppKit reports: origin at the bottom left of the
// first screen (unflipped when there is no screen).
Point mouse_location();

// The mouse moved by (dx, dy) points: the cursor follows while associated.
void mouse_moved_by(double dx, double dy);

// Test controls.
void set_first_screen_frame(std::optional<Rect> frame);
// The next association calls answer these codes, in order, then success.
void fail_next_associations(std::vector<CGError> codes);
// Back to one 1440x900 screen, an associated cursor at (0, 0), no failures.
void reset_screen_and_cursor_for_tests();

}  // namespace sys
