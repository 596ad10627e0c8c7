// The application's windows and their openers: one window per label, each
// showing one embedded page, created hidden and shown by its opener.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace ravo_desktop::app {

// Window operations fail with the shell's error text; commands prefix it
// with "window: ".
using OpenResult = std::expected<void, std::string>;

struct WindowSpec {
    std::string label;
    std::string url;
    double width = 0;
    double height = 0;
    bool hide_on_blur = false;
};

// Any thread: the shell carries each window operation to the GUI thread.
OpenResult open_shell_window(shell::Application& app, std::optional<std::string> view);
OpenResult open_or_focus_window(shell::Application& app, const WindowSpec& wanted);
OpenResult open_wizard_window(shell::Application& app);
OpenResult open_drift_window(shell::Application& app, std::string_view tool_id);
OpenResult open_diagnostics_window(shell::Application& app);
OpenResult open_inspector_window(shell::Application& app);

// The drift window of a tool: its label, and the page with the tool id as
// one percent-encoded query value.
WindowSpec drift_window_spec(std::string_view tool_id);

// "drift-" and the tool id with every character that is not a letter, a
// digit, '-', '/', ':' or '_' replaced by '-'.
std::string drift_label(std::string_view tool_id);

// Only "http://" and "https://" addresses; runs xdg-open with the URL as its
// one argument and reports on `done` once it has exited, without blocking
// the caller.
void open_in_browser(std::string url, std::function<void(std::expected<void, std::string>)> done);

}  // namespace ravo_desktop::app
