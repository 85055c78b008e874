// Stand-ins for the UI toolkit's plug-ins. A plug-in registers itself with
// the registrar handed out under its class name; the stand-ins record the
// registration and otherwise do nothing, except the two whose behaviour the
// app relies on: multiple windows (creates further windows and reports each
// to a callback) and window management (its hidden-at-launch hook).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "sys/app/ui_engine.h"

namespace sys {
class Window;
}

namespace sys::ui {

// Records {"plugin": {"window": n, "key": key}}.
void record_registration(const Registrar& registrar);

template <std::size_t N>
struct ClassName {
    constexpr ClassName(const char (&s)[N]) { std::copy_n(s, N, text); }
    char text[N];
};

// A plug-in that only registers.
template <ClassName Name>
class StandInPlugin {
public:
    static constexpr std::string_view class_name{Name.text};
    static void register_with_registrar(const std::shared_ptr<Registrar>& registrar) {
        record_registration(*registrar);
    }
};

using DragAndDropPlugin = StandInPlugin<"DragAndDropPlugin">;
using DeviceInformationPlugin = StandInPlugin<"DeviceInformationPlugin">;
using FileSelectionPlugin = StandInPlugin<"FileSelectionPlugin">;
using CustomCursorsPlugin = StandInPlugin<"CustomCursorsPlugin">;
using PackageInformationPlugin = StandInPlugin<"PackageInformationPlugin">;
using PathLookupPlugin = StandInPlugin<"PathLookupPlugin">;
using ScreenInformationPlugin = StandInPlugin<"ScreenInformationPlugin">;
using SqliteDatabasePlugin = StandInPlugin<"SqliteDatabasePlugin">;
using RgbaTextureRendererPlugin = StandInPlugin<"RgbaTextureRendererPlugin">;
using DeepLinksPlugin = StandInPlugin<"DeepLinksPlugin">;
using UrlLaunchingPlugin = StandInPlugin<"UrlLaunchingPlugin">;
using VideoPlaybackPlugin = StandInPlugin<"VideoPlaybackPlugin">;
using WakeLockPlugin = StandInPlugin<"WakeLockPlugin">;
using WindowSizePlugin = StandInPlugin<"WindowSizePlugin">;

class MultipleWindowsPlugin {
public:
    static constexpr std::string_view class_name{"MultipleWindowsPlugin"};
    using WindowCreatedCallback = std::function<void(const std::shared_ptr<ViewController>&)>;

    static void register_with_registrar(const std::shared_ptr<Registrar>& registrar);
    // The callback told about every further window, with its controller.
    static void set_on_window_created(WindowCreatedCallback callback);
    // What the UI asks the plug-in for: a further window hosting its own UI,
    // reported to the callback, then ordered front.
    static std::shared_ptr<Window> create_window();

    static void reset_for_tests();
};

class WindowManagementPlugin {
public:
    static constexpr std::string_view class_name{"WindowManagementPlugin"};

    static void register_with_registrar(const std::shared_ptr<Registrar>& registrar) {
        record_registration(*registrar);
    }
    // The hook a window calls each time it is ordered, so that a window the
    // UI wants hidden at launch is ordered out again.
    static void hidden_window_at_launch(Window& window);
};

}  // namespace sys::ui
