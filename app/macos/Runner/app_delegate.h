// The application delegate: keeps the app open when its last window closes,
// activates it once launched, and hands untitled-file requests that arrive
// after launch to the core library.
#pragma once

#include "sys/app/ui_engine.h"

class AppDelegate : public sys::ui::AppDelegateBase {
public:
    // True once launching has finished; requests before then (AppKit's own,
    // during launch) do not reach the core library.
    bool launched = false;

    bool application_should_terminate_after_last_window_closed(sys::Application&) override;
    bool application_should_open_untitled_file(sys::Application&) override;
    void application_did_finish_launching(sys::Application&) override;
};
