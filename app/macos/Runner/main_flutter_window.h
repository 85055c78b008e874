// The main window: hosts the UI, registers the plug-ins and serves the host
// method channel, for itself and for every further window the
// multiple-windows plug-in creates.
#pragma once

#include <memory>

#include "sys/app/ui_channel.h"
#include "sys/app/ui_engine.h"
#include "sys/app/window.h"

inline constexpr const char* kHostChannelName = "org.nimbrel.nimbrel/host";
// The key of the registrar the host channel is made on.
inline constexpr const char* kHostPluginKey = "NimbrelPlugin";

class MainFlutterWindow : public sys::Window {
public:
    // initWithContentRect:styleMask:backing:defer:, forwarded as given.
    MainFlutterWindow(sys::Rect content_rect, std::uint64_t style_mask, sys::BackingStoreType backing,
                      bool defer);

    std::string_view class_name() const override { return "MainFlutterWindow"; }
    void awake_from_nib() override;
    void order_window(sys::WindowOrderingMode place, int relative_to) override;

    // Sets up the host channel on a registrar, with this window as the
    // handler's window.
    void setMethodHandler(const std::shared_ptr<sys::ui::Registrar>& registrar);

private:
    void handle_host_call(const sys::ui::MethodCall& call, const sys::ui::MethodResult& result,
                          const sys::ui::Registrar& registrar,
                          const std::shared_ptr<sys::ui::MethodChannel>& channel);

    // Native relative-mouse mode (relative_mouse.cpp).
    static bool enableNativeRelativeMouseMode(const std::shared_ptr<sys::ui::MethodChannel>& channel);
    static void disableNativeRelativeMouseMode();
};
