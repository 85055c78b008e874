/*
 * Hosts the UI in the main window and serves the host method channel for it and for every further
 * window. awake_from_nib starts the core library, installs the view controller while keeping the
 * frame, makes the host channel on the controller's registrar and registers the plug-ins; the
 * window-created callback does the same with the smaller plug-in set for each further window.
 * Every channel's handler calls handle_host_call on this window, which dispatches by method name
 * to theme, termination, audio permission, cursor nudging and the relative-mouse mode.
 */
#include "main_flutter_window.h"

#include <string>

#include "core_library.h"
#include "generated_plugin_registrant.h"
#include "relative_mouse.h"
#include "sys/app/application.h"
#include "sys/app/media_capture.h"
#include "sys/app/screen.h"
#include "sys/app/ui_plugins.h"
#include "sys/cg_event.h"
#include "sys/main_queue.h"

using sys::ui::MethodCall;
using sys::ui::MethodResult;
using sys::ui::Value;

MainFlutterWindow::MainFlutterWindow(sys::Rect content_rect, std::uint64_t style_mask,
                                     sys::BackingStoreType backing, bool defer)
    : sys::Window(content_rect, style_mask, backing, defer) {}

void MainFlutterWindow::awake_from_nib() {
    nimbrel_core_main();
    auto controller = sys::ui::ViewController::create();
    // Taking the controller sizes the window to its view: keep the frame.
    sys::Rect frame = this->frame();
    set_content_view_controller(controller);
    set_frame(frame, true);
    setMethodHandler(controller->registrar_for_plugin(kHostPluginKey));
    RegisterGeneratedPlugins(*controller);
    // The callback holds a shared pointer to this window, so this window stays alive while the
    // plug-in keeps the callback, and further windows' channels are handled by this window.
    auto self = std::static_pointer_cast<MainFlutterWindow>(shared_from_this());
    sys::ui::MultipleWindowsPlugin::set_on_window_created(
        [self](const std::shared_ptr<sys::ui::ViewController>& further) {
            self->setMethodHandler(further->registrar_for_plugin(kHostPluginKey));
            RegisterFurtherWindowPlugins(*further);
        });
    sys::Window::awake_from_nib();
}

void MainFlutterWindow::order_window(sys::WindowOrderingMode place, int relative_to) {
    sys::Window::order_window(place, relative_to);
    sys::ui::WindowManagementPlugin::hidden_window_at_launch(*this);
}

void MainFlutterWindow::setMethodHandler(const std::shared_ptr<sys::ui::Registrar>& registrar) {
    // A new channel per call; the handler's captures keep the registrar, this window and the
    // channel itself alive, the channel being passed on as the target for relative-mouse deltas.
    auto channel = std::make_shared<sys::ui::MethodChannel>(kHostChannelName, registrar->messenger());
    auto window = std::static_pointer_cast<MainFlutterWindow>(shared_from_this());
    channel->set_method_call_handler(
        [registrar, window, channel](const MethodCall& call, const MethodResult& result) {
            window->handle_host_call(call, result, *registrar, channel);
        });
}

namespace {

// "light" unless the arguments hold a text "themeName". Arguments that are
// not a map count as an empty one, so the call is answered all the same.
std::string theme_of(const Value& arguments) {
    if (const sys::ui::Map* map = sys::ui::text_map(arguments))
        if (const Value* name = sys::ui::find(*map, "themeName"))
            if (const std::string* text = name->get<std::string>()) return *text;
    return "light";
}

struct Offsets {
    std::int64_t dx = 0;
    std::int64_t dy = 0;
};

// {"dx": n, "dy": n} or [dx, dy]; what is missing or not an integer is 0.
Offsets offsets_of(const Value& arguments) {
    using sys::ui::integer;
    if (const sys::ui::Map* map = sys::ui::text_map(arguments))
        return {integer(sys::ui::find(*map, "dx")).value_or(0), integer(sys::ui::find(*map, "dy")).value_or(0)};
    if (const sys::ui::List* list = arguments.get<sys::ui::List>())
        return {integer(list->size() > 0 ? &(*list)[0] : nullptr).value_or(0),
                integer(list->size() > 1 ? &(*list)[1] : nullptr).value_or(0)};
    return {};
}

// The cursor position, origin at the top left; none without event and screen.
std::optional<sys::Point> cursor_position() {
    // The fallback flips AppKit's bottom-up y with the first screen's height: y 100 on a screen
    // 1080 high gives 980.
    if (auto event = sys::event_create(nullptr)) return event->location();
    auto screen = sys::first_screen_frame();
    if (!screen) return std::nullopt;
    sys::Point location = sys::mouse_location();
    return sys::Point{location.x, screen->height - location.y};
}

// Audio capture permission as 0 undecided, 1 granted, -1 denied or restricted; a status outside
// the switch also gives -1.
std::int64_t record_audio_permission() {
    switch (sys::AVCaptureDevice::authorization_status_for_media_type(sys::AVMediaType::Audio)) {
    case sys::AVAuthorizationStatus::NotDetermined: return 0;
    case sys::AVAuthorizationStatus::Authorized: return 1;
    case sys::AVAuthorizationStatus::Denied:
    case sys::AVAuthorizationStatus::Restricted: return -1;
    }
    return -1;
}

}  // namespace

void MainFlutterWindow::handle_host_call(const MethodCall& call, const MethodResult& result,
                                         const sys::ui::Registrar& registrar,
                                         const std::shared_ptr<sys::ui::MethodChannel>& channel) {
    const std::string& method = call.method;
    if (method == "setWindowTheme") {
        std::string theme = theme_of(call.arguments);
        // With no view or no window the appearance is left as is, yet the call still succeeds; any
        // theme other than exactly "light", such as "dark" or "Light", selects dark aqua.
        if (auto view = registrar.view())
            if (auto window = view->window())
                window->set_appearance(std::string(theme == "light" ? sys::NSAppearanceNameAqua
                                                                    : sys::NSAppearanceNameDarkAqua));
        result.success();
    } else if (method == "terminate") {
        sys::Application::shared().terminate(this);
        result.success();
    } else if (method == "canRecordAudio") {
        result.success(record_audio_permission());
    } else if (method == "requestRecordAudio") {
        // Answered on the main queue: the platform calls back on a thread of
        // its own.
        sys::AVCaptureDevice::request_access_for_media_type(sys::AVMediaType::Audio, [result](bool granted) {
            sys::MainQueue::instance().async([result, granted] { result.success(granted); });
        });
    } else if (method == "bumpMouse") {
        Offsets offsets = offsets_of(call.arguments);
        auto position = cursor_position();
        if (!position) {
            result.success(false);
            return;
        }
        // Moves the cursor on display 0 by the offsets: at (100, 200) with {"dx": 5, "dy": -3} it
        // goes to (105, 197).
        sys::display_move_cursor_to_point(
            0, {position->x + static_cast<double>(offsets.dx), position->y + static_cast<double>(offsets.dy)});
        // Outside relative-mouse mode the mouse is re-associated with the cursor after the move;
        // while the mode is on it stays detached.
        if (!RelativeMouseState::shared()->enabled) sys::associate_mouse_and_cursor_position(true);
        result.success(true);
    } else if (method == "enableNativeRelativeMouseMode") {
        // False when the mouse cannot be detached or no event monitor is made; the channel given
        // becomes the target of the deltas.
        result.success(enableNativeRelativeMouseMode(channel));
    } else if (method == "disableNativeRelativeMouseMode") {
        disableNativeRelativeMouseMode();
        result.success(true);
    } else {
        result.not_implemented();
    }
}
