/*
 * Registers each UI plug-in with the registrar the registry hands out under its class name, in the
 * order of a template type list; the main window gets the full set, further windows a smaller one.
 */
#include "generated_plugin_registrant.h"

#include "sys/app/ui_plugins.h"

namespace {

using namespace sys::ui;

// The fold over the comma operator runs each plug-in's registration left to right, so the type
// list's order is the registration order.
template <class... Plugin>
void register_in_order(PluginRegistry& registry) {
    (Plugin::register_with_registrar(registry.registrar_for_plugin(Plugin::class_name)), ...);
}

}  // namespace

void RegisterGeneratedPlugins(PluginRegistry& registry) {
    register_in_order<DragAndDropPlugin, MultipleWindowsPlugin, DeviceInformationPlugin, FileSelectionPlugin,
                      CustomCursorsPlugin, PackageInformationPlugin, PathLookupPlugin, ScreenInformationPlugin,
                      SqliteDatabasePlugin, RgbaTextureRendererPlugin, DeepLinksPlugin, UrlLaunchingPlugin,
                      VideoPlaybackPlugin, WakeLockPlugin, WindowManagementPlugin, WindowSizePlugin>(registry);
}

// No multiple windows, file selection, screen information, video playback
// or window management in a further window.
void RegisterFurtherWindowPlugins(PluginRegistry& registry) {
    register_in_order<DragAndDropPlugin, DeviceInformationPlugin, CustomCursorsPlugin, PackageInformationPlugin,
                      PathLookupPlugin, SqliteDatabasePlugin, DeepLinksPlugin, UrlLaunchingPlugin, WakeLockPlugin,
                      WindowSizePlugin, RgbaTextureRendererPlugin>(registry);
}
