#include "desktop/windows/windows.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "desktop/client/ipc_client.h"
#include "desktop/config/web_assets.h"
#include "desktop/log/log.h"
#include "shell/gui_thread.h"
#include "shell/runtime.h"

extern char** environ;

namespace ravo_desktop::windows {

namespace {

using config::WindowRow;
using shell::Window;

constexpr std::string_view log_target = "ravo_desktop";

// The script that forwards the shell window's page errors to the log, read
// once from the embedded pages; without it the window opens all the same.
const std::string& error_forwarder() {
    static const std::string script = [] {
        auto bytes = config::embedded::app_web_assets().lookup("/shell/error-forwarder.js");
        if (!bytes) log::error(log_target, "the embedded page error forwarder is missing");
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }();
    return script;
}

std::unexpected<std::string> failed(const shell::Error& error) { return std::unexpected(error.message); }

OpenResult show_and_focus(const Window& window) {
    if (auto shown = window.show(); !shown) return failed(shown.error());
    if (auto focused = window.focus(); !focused) return failed(focused.error());
    return {};
}

shell::Size size_of(config::WindowSize size) { return {size.width, size.height}; }

shell::WindowOptions options_of(const WindowRow& row, WindowTarget target) {
    shell::WindowOptions options;
    options.label = std::move(target.label);
    options.url = std::move(target.page);
    options.title = std::string(row.title);
    options.inner_size = size_of(row.size);
    if (row.min_size) options.min_size = size_of(*row.min_size);
    options.decorations = row.framed;
    options.resizable = row.resizable;
    options.minimizable = row.minimizable;
    options.maximizable = row.maximizable;
    options.skip_taskbar = !row.in_taskbar;
    options.always_on_top = row.always_on_top;
    options.centered = row.centre == config::Centre::when_created;
    if (row.argument == config::Argument::view) options.initialization_script = error_forwarder();
    return options;
}

void add_handlers(const WindowRow& row, const Window& window) {
    if (row.hides_on_close)
        (void)window.on_close_requested([](const Window& w) {
            (void)w.hide();
            return shell::CloseAction::keep_open;
        });
    if (row.hides_on_blur) (void)window.on_focus_lost([](const Window& w) { (void)w.hide(); });
}

// GUI thread: find or create, then size, show, focus and centre.
OpenResult open_on_gui(shell::Application& app, const WindowRow& row, const std::optional<std::string>& argument) {
    WindowTarget target = target_of(row, argument);
    auto window = app.window(target.label);
    bool created = false;
    if (!window) {
        auto made = app.create_window(options_of(row, target));
        if (!made) return failed(made.error());
        add_handlers(row, *made);
        window = *made;
        created = true;
    }
    if (!created && row.reopen != config::Reopen::keep_size) {
        auto sized = window->set_inner_size(size_of(row.size));
        if (!sized && row.reopen == config::Reopen::resize) return failed(sized.error());
    }
    if (auto opened = show_and_focus(*window); !opened) return opened;
    if (row.centre == config::Centre::every_open) (void)window->center();
    // An open shell window keeps its page: the view travels by event.
    if (!created && row.argument == config::Argument::view && argument)
        (void)app.emit(std::string(shell_navigate_event), shell::json_string(*argument));
    return {};
}

// Whether the shell page holds the set-up wizard as its sheet. GUI thread only,
// so a look at it and the open that follows are one step.
bool wizard_in_sheet = false;

constexpr std::string_view wizard_label = "wizard";
constexpr std::string_view shell_label = "shell";

constexpr std::string_view windows_target = "ravo_desktop::windows";

// GUI thread: the shell window forward when its sheet holds the wizard.
std::optional<OpenResult> ui_bring_sheet_forward(shell::Application& app) {
    if (!wizard_in_sheet) return std::nullopt;
    auto window = app.window(shell_label);
    if (!window) return std::nullopt;
    log::debug(windows_target, "set-up wizard: the shell window's sheet holds it; brought forward");
    return show_and_focus(*window);
}

OpenResult ui_open(shell::Application& app, const WindowRow& row, const std::optional<std::string>& argument) {
    if (row.label == wizard_label)
        if (auto brought = ui_bring_sheet_forward(app)) return *brought;
    return open_on_gui(app, row, argument);
}

// One flag per row that opens one at a time.
std::atomic<bool>& opening_flag(const WindowRow& row) {
    static std::array<std::atomic<bool>, config::window_table.size()> flags{};
    return flags[static_cast<std::size_t>(&row - config::window_table.data())];
}

}  // namespace

std::string drift_label(std::string_view tool_id) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string label = "drift-";
    for (std::size_t i = 0; i < tool_id.size();) {
        std::size_t length = std::max<std::size_t>(ravo_core::utf8_sequence_length(tool_id.substr(i)), 1);
        std::string_view character = tool_id.substr(i, length);
        if (character == "_") {
            label += "__";
        } else if (shell::valid_window_label(character)) {
            label += character;  // the shell's own rule decides what a label may hold
        } else {
            for (unsigned char byte : character) {
                label += '_';
                label += hex[byte >> 4];
                label += hex[byte & 0xF];
            }
        }
        i += length;
    }
    return label;
}

