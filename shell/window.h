// Application windows, each holding one web view with the window's label.
// Every operation may be called from any thread; it runs on the GUI thread.
#pragma once

#include "shell/error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

namespace detail { class WindowCore; }

struct Size {
    double width = 0;
    double height = 0;
};

struct WindowOptions {
    std::string label;  // letters, digits, "-", "/", ":", "_"
    std::string url;    // a page path on the application scheme, query allowed
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_size;
    bool decorations = true;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
    bool centered = false;
    bool visible = false;  // windows are created hidden unless asked
    // Runs in the top frame at the start of every page load, before the
    // page's own scripts.
    std::string initialization_script;
};

enum class CloseAction { close, keep_open };

class Window;
using CloseRequestedHook = std::function<CloseAction(const Window&)>;
using FocusLostHook = std::function<void(const Window&)>;

// A handle to a window; it outlives the window, whose operations then fail.
class Window {
public:
    const std::string& label() const { return label_; }
    bool exists() const;

    Result<> show() const;
    Result<> hide() const;
    Result<> focus() const;
    // A close request: the hooks may keep the window open.
    Result<> close() const;
    Result<> set_inner_size(Size size) const;
    Result<> center() const;
    Result<> minimize() const;
    Result<> maximize() const;
    Result<> unmaximize() const;
    Result<> toggle_maximize() const;
    Result<bool> is_visible() const;

    // Hooks run on the GUI thread.
    Result<> on_close_requested(CloseRequestedHook hook) const;
    Result<> on_focus_lost(FocusLostHook hook) const;

private:
    friend class detail::WindowCore;
    Window(std::string label, std::weak_ptr<detail::WindowCore> core)
        : label_(std::move(label)), core_(std::move(core)) {}
    std::string label_;
    std::weak_ptr<detail::WindowCore> core_;
};

// Labels are non-empty and made of letters, digits (any alphabet), "-", "/",
// ":" and "_".
bool valid_window_label(std::string_view label);

}  // namespace shell
