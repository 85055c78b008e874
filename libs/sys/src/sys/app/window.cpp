/*
 * Implements window state and records each change in the transcript under the window's number.
 * make_window constructs the window, records it through created(), then lists it. Closing is
 * one-way: after close, order_window does nothing, a second close does nothing, and visible stays
 * false.
 */
#include "sys/app/window.h"

#include <atomic>

#include "sys/app/application.h"
#include "sys/app/transcript.h"
#include "sys/app/ui_engine.h"

namespace sys {
namespace {

// Atomic, so windows made on any thread get distinct numbers, from 1 up.
std::atomic<int> next_number{1};

// A frame is written as the array [x, y, width, height].
transcript::Json json_of(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

Window::Window(Rect content_rect, std::uint64_t style_mask, BackingStoreType backing, bool defer)
    : number_(next_number.fetch_add(1)),
      frame_(content_rect),
      style_mask_(style_mask),
      backing_(backing),
      defer_(defer) {}

Window::~Window() = default;

// Runs after construction because class_name is virtual: inside the constructor a subclass would
// still report "NSWindow".
void Window::created() {
    transcript::record("window_created", {{"window", number_},
                                          {"class", class_name()},
                                          {"frame", json_of(frame_)},
                                          {"style_mask", style_mask_},
                                          {"backing", static_cast<std::uint32_t>(backing_)},
                                          {"defer", defer_}});
}

void Window::awake_from_nib() { transcript::record("awake_from_nib", {{"window", number_}}); }

void Window::order_window(WindowOrderingMode place, int relative_to) {
    if (closed_) return;
    // Above and Below both make the window visible; only Out hides it, and relative_to is only
    // recorded.
    visible_ = place != WindowOrderingMode::Out;
    transcript::record("order_window", {{"window", number_},
                                        {"place", static_cast<std::int32_t>(place)},
                                        {"relative_to", relative_to}});
}

// No closed check here: a closed window's frame still changes and is recorded.
void Window::set_frame(Rect frame, bool display) {
    frame_ = frame;
    transcript::record("frame", {{"window", number_}, {"frame", json_of(frame_)}, {"display", display}});
}

// shared_from_this needs the window owned by a shared_ptr, as make_window does; a null controller
// clears the content and keeps the frame.
void Window::set_content_view_controller(std::shared_ptr<ui::ViewController> controller) {
    content_ = std::move(controller);
    if (content_) {
        content_->attach_to(shared_from_this());
        frame_.width = ui::ViewController::kDefaultWidth;
        frame_.height = ui::ViewController::kDefaultHeight;
    }
    transcript::record("content_view_controller", {{"window", number_}, {"frame", json_of(frame_)}});
}

void Window::set_appearance(std::optional<std::string> name) {
    appearance_ = std::move(name);
    // No name is recorded as JSON null.
    transcript::record("appearance", {{"window", number_},
                                      {"name", appearance_ ? transcript::Json(*appearance_) : nullptr}});
}

void Window::close() {
    if (closed_) return;
    // Set before the application is told, so a close reached again from window_did_close returns
    // at once.
    closed_ = true;
    visible_ = false;
    transcript::record("window_closed", {{"window", number_}});
    Application::shared().window_did_close(*this);
}

}  // namespace sys
