// The equivalent of the bundle's main interface file: it names AppDelegate
// as the application's delegate and MainFlutterWindow as the main window
// (in the bundle's file both under the module Orv_Nimbrel_MacOS), which
// AppKit makes when it loads the interface.
#include "app_delegate.h"
#include "main_flutter_window.h"
#include "sys/app/application.h"

namespace {

constexpr sys::Rect kMainWindowContentRect{320, 180, 1280, 720};

[[maybe_unused]] const bool main_interface_named = sys::set_main_interface({
    [] { return std::make_shared<AppDelegate>(); },
    [] {
        return sys::make_window<MainFlutterWindow>(kMainWindowContentRect,
                                                   sys::window_style::Titled | sys::window_style::Closable |
                                                       sys::window_style::Miniaturizable |
                                                       sys::window_style::Resizable,
                                                   sys::BackingStoreType::Buffered, false);
    },
});

}  // namespace
