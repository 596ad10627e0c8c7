// The application object: single instance over D-Bus, the run and exit
// rules, the application scheme, windows, events and managed state.
#pragma once

#include "core/fatal_exit.h"
#include "shell/bridge.h"
#include "shell/error.h"
#include "shell/events.h"
#include "shell/icon.h"
#include "shell/state.h"
#include "shell/window.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Pages live at ravo-app://localhost/<path>.
inline constexpr std::string_view app_scheme = "ravo-app";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::optional<std::string> content_security_policy;
    std::string body;
};

// Serves the application scheme: takes the request path ("/shell/index.html",
// no query). Runs on the GUI thread.
using AssetServer = std::function<AssetResponse(std::string_view path)>;

// Whether a built-in operation ("plugin:window|close") may run for a page in
// the window `window_label`; `local_page` tells a page of our own scheme.
using CapabilityCheck =
    std::function<bool(std::string_view command_key, std::string_view window_label, bool local_page)>;

class Application;

// Runs once on the GUI thread when the application starts; an error is fatal.
using SetupHook = std::function<Result<>(Application&)>;
// Runs in the first instance when a later start hands over its argument list
// (program path first) and working directory.
using SecondInstanceHook =
    std::function<void(Application&, const std::vector<std::string>& arguments, const std::string& cwd)>;
// Opens an http or https address in the user's browser.
using BrowserOpener = std::function<void(const std::string& url)>;

struct ApplicationOptions {
    std::string identifier;  // the single-instance bus name adds ".SingleInstance"
    std::string version;     // reported to pages
    std::vector<std::string> deep_link_schemes;
    AssetServer assets;
    CapabilityCheck capability;
    Dispatcher dispatcher;
    SetupHook setup;
    SecondInstanceHook on_second_instance;
    BrowserOpener open_in_browser;
    // Page storage persists under this directory; without it nothing persists.
    std::optional<std::filesystem::path> data_directory;
    // Every window's icon; the pixels must outlive the application.
    std::optional<IconPixels> icon;
    // Runs on the GUI thread when a window's page has finished loading.
    std::function<void(const std::string& label, const std::string& uri)> on_page_loaded;
    // The pages are dark: what the engine leaves to GTK to draw (the popup
    // of a select, for one) asks for the theme's dark variant too.
    bool dark = false;
    // Runs on the GUI thread once when the web process of the windows ends
    // (`why`: "crashed", ...); the shell then reloads each window it served.
    // Without it the shell logs a warning.
    std::function<void(const std::string& why)> on_web_process_ended;
    // A window whose web process ended more than `ends` times within
    // `period` is left as it is, no longer reloaded, until it is shown or
    // focused again; `on_reloads_stopped` then runs once on the GUI thread
    // with its label and the ends counted (without it the shell warns).
    struct ReloadLimit {
        std::size_t ends = 3;
        std::chrono::milliseconds period{60'000};
    };
    ReloadLimit reload_limit;
    std::function<void(const std::string& label, std::size_t ends)> on_reloads_stopped;
    // Lets WebKitWebDriver drive the application's web views. A session
    // drives the first open window; when none is open, this opens one (GUI
    // thread).
    bool automation = false;
    std::function<void()> open_for_automation;
    bool console_to_stdout = false;
};

class Application {
public:
    explicit Application(ApplicationOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    StateRegistry& state();

    // On the main thread, which becomes the GUI thread. The web engine starts
    // with the first window, not before (under automation, at start, so that
    // a WebDriver session can reach it). A later start hands over and returns
    // 0; otherwise returns after `exit()` with its status: closing windows,
    // the last one included, never ends the application. An invalid
    // identifier or a failed set-up hook ends the process with `fatal_exit`.
    int run(int argc, char** argv);

    // Orderly exit with this status; any thread.
    void exit(int status = 0);

    // Any thread.
    Result<Window> create_window(WindowOptions options);
    std::optional<Window> window(std::string_view label) const;

    // To pages (all windows, or one by label) and to native listeners, which
    // run inside the call on the calling thread. Any thread.
    Result<> emit(std::string_view event, std::string_view payload_json);
    Result<> emit_to(std::string_view window_label, std::string_view event, std::string_view payload_json);
    ListenerId listen(std::string event, EventHandler handler);
    void unlisten(ListenerId id);

    // The last deep link that arrived, if any.
    std::optional<std::string> current_deep_link() const;

    // Any thread: fn as a task of this application that nobody waits for,
    // on the runtime's worker pool (or its blocking pool); an exception that
    // ends it is reported under `name` (shell::detach). The destructor waits
    // until every such task has ended, so none can run on into a destroyed
    // application.
    void detach(std::string name, std::move_only_function<void()> fn);
    void detach_blocking(std::string name, std::move_only_function<void()> fn);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

using ravo_core::fatal_exit;

// The deep link in a start's argument list: exactly one argument after the
// program path, a URL whose scheme is one of `schemes` (any letter case),
// as the parser writes it back. Nothing when the start carries no such
// argument; an error for a link of a listed scheme that is not UTF-8 or
// cannot be read and written back as a URL.
Result<std::optional<std::string>> deep_link_in(const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& schemes);

}  // namespace shell
