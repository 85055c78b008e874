/*
 * Keeps the app running with no windows, activates it when launching ends, and passes
 * untitled-file requests that come after launch to the core library.
 */
#include "app_delegate.h"

#include "core_library.h"

bool AppDelegate::application_should_terminate_after_last_window_closed(sys::Application&) { return false; }

bool AppDelegate::application_should_open_untitled_file(sys::Application&) {
    if (launched) handle_applicationShouldOpenUntitledFile();
    return true;
}

// The toolkit's own implementation is not called.
void AppDelegate::application_did_finish_launching(sys::Application&) {
    launched = true;
    sys::Application::shared().activate_ignoring_other_apps(true);
}
