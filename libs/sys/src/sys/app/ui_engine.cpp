/*
 * Hosts one UI: a ViewController owns its messenger and view and hands out one Registrar per
 * plug-in key, keeping each in its map. A registrar holds the messenger strongly but its
 * controller weakly, so the controller's map of registrars forms no ownership cycle.
 */
#include "sys/app/ui_engine.h"

#include "sys/app/window.h"

namespace sys::ui {

Registrar::Registrar(std::string key, const std::shared_ptr<ViewController>& controller)
    : key_(std::move(key)), messenger_(controller->messenger()), controller_(controller) {}

std::shared_ptr<View> Registrar::view() const {
    auto controller = controller_.lock();
    return controller ? controller->view() : nullptr;
}

ViewController::ViewController()
    : messenger_(std::make_shared<Messenger>()), view_(std::make_shared<View>()) {}

ViewController::~ViewController() = default;

// The constructor is private, so create uses new; the result must be a shared_ptr for
// shared_from_this in registrar_for_plugin.
std::shared_ptr<ViewController> ViewController::create() {
    return std::shared_ptr<ViewController>(new ViewController());
}

void ViewController::attach_to(const std::shared_ptr<Window>& window) {
    // A null window stamps 0 on the messenger.
    messenger_->set_window(window ? window->number() : 0);
    if (view_) view_->set_window(window);
}

std::shared_ptr<Registrar> ViewController::registrar_for_plugin(std::string_view key) {
    auto it = registrars_.find(key);
    // A repeated key records "duplicate_plugin_key" and returns the registrar made the first time.
    if (it != registrars_.end()) {
        transcript::record("duplicate_plugin_key", {{"window", window()}, {"key", key}});
        return it->second;
    }
    auto registrar = std::make_shared<Registrar>(std::string(key), shared_from_this());
    registrars_.emplace(std::string(key), registrar);
    return registrar;
}

// The view stays, but no longer points at a window; the messenger keeps its window number.
void ViewController::detach_view() {
    if (view_) view_->set_window(nullptr);
}

}  // namespace sys::ui
