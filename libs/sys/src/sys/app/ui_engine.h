// The UI toolkit's desktop embedding: the view controller that hosts one UI
// (with its messenger and view) and hands out plug-in registrars by key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sys/app/application.h"
#include "sys/app/screen.h"
#include "sys/app/ui_channel.h"

namespace sys {
class Window;
}

namespace sys::ui {

class ViewController;

// The view that shows the UI; in a window once its controller is a window's
// content view controller.
class View {
public:
    std::shared_ptr<Window> window() const { return window_.lock(); }
    void set_window(const std::shared_ptr<Window>& window) { window_ = window; }

private:
    std::weak_ptr<Window> window_;
};

// What a plug-in registers with: the UI's messenger and the hosting view.
class Registrar {
public:
    Registrar(std::string key, const std::shared_ptr<ViewController>& controller);

    const std::string& key() const { return key_; }
    const std::shared_ptr<Messenger>& messenger() const { return messenger_; }
    // The hosting view; null when the controller has none (or is gone).
    std::shared_ptr<View> view() const;

private:
    std::string key_;
    std::shared_ptr<Messenger> messenger_;
    std::weak_ptr<ViewController> controller_;
};

class PluginRegistry {
public:
    virtual ~PluginRegistry() = default;
    virtual std::shared_ptr<Registrar> registrar_for_plugin(std::string_view key) = 0;
};

class ViewController : public PluginRegistry, public std::enable_shared_from_this<ViewController> {
public:
    // The size the UI's view starts with.
    static constexpr double kDefaultWidth = 800;
    static constexpr double kDefaultHeight = 600;

    // The default initialiser: a fresh engine with its messenger and view.
    static std::shared_ptr<ViewController> create();
    ~ViewController() override;

    const std::shared_ptr<Messenger>& messenger() const { return messenger_; }
    const std::shared_ptr<View>& view() const { return view_; }
    // The window this controller is the content of (0: none).
    int window() const { return messenger_->window(); }
    // Called by the window that takes this controller as content.
    void attach_to(const std::shared_ptr<Window>& window);

    // Each key once; a repeated key gets the registrar handed out before.
    std::shared_ptr<Registrar> registrar_for_plugin(std::string_view key) override;

    // Test controls: the view is missing, or not in any window.
    void drop_view() { view_.reset(); }
    void detach_view();

private:
    ViewController();
    std::shared_ptr<Messenger> messenger_;
    std::shared_ptr<View> view_;
    std::map<std::string, std::shared_ptr<Registrar>, std::less<>> registrars_;
};

// The toolkit's application delegate, which an app's delegate derives from;
// it keeps AppKit's defaults.
class AppDelegateBase : public ApplicationDelegate {};

}  // namespace sys::ui
