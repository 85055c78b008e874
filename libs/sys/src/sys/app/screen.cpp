/*
 * Simulates the first screen's frame, the mouse-cursor association and cursor moves over one
 * mutex-guarded state, and records association attempts and cursor moves in the transcript. Queued
 * error codes are returned, one per call, by the next association calls.
 */
#include "sys/app/screen.h"

#include <cmath>
#include <deque>
#include <mutex>

#include "sys/app/transcript.h"

namespace sys {
namespace {

constexpr Rect kDefaultScreen{0, 0, 1440, 900};

struct State {
    std::mutex mutex;
    std::optional<Rect> screen = kDefaultScreen;
    bool associated = true;
    std::deque<CGError> failures;
};

State& state() {
    static State* s = new State;
    return *s;
}

}  // namespace

std::optional<Rect> first_screen_frame() {
    std::lock_guard lock(state().mutex);
    return state().screen;
}

CGError associate_mouse_and_cursor_position(bool connected) {
    State& s = state();
    CGError result = kCGErrorSuccess;
    {
        std::lock_guard lock(s.mutex);
        if (!s.failures.empty()) {
            result = s.failures.front();
            s.failures.pop_front();
        }
        // A failing call leaves the association as it was: after fail_next_associations({c}), the
        // first call returns c and changes nothing, and the second call succeeds and applies.
        if (result == kCGErrorSuccess) s.associated = connected;
    }
    transcript::record("associate", {{"connected", connected}, {"result", result}});
    return result;
}

bool mouse_and_cursor_associated() {
    std::lock_guard lock(state().mutex);
    return state().associated;
}

CGError display_move_cursor_to_point(DisplayId display, Point point) {
    set_pointer_location(point);
    transcript::record("cursor_move", {{"display", display}, {"x", point.x}, {"y", point.y}});
    return kCGErrorSuccess;
}

Point mouse_location() {
    Point p = pointer_location();
    // Flips y using the screen height: on the default 900-high screen, a pointer y of 100 gives
    // 800; with no screen, y is left as it is.
    if (auto screen = first_screen_frame()) p.y = screen->height - p.y;
    return p;
}

void mouse_moved_by(double dx, double dy) {
    // Deltas are dropped while mouse and cursor are not associated, and non-finite deltas never
    // reach the pointer.
    if (!mouse_and_cursor_associated() || !std::isfinite(dx) || !std::isfinite(dy)) return;
    Point p = pointer_location();
    set_pointer_location({p.x + dx, p.y + dy});
}

void set_first_screen_frame(std::optional<Rect> frame) {
    std::lock_guard lock(state().mutex);
    state().screen = frame;
}

void fail_next_associations(std::vector<CGError> codes) {
    std::lock_guard lock(state().mutex);
    state().failures.assign(codes.begin(), codes.end());
}

void reset_screen_and_cursor_for_tests() {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.screen = kDefaultScreen;
        s.associated = true;
        s.failures.clear();
    }
    set_pointer_location({0, 0});
}

}  // namespace sys
