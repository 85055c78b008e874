#include "sys/app/application.h"

#include <cstdio>
#include <optional>

#include "sys/app/headless.h"
#include "sys/app/transcript.h"
#include "sys/app/ui_engine.h"
#include "sys/app/ui_plugins.h"

namespace sys {
namespace {

std::optional<MainInterface>& main_interface() {
    static auto* interface = new std::optional<MainInterface>;
    return *interface;
}

}  // namespace

bool set_main_interface(MainInterface interface) {
    main_interface() = std::move(interface);
    return true;
}

namespace detail {
void add_to_window_list(std::shared_ptr<Window> window) { Application::shared().add_window(std::move(window)); }
}  // namespace detail

Application& Application::shared() {
    static Application* app = new Application;
    return *app;
}

void Application::activate_ignoring_other_apps(bool flag) {
    active_ = true;
    transcript::record("activate", {{"ignoring_other_apps", flag}});
}

void Application::terminate(const Window* sender) {
    TerminateReply reply = delegate_ ? delegate_->application_should_terminate(*this) : TerminateReply::Now;
    transcript::record("terminate", {{"sender", sender ? transcript::Json(sender->number()) : nullptr},
                                     {"cancelled", reply == TerminateReply::Cancel}});
    if (reply != TerminateReply::Cancel) terminated_ = true;
}

std::shared_ptr<Window> Application::window_numbered(int number) const {
    for (const auto& w : windows_)
        if (w->number() == number) return w;
    return nullptr;
}

void Application::load_main_interface() {
    const auto& interface = main_interface();
    if (!interface) {
        transcript::record("no_main_interface");
        return;
    }
    if (interface->make_delegate) set_delegate(interface->make_delegate());
    std::shared_ptr<Window> window;
    if (interface->make_main_window) window = interface->make_main_window();
    if (window) window->awake_from_nib();
}

void Application::order_front_loaded_windows() {
    // A copy: ordering may create windows.
    auto windows = windows_;
    for (const auto& w : windows) w->order_window(WindowOrderingMode::Above, 0);
}

void Application::finish_launching() {
    launched_ = true;
    transcript::record("did_finish_launching");
    if (delegate_) delegate_->application_did_finish_launching(*this);
}

bool Application::open_untitled_file() {
    bool answer = delegate_ ? delegate_->application_should_open_untitled_file(*this) : true;
    transcript::record("untitled_file", {{"answer", answer}});
    return answer;
}

void Application::send_event(const MouseEvent& event) {
    mouse_moved_by(event.delta_x, event.delta_y);
    auto passed = NSEvent::run_local_monitors(event);
    transcript::record("event", {{"window", event.window},
                                 {"type", event_type_name(event.type)},
                                 {"delivered", passed.has_value()}});
}

void Application::window_did_close(Window&) {
    for (const auto& w : windows_)
        if (w->is_visible()) return;
    bool quit = delegate_ && delegate_->application_should_terminate_after_last_window_closed(*this);
    transcript::record("last_window_closed", {{"terminate", quit}});
    if (quit) terminate(nullptr);
}

void Application::reset_for_tests() {
    for (const auto& w : windows_)
        if (const auto& controller = w->content_view_controller()) controller->messenger()->shutdown();
    windows_.clear();
    delegate_.reset();
    active_ = launched_ = terminated_ = false;
    ui::MultipleWindowsPlugin::reset_for_tests();
}

int NSApplicationMain(int argc, char** argv) {
    // Without its transcript a scripted run would fail unseen: stop before
    // anything is launched.
    if (auto opened = transcript::open_from_environment(); !opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    headless::TranscriptLog log;
    transcript::Json arguments = transcript::Json::array();
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i] ? argv[i] : "");
    transcript::record("launch", {{"arguments", std::move(arguments)}});

    auto script = headless::Script::from_environment();
    if (!script) {
        std::fprintf(stderr, "%s\n", script.error().c_str());
        return 1;
    }
    Application& app = Application::shared();
    if (*script) return (*script)->run(app);
    return headless::run_without_script(app);
}

}  // namespace sys