WindowTarget target_of(const WindowRow& row, const std::optional<std::string>& argument) {
    std::string page(row.page);
    switch (row.argument) {
        case config::Argument::none:
            return {std::string(row.label), std::move(page)};
        case config::Argument::view:
            // The view name is a page query value; the shell page checks it.
            if (argument) page += "?view=" + *argument;
            return {std::string(row.label), std::move(page)};
        case config::Argument::tool: {
            std::string tool = argument.value_or("");
            // The id travels as one query value, so '&', '#' or '=' in it stay its own.
            page += "?" + client::form_encode({{"tool", tool}});
            return {drift_label(tool), std::move(page)};
        }
    }
    return {std::string(row.label), std::move(page)};
}

OpenResult open(shell::Application& app, std::string_view label, std::optional<std::string> argument) {
    const WindowRow* row = config::find_window(label);
    if (!row) return std::unexpected("no window " + std::string(label));
    if (!row->one_at_a_time) return shell::run_on_gui([&] { return ui_open(app, *row, argument); });
    auto& opening = opening_flag(*row);
    if (opening.exchange(true)) return {};
    OpenResult opened = shell::run_on_gui([&] { return ui_open(app, *row, argument); });
    opening.store(false);
    return opened;
}

OpenResult close(shell::Application& app, std::string_view label) {
    return shell::run_on_gui([&]() -> OpenResult {
        auto window = app.window(label);
        if (!window) return {};
        if (auto closed = window->close(); !closed) return failed(closed.error());
        return {};
    });
}

std::expected<bool, std::string> open_wizard_sheet(shell::Application& app) {
    return shell::run_on_gui([&]() -> std::expected<bool, std::string> {
        if (auto window = app.window(wizard_label)) {
            log::debug(windows_target, "set-up wizard: its window is open; brought forward in place of the sheet");
            if (auto brought = show_and_focus(*window); !brought) return std::unexpected(brought.error());
            return false;
        }
        log::debug(windows_target, "set-up wizard: the shell window's sheet holds it");
        wizard_in_sheet = true;
        return true;
    });
}

void close_wizard_sheet() {
    shell::run_on_gui([] { wizard_in_sheet = false; });
}

void bring_forward(shell::Application& app) {
    std::vector<const WindowRow*> order;
    for (const auto& row : config::window_table)
        if (row.focus_rank > 0) order.push_back(&row);
    std::ranges::sort(order, {}, &WindowRow::focus_rank);
    bool focused_one = shell::run_on_gui([&] {
        for (const WindowRow* row : order) {
            auto window = app.window(row->label);
            if (!window) continue;
            // A focus request alone leaves a hidden window hidden, and the
            // user who started the application again would see nothing.
            auto visible = window->is_visible();
            shell::Result<> brought = visible && !*visible ? window->show() : shell::Result<>{};
            if (brought) brought = window->focus();
            if (!brought)
                log::warn(log_target, "single-instance focus failed",
                          {{"error", brought.error().message}, {"label", row->label}});
            return true;
        }
        return false;
    });
    if (focused_one) return;
    if (auto opened = open(app, "wizard"); !opened)
        log::warn(log_target, "single-instance wizard open failed", {{"error", opened.error()}});
}

void open_in_browser(std::string url, std::function<void(std::expected<void, std::string>)> done) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        done(std::unexpected(std::string("only http(s) URLs are allowed")));
        return;
    }
    // argv only, no shell: the URL can never become part of a command line.
    char program[] = "xdg-open";
    char* argv[] = {program, url.data(), nullptr};
    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); error != 0) {
        done(std::unexpected(std::string(std::strerror(error))));
        return;
    }
    // The wait runs on the blocking pool so that no caller, the GUI thread
    // included, is held up while the browser starts.
    (void)shell::spawn_blocking([pid, done = std::move(done)] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            done(std::unexpected(std::string(std::strerror(errno))));
            return;
        }
        // Its own words go to the terminal only: they repeat the URL, which
        // for a sign-in carries its state.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            done({});
        else if (WIFEXITED(status))
            done(std::unexpected("xdg-open exited with status " + std::to_string(WEXITSTATUS(status))));
        else
            done(std::unexpected("xdg-open ended by signal " + std::to_string(WTERMSIG(status))));
    });
}

}  // namespace ravo_desktop::windows
