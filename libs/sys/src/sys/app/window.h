// AppKit windows: frame, content view controller, appearance, ordering and
// closing. Windows are made through `make_window`, which puts them in the
// application's window list as AppKit's initialiser does; subclasses
// override the virtual members as a subclass of the platform's would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/app/screen.h"

namespace sys {

namespace ui {
class ViewController;
}

enum class BackingStoreType : std::uint32_t { Retained = 0, Nonretained = 1, Buffered = 2 };
enum class WindowOrderingMode : std::int32_t { Below = -1, Out = 0, Above = 1 };

namespace window_style {
inline constexpr std::uint64_t Titled = 1 << 0;
inline constexpr std::uint64_t Closable = 1 << 1;
inline constexpr std::uint64_t Miniaturizable = 1 << 2;
inline constexpr std::uint64_t Resizable = 1 << 3;
inline constexpr std::uint64_t FullSizeContentView = 1 << 15;
}  // namespace window_style

// Named appearances.
inline constexpr std::string_view NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr std::string_view NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";

class Window : public std::enable_shared_from_this<Window> {
public:
    // initWithContentRect:styleMask:backing:defer:
    Window(Rect content_rect, std::uint64_t style_mask, BackingStoreType backing, bool defer);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    virtual std::string_view class_name() const { return "NSWindow"; }
    // Sent once the window is loaded from an interface file.
    virtual void awake_from_nib();
    // orderWindow:relativeTo:
    virtual void order_window(WindowOrderingMode place, int relative_to);

    // The window number: unique in the process, from 1.
    int number() const { return number_; }
    Rect frame() const { return frame_; }
    void set_frame(Rect frame, bool display);
    const std::shared_ptr<ui::ViewController>& content_view_controller() const { return content_; }
    // Also sizes the window to the controller's view, as AppKit does.
    void set_content_view_controller(std::shared_ptr<ui::ViewController> controller);
    const std::optional<std::string>& appearance() const { return appearance_; }
    void set_appearance(std::optional<std::string> name);
    bool is_visible() const { return visible_; }
    // Orders the window out for good and tells the application.
    void close();

private:
    int number_;
    Rect frame_;
    std::uint64_t style_mask_;
    BackingStoreType backing_;
    bool defer_;
    bool visible_ = false;
    bool closed_ = false;
    std::shared_ptr<ui::ViewController> content_;
    std::optional<std::string> appearance_;

    template <class W, class... A>
    friend std::shared_ptr<W> make_window(A&&... args);
    void created();
};

namespace detail {
void add_to_window_list(std::shared_ptr<Window> window);
}

// Creates a window of class W (a Window or a subclass) and lists it.
template <class W, class... A>
std::shared_ptr<W> make_window(A&&... args) {
    auto w = std::make_shared<W>(std::forward<A>(args)...);
    w->created();
    detail::add_to_window_list(w);
    return w;
}

}  // namespace sys
