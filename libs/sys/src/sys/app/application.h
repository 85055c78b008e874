// AppKit's application object and its entry point. `NSApplicationMain`
// loads the main interface (the app's equivalent of the bundle's interface
// file: it makes the delegate and the main window), orders the windows
// front, finishes launching and runs the main run loop, which drains the
// main queue. On Linux there is no window server: the run loop takes its UI
// events from the headless run's script (see headless.h).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sys/app/events.h"
#include "sys/app/window.h"

namespace sys {

class Application;

enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

// The callbacks AppKit sends to the application's delegate; the defaults are
// AppKit's behaviour for a delegate that does not implement them.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void application_did_finish_launching(Application&) {}
    virtual bool application_should_open_untitled_file(Application&) { return true; }
    virtual bool application_should_terminate_after_last_window_closed(Application&) { return false; }
    virtual TerminateReply application_should_terminate(Application&) { return TerminateReply::Now; }
};

// The equivalent of the bundle's main interface file.
struct MainInterface {
    std::function<std::shared_ptr<ApplicationDelegate>()> make_delegate;
    std::function<std::shared_ptr<Window>()> make_main_window;
};
// Called by the app before `main` runs (from a static initialiser), as the
// bundle names its interface file.
bool set_main_interface(MainInterface interface);

class Application {
public:
    // NSApp: created on first use, never destroyed.
    static Application& shared();

    void set_delegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

    // activateIgnoringOtherApps:
    void activate_ignoring_other_apps(bool flag);
    bool is_active() const { return active_; }
    // terminate:, with the sender (a window, or none).
    void terminate(const Window* sender);
    bool terminated() const { return terminated_; }

    bool finished_launching() const { return launched_; }
    const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
    std::shared_ptr<Window> window_numbered(int number) const;

    // What AppKit does on the platform's behalf, step by step; the headless
    // run and tests drive these.
    void load_main_interface();
    void order_front_loaded_windows();
    void finish_launching();
    // A request to open an untitled window (e.g. the Dock icon clicked);
    // true when the delegate allows it.
    bool open_untitled_file();
    // A mouse event from the window server: local monitors, then its window.
    void send_event(const MouseEvent& event);
    void window_did_close(Window& window);
    void add_window(std::shared_ptr<Window> window) { windows_.push_back(std::move(window)); }

    // Test control: forgets windows, delegate and state (another application
    // is active again); shuts the windows' UIs down.
    void reset_for_tests();

private:
    Application() = default;
    std::shared_ptr<ApplicationDelegate> delegate_;
    std::vector<std::shared_ptr<Window>> windows_;
    bool active_ = false;  // another application is in front at launch
    bool launched_ = false;
    bool terminated_ = false;
};

// Runs the application; returns the exit status. The arguments are recorded
// as given.
int NSApplicationMain(int argc, char** argv);

}  // namespace sys
