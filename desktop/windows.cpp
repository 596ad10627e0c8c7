#include "desktop/windows.h"

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "desktop/ipc_client.h"
#include "shell/gui_thread.h"
#include "shell/runtime.h"

extern char** environ;

namespace ravo_desktop::app {

namespace {

using shell::Window;
using shell::WindowOptions;

// Page errors of the shell window reach the native log through log_frontend.
// The call's own rejection is swallowed: left unhandled it would be reported
// again as an unhandled rejection, and so on without end.
constexpr std::string_view shell_error_forwarder = R"js((function () {
  function send(text) {
    try {
      if (window.nativeBridge) {
        var sent = window.nativeBridge.invoke('log_frontend', { level: 'error', message: String(text) });
        if (sent && sent.catch) sent.catch(function () {});
      }
    } catch (_) {}
  }
  window.addEventListener('error', function (e) {
    send((e.message || 'error') + ' @ ' + (e.filename || '') + ':' + (e.lineno || 0));
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason, text;
    if (r && r.stack) text = r.stack;
    else if (r && r.message) text = r.message;
    else { try { text = JSON.stringify(r); } catch (_) { text = String(r); } }
    send('unhandledrejection: ' + text);
  });
  var previous = console.error;
  console.error = function () {
    send(Array.prototype.map.call(arguments, String).join(' '));
    return previous.apply(console, arguments);
  };
})();)js";

constexpr std::string_view shell_navigate_event = "shell://navigate";

std::unexpected<std::string> failed(const shell::Error& error) { return std::unexpected(error.message); }

OpenResult show_and_focus(const Window& window) {
    if (auto shown = window.show(); !shown) return failed(shown.error());
    if (auto focused = window.focus(); !focused) return failed(focused.error());
    return {};
}

void hide_on_close(const Window& window) {
    (void)window.on_close_requested([](const Window& w) {
        (void)w.hide();
        return shell::CloseAction::keep_open;
    });
}

void hide_on_blur(const Window& window) {
    (void)window.on_focus_lost([](const Window& w) { (void)w.hide(); });
}

// The byte length of the UTF-8 sequence that starts with `lead`, 1 for a
// byte that starts none (it is then replaced on its own).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string drift_label(std::string_view tool_id) {
    std::string label = "drift-";
    for (std::size_t i = 0; i < tool_id.size();) {
        std::size_t length = sequence_length(static_cast<unsigned char>(tool_id[i]));
        bool whole = i + length <= tool_id.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(tool_id[i + k]) & 0xC0) == 0x80;
        if (!whole) length = 1;
        std::string_view character = tool_id.substr(i, length);
        // The shell's own label rule decides, so the label is always one it takes.
        label += shell::valid_window_label(character) ? std::string(character) : std::string("-");
        i += length;
    }
    return label;
}

// Lookup and creation run as one step on the GUI thread, so two openers of
// the same label cannot both find it missing and both try to create it.
OpenResult open_shell_window(shell::Application& app, std::optional<std::string> view) {
    return shell::run_on_gui([&]() -> OpenResult {
        if (auto existing = app.window("shell")) {
            if (auto opened = show_and_focus(*existing); !opened) return opened;
            if (view) (void)app.emit(shell_navigate_event, shell::json_string(*view));
            return {};
        }
        WindowOptions options;
        options.label = "shell";
        options.url = view ? "shell/index.html?view=" + *view : "shell/index.html";
        options.title = "Ravo";
        options.inner_size = {960, 680};
        options.min_size = shell::Size{820, 560};
        options.initialization_script = std::string(shell_error_forwarder);
        auto created = app.create_window(std::move(options));
        if (!created) return failed(created.error());
        hide_on_close(*created);
        return show_and_focus(*created);
    });
}

OpenResult open_or_focus_window(shell::Application& app, const WindowSpec& wanted) {
    return shell::run_on_gui([&]() -> OpenResult {
        auto window = app.window(wanted.label);
        if (!window) {
            WindowOptions options;
            options.label = wanted.label;
            options.url = wanted.url;
            options.title = "Ravo";
            options.inner_size = {wanted.width, wanted.height};
            options.decorations = false;
            options.resizable = false;
            options.minimizable = false;
            options.maximizable = false;
            options.skip_taskbar = true;
            options.always_on_top = wanted.hide_on_blur;
            auto created = app.create_window(std::move(options));
            if (!created) return failed(created.error());
            if (wanted.hide_on_blur) hide_on_blur(*created);
            window = *created;
        }
        if (auto sized = window->set_inner_size({wanted.width, wanted.height}); !sized) return failed(sized.error());
        return show_and_focus(*window);
    });
}

OpenResult open_wizard_window(shell::Application& app) {
    static std::atomic<bool> wizard_opening{false};
    if (wizard_opening.exchange(true)) return {};
    auto opened = open_or_focus_window(app, {"wizard", "wizard/index.html", 540, 560, false});
    if (opened) {
        if (auto wizard = app.window("wizard")) (void)wizard->center();
    }
    wizard_opening.store(false);
    return opened;
}

WindowSpec drift_window_spec(std::string_view tool_id) {
    // The id travels as one query value, so '&', '#' or '=' in it stay its own.
    std::string url = "drift/index.html?" + ipc_client::form_encode({{"tool", std::string(tool_id)}});
    return {drift_label(tool_id), std::move(url), 480, 320, true};
}

OpenResult open_drift_window(shell::Application& app, std::string_view tool_id) {
    return open_or_focus_window(app, drift_window_spec(tool_id));
}

namespace {

// A window of fixed options that is created once and then only resized back
// and brought to the front.
struct FixedWindow {
    WindowOptions options;
    bool resize_failure_counts;  // the inspector ignores a failed resize
    bool hides_on_close;
};

OpenResult open_fixed_window(shell::Application& app, const FixedWindow& fixed) {
    return shell::run_on_gui([&]() -> OpenResult {
        if (auto existing = app.window(fixed.options.label)) {
            auto sized = existing->set_inner_size(fixed.options.inner_size);
            if (!sized && fixed.resize_failure_counts) return failed(sized.error());
            return show_and_focus(*existing);
        }
        auto created = app.create_window(fixed.options);
        if (!created) return failed(created.error());
        if (fixed.hides_on_close) hide_on_close(*created);
        return show_and_focus(*created);
    });
}

FixedWindow diagnostics_window() {
    WindowOptions options;
    options.label = "diagnostics";
    options.url = "diagnostics/index.html";
    options.title = "Ravo Diagnostics";
    options.inner_size = {680, 500};
    options.min_size = shell::Size{600, 400};
    options.decorations = false;
    options.centered = true;
    return {std::move(options), true, false};
}

FixedWindow inspector_window() {
    WindowOptions options;
    options.label = "inspector";
    options.url = "inspector/index.html";
    options.title = "Ravo \u2014 Routing Inspector";
    options.inner_size = {820, 560};
    options.min_size = shell::Size{720, 480};
    options.decorations = false;
    options.maximizable = false;
    options.skip_taskbar = true;
    options.centered = true;
    return {std::move(options), false, true};
}

}  // namespace

OpenResult open_diagnostics_window(shell::Application& app) { return open_fixed_window(app, diagnostics_window()); }

OpenResult open_inspector_window(shell::Application& app) { return open_fixed_window(app, inspector_window()); }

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
        done({});
    });
}

}  // namespace ravo_desktop::app
