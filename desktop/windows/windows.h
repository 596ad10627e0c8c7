// The application's windows: one opener over the window table, which finds
// or creates a window in one step on the GUI thread, and the browser opener.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/config/window_table.h"
#include "shell/application.h"

namespace ravo_desktop::windows {

// Window operations fail with the shell's error text; commands prefix it
// with "window: ".
using OpenResult = std::expected<void, std::string>;

inline constexpr std::string_view shell_navigate_event = "shell://navigate";

// The label and page of one window of a row, given the opener's argument.
struct WindowTarget {
    std::string label;
    std::string page;
};
WindowTarget target_of(const config::WindowRow& row, const std::optional<std::string>& argument);

// Opens the window of `label` (a row of the window table; "drift-" with the
// tool id as argument; "shell" with an optional view), or brings it to the
// front: created hidden with the row's options and handlers, then sized,
// shown, focused and centred as the row says. The shell window is navigated
// by event, never reloaded. Any thread; the work runs on the GUI thread.
OpenResult open(shell::Application& app, std::string_view label, std::optional<std::string> argument = std::nullopt);

// A close request for the window, when it exists. Any thread.
OpenResult close(shell::Application& app, std::string_view label);

// One set-up wizard at a time: the `wizard` window, or the sheet the shell
// page lays over itself. The page asks before it opens its sheet: false when
// the wizard window is open, which is then brought forward instead. While
// the sheet is open, an open of "wizard" brings the shell window forward.
// Any thread.
std::expected<bool, std::string> open_wizard_sheet(shell::Application& app);
void close_wizard_sheet();

// A second start: focus the open window that comes first in the table's
// focus order (shown first when it is hidden, never resized), or open the
// wizard when none is open. Any thread.
void bring_forward(shell::Application& app);

// "drift-" and the tool id, with every character that is not a letter, a
// digit, '-', '/' or ':' written as '_' and its bytes in hex, and '_' itself
// as "__", so distinct tools never share a window.
std::string drift_label(std::string_view tool_id);

// Only "http://" and "https://" addresses; runs xdg-open with the URL as its
// one argument and reports on `done` once it has exited, without blocking
// the caller; an exit status other than 0 is a failure.
void open_in_browser(std::string url, std::function<void(std::expected<void, std::string>)> done);

}  // namespace ravo_desktop::windows
