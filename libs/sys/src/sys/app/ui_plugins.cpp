/*
 * Records plug-in registrations and creates the multiple-windows plug-in's further windows.
 * create_window makes a titled, closable, miniaturizable, resizable window, gives it a fresh view
 * controller, reports that controller to the process-wide callback, and only then orders the
 * window front.
 */
#include "sys/app/ui_plugins.h"

#include <mutex>

#include "sys/app/transcript.h"
#include "sys/app/window.h"

namespace sys::ui {
namespace {

// Main thread only, like the plug-in itself.
MultipleWindowsPlugin::WindowCreatedCallback& on_window_created() {
    // Allocated once and never freed.
    static auto* callback = new MultipleWindowsPlugin::WindowCreatedCallback;
    return *callback;
}

// Where the plug-in puts a further window when the UI names no frame.
constexpr Rect kFurtherWindowFrame{120, 120, 640, 480};

}  // namespace

void record_registration(const Registrar& registrar) {
    // Taken from the messenger, so it is 0 when the controller is not yet the content of a window.
    int window = registrar.messenger()->window();
    transcript::record("plugin", {{"window", window}, {"key", registrar.key()}});
}

void MultipleWindowsPlugin::register_with_registrar(const std::shared_ptr<Registrar>& registrar) {
    record_registration(*registrar);
}

void MultipleWindowsPlugin::set_on_window_created(WindowCreatedCallback callback) {
    on_window_created() = std::move(callback);
    // Setting an empty callback records "set": false.
    transcript::record("window_created_callback", {{"set", static_cast<bool>(on_window_created())}});
}

std::shared_ptr<Window> MultipleWindowsPlugin::create_window() {
    // The frame starts at (120, 120, 640, 480); set_content_view_controller then sizes it to 800
    // by 600, keeping the origin.
    auto window = make_window<Window>(kFurtherWindowFrame,
                                      window_style::Titled | window_style::Closable |
                                          window_style::Miniaturizable | window_style::Resizable,
                                      BackingStoreType::Buffered, false);
    auto controller = ViewController::create();
    // Attached before the callback runs, so the callback sees the controller's window number.
    window->set_content_view_controller(controller);
    // A copy: the callback may set a new callback.
    if (auto callback = on_window_created()) callback(controller);
    // Ordered front only after the callback, so whatever it sets up is in place first.
    window->order_window(WindowOrderingMode::Above, 0);
    return window;
}

void MultipleWindowsPlugin::reset_for_tests() { on_window_created() = nullptr; }

// Only records the call; the window is not ordered out here.
void WindowManagementPlugin::hidden_window_at_launch(Window& window) {
    transcript::record("hidden_at_launch_hook", {{"window", window.number()}});
}

}  // namespace sys::ui
