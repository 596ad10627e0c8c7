/*
 * Starts the tray application and ties its parts together. `run` settles help, version and bad
 * options first, then installs logging, builds the HTTP client, the menu state and the shell
 * options, and hands control to `shell::Application`. `setup` then makes sure a daemon runs,
 * builds the tray, subscribes to events and detaches the background tasks. Callbacks and tasks
 * share the managed state, so that state has to be registered before the application runs. `run`
 * never returns to its caller: each path through it ends the process.
 */
#include "desktop/app/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/data_dir.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "desktop/app/app_state.h"
#include "desktop/onboarding/auth_flow.h"
#include "desktop/onboarding/deep_link.h"
#include "desktop/onboarding/first_run.h"
#include "desktop/commands/commands.h"
#include "desktop/config/app_context.h"
#include "desktop/config/window_icon.h"
#include "desktop/log/log.h"
#include "desktop/tray/menu_state.h"
#include "desktop/notifications/poller.h"
#include "desktop/tray/runtime.h"
#include "desktop/windows/windows.h"
#include "shell/runtime.h"
#include "shell/scheme_registration.h"

#ifndef RAVO_VERSION
// Has to be a string literal, since `version_text` joins it to its neighbours by literal
// concatenation.
#define RAVO_VERSION "0.0.0"
#endif

// POSIX leaves this declaration to the program; `ensure_daemon_running` passes it on so the child
// gets our environment.
extern char** environ;

namespace ravo_desktop::app {

namespace {

constexpr std::string_view log_target = "ravo_desktop";
constexpr std::string_view deep_link_target = "ravo_desktop::deep_link";
constexpr std::string_view windows_target = "ravo_desktop::windows";
constexpr std::chrono::milliseconds scheme_registration_delay{1000};

std::optional<sockaddr_in> parse_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(address.substr(0, colon));
    std::string port_text(address.substr(colon + 1));
    char* end = nullptr;
    // `strtoul` sets errno on overflow but never clears it, so a stale value would make a good
    // port look bad.
    errno = 0;
    unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    // An empty port needs its own test: `strtoul` then stops at once on the terminator, just as
    // after a full number. "80x" fails on the leftover 'x', 65536 on the range, which also keeps
    // the cast to 16 bits below lossless.
    if (port_text.empty() || *end != '\0' || errno != 0 || port > 65535) return std::nullopt;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return std::nullopt;
    return in;
}

// One directory per application identifier under the XDG data home; nullopt when there is no such
// home, and that empty value goes into the shell options as it is.
std::optional<std::filesystem::path> web_data_directory() {
    auto data = ravo_core::xdg_data_home();
    if (!data) return std::nullopt;
    return *data / std::string(config::app_identifier());
}

// Takes the response by value so its strings can be moved; only the body is copied, byte for byte,
// because its container may differ from the shell's string.
shell::AssetResponse to_asset_response(config::WebResponse response) {
    return {response.status, std::move(response.content_type), std::move(response.content_security_policy),
            std::string(response.body.begin(), response.body.end())};
}

bool dispatch(shell::Application& app, shell::Invocation invocation) {
    return commands::invoke_handler(app, std::move(invocation));
}

// Called by the GLib main loop with the raw wait status, and only for a daemon that
// `ensure_daemon_running` spawned.
void on_daemon_exit(GPid pid, gint status, gpointer) {
    std::vector<log::Field> fields{{"pid", static_cast<long>(pid)}};
    // The raw status is no exit code: on Linux 256 means exit status 1, while 15 means killed by
    // signal 15. The macros tell the two apart, and the log gets one field or the other.
    if (WIFEXITED(status)) fields.emplace_back("status", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) fields.emplace_back("signal", WTERMSIG(status));
    log::log(log::Level::Info, log_target, "the ravo-daemon started here exited", fields);
    g_spawn_close_pid(pid);
}

// Where a started daemon writes: its request log, a line per request, would
// otherwise drown the application's own lines on the terminal. The file
// starts afresh once it is large, so it cannot grow without end over starts.
ravo_core::UniqueFd open_daemon_output() {
    // An empty descriptor is a valid result throughout: the caller then points the daemon's output
    // at /dev/null and starts it all the same.
    auto directory = ravo_core::ensure_data_dir();
    if (!directory) {
        log::warn(log_target, "ravo-daemon output discarded",
                  {{"error", ravo_core::display_core_error(directory.error())}});
        return {};
    }
    auto path = *directory / daemon_output_name;
    // Never through a link, never blocking on a FIFO someone put there.
    ravo_core::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status {};
    // The check runs on the open descriptor, not on the path, so it describes the very file the
    // daemon will write to.
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        const char* why = file && !S_ISREG(status.st_mode) ? "not a regular file" : std::strerror(errno);
        log::warn(log_target, "ravo-daemon output discarded", {{"error", why}, {"path", path.string()}});
        return {};
    }
    (void)::fchmod(file.get(), 0600);  // a file made earlier keeps the mode it was made with
    // The size is looked at only here, at a start, so a long run may pass the limit. O_APPEND
    // makes each write go to the current end, which after the cut is offset 0.
    if (status.st_size > daemon_output_limit) (void)::ftruncate(file.get(), 0);
    return file;
}

void log_open_failure(const std::string& url, const std::expected<void, std::string>& opened) {
    if (!opened) log::warn(log_target, "open_in_browser failed", {{"error", opened.error()}, {"url", url}});
}

}  // namespace

// Tries a TCP connect and waits at most `timeout` for it. True means that something accepted the
// connection; no byte is sent, so it does not tell who is listening. A malformed address counts as
// not accepting.
bool accepts_connections(std::string_view address, std::chrono::milliseconds timeout) {
    auto target = parse_address(address);
    if (!target) return false;
    ravo_core::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_fd) return false;
    // A local connect may complete at once even on a non-blocking socket; otherwise EINPROGRESS
    // means the handshake is still under way, and any other error is final.
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) == 0) return true;
    if (errno != EINPROGRESS) return false;
    // A fixed end point keeps interrupted waits from adding up: with a timeout of 300 ms and a
    // signal after 100 ms, the next `poll` gets about 200 ms. Less than a whole millisecond left
    // truncates to 0 and counts as timed out.
    auto deadline = shell::Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - shell::Clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{socket_fd.get(), POLLOUT, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // POLLOUT, or an error event, only says that the attempt has ended. SO_ERROR holds the
        // outcome: 0 when connected, or for example ECONNREFUSED when nobody listens.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
        return error == 0;
    }
}

std::optional<std::filesystem::path> executable_directory() {
    auto self = ravo_core::running_executable();
    if (!self || !self->has_parent_path()) return std::nullopt;
    return self->parent_path();
}

// True only when this call spawned the daemon. False covers both a daemon that already listens and
// every failure, which is logged and leaves the application to start without one. The call does
// not wait until the new process accepts connections.
bool ensure_daemon_running(std::string_view address, std::optional<std::filesystem::path> directory) {
    if (accepts_connections(address, daemon_probe_timeout)) {
        log::info(log_target, "daemon already listening on " + std::string(address));
        return false;
    }
    // A directory given by the caller wins; the one holding our own executable is only the
    // fallback.
    if (!directory) directory = executable_directory();
    if (!directory) {
        log::warn(log_target, "could not resolve current_exe to locate ravo-daemon");
        return false;
    }
    std::filesystem::path path = *directory / daemon_executable_name;
    std::error_code unreadable;
    // The overload with an error code does not throw. Only existence is tested, so a file that
    // cannot be executed still gets past this point.
    auto metadata = std::filesystem::status(path, unreadable);
    if (unreadable || !std::filesystem::exists(metadata)) {
        log::warn(log_target, "bundled ravo-daemon not found; daemon will not start", {{"path", path.string()}});
        return false;
    }
    // Our own file by its full path, no arguments and no shell; the child
    // inherits our standard input, environment and process group, and writes
    // to its own file (or nowhere).
    std::string program = path.string();
    // `argv` points into `program`, which therefore has to stay unchanged until the spawn is over;
    // the null ends the list.
    char* argv[] = {program.data(), nullptr};
    ravo_core::UniqueFd output = open_daemon_output();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log file was opened close-on-exec, but the copy that dup2 puts on standard output does
    // not carry that flag, so just this copy survives into the daemon.
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order they were added. This one must follow the redirection of
    // standard output, or standard error would stay on our terminal.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // `posix_spawn` returns the error number instead of setting errno, hence `strerror(error)`
    // below.
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        log::warn(log_target, "failed to start ravo-daemon", {{"error", std::strerror(error)}, {"path", program}});
        return false;
    }
    log::info(log_target, "started bundled ravo-daemon",
                   {{"pid", static_cast<unsigned long>(pid)}, {"path", program}});
    // Reaps the child when it ends, so a dead daemon leaves no zombie; the
    // main loop runs the callback.
    g_child_watch_add(pid, on_daemon_exit, nullptr);
    return true;
}

// Runs the start-up steps in order: daemon, tray, event listeners, loops. `time_scale` stretches
// or shrinks the waits handed to the tray and the loops. Needs `tray::AppRuntime` in the managed
// state already.
shell::Result<> setup(shell::Application& app, double time_scale) {
    auto begun = shell::Clock::now();
    log::debug(log_target, "set-up: looking for the daemon", {{"address", std::string(daemon_address)}});
    bool started_daemon = ensure_daemon_running();

    log::debug(log_target, "set-up: building the tray icon");
    // A tray failure is returned before any listener or task exists; a daemon started just above
    // is not stopped here.
    if (auto tray = tray::ui_build_initial_tray(app, time_scale); !tray) return tray;
    log::info(log_target, "tray icon created", {{"id", std::string(tray::tray_icon_id)}});

    // Writes files and runs xdg-mime: off the GUI thread, and after the first
    // menu fetch has had the machine to itself, since nothing waits for it.
    shell::detach_blocking("scheme registration", [] {
        // When the sleep reports false, the task ends without registering the scheme.
        if (!shell::runtime().sleep_for(scheme_registration_delay)) return;
        shell::SchemeRegistration scheme{std::string(config::deep_link_scheme),
                                         std::string(config::app_identifier()) + ".url-handler",
                                         std::string(config::product_name), {}};
        if (auto registered = shell::register_url_scheme(scheme); registered)
            log::info(deep_link_target, "ravo:// scheme registered");
        else
            log::warn(deep_link_target,
                      "deep-link runtime register failed \u2014 relying on the desktop's scheme handler",
                      {{"error", registered.error().message}});
    });
    // Links the desktop opens, this start's own argument and a later start's
    // hand-over all arrive as this one event.
    app.listen(std::string(shell::deep_link_event),
               [&app](const shell::Event& event) { onboarding::deep_link::handle_url(app, event); });

    app.listen(std::string(notifications::notification_pushed_event),
               [&app](const shell::Event& event) { notifications::on_notification_pushed(app, event); });

    // The loops run for the life of the process: one that a fault ends is
    // started again, at most once a minute. The poller keeps its seen set.
    auto seen = std::make_shared<notifications::SeenSet>();
    auto stop = shell::runtime().stop_token();
    // Multiplying by a double yields a duration counted in doubles, which must be cast back to the
    // clock's own unit. A gap of 60 s at a scale of 0.5 becomes 30 s.
    auto restart_gap = std::chrono::duration_cast<shell::Clock::duration>(loop_restart_gap * time_scale);
    shell::detach(
        std::string(poller_task),
        [&app, seen, stop, time_scale] { notifications::notification_poll_loop(app, seen, stop, time_scale); },
        restart_gap);

    // The refresh loop works on this menu, so going on without it is treated as fatal rather than
    // as a set-up error.
    auto runtime = app.state().get<tray::AppRuntime>();
    if (!runtime || !runtime->menu) shell::fatal_exit("AppRuntime is not managed");
    tray::LoopOptions loop;
    loop.time_scale = time_scale;
    // Set only for a daemon started by this process. The grace period counts from this point, not
    // from the spawn, and is not scaled here.
    if (started_daemon) loop.started_daemon_until = shell::Clock::now() + tray::started_daemon_grace;
    // The lambda holds its own shared pointer to the menu, so the menu lives as long as the loop
    // does.
    shell::detach(
        std::string(refresh_loop_task), [menu = runtime->menu, stop, loop] { tray::tray_refresh_loop(menu, stop, loop); },
        restart_gap);
    // A single check, so unlike the two loops it is given no restart gap.
    shell::detach("first-run check", [&app] { onboarding::first_run::check(app); });
    log::debug(log_target, "set-up: notification poller and tray refresh loop started");

    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(shell::Clock::now() - begun);
    log::debug(log_target, "set-up done", {{"ms", static_cast<long>(took.count())}});
    return {};
}

// Comes after `log::install` and before anything is detached, so that faults of the earliest tasks
// are reported too.
void log_task_faults() {
    shell::set_task_fault_reporter([](const shell::TaskFault& fault) {
        log::error(log_target, fault.restarts ? msg_task_restarts : msg_task_failed,
                   {{"task", fault.task}, {"error", fault.error}});
    });
}

// Only brings a window forward. A deep link from the later start is not read here; it arrives
// through the event that `setup` listens for.
void on_second_instance(shell::Application& app, const std::vector<std::string>& arguments, const std::string&) {
    // The arguments may hold a deep link with a one-time code: only their number.
    log::info(log_target, "second start handed over; bringing a window forward",
              {{"arguments", static_cast<unsigned long>(arguments.size())}});
    windows::bring_forward(app);
}

namespace {

struct OptionRow {
    std::string_view name;
    std::string_view short_name;  // "" when none
    EarlyAction::Kind action;     // run: an option the start itself reads
    std::string_view help;        // "" keeps it out of --help
};

// Every option the program accepts needs a row, since `early_action` refuses what it does not find
// here. The automation option has an empty help text: accepted, but not listed.
constexpr OptionRow option_rows[] = {
    {"--help", "-h", EarlyAction::Kind::help, "show this help and exit"},
    {"--version", "-V", EarlyAction::Kind::version, "show the version and exit"},
    {automation_option, "", EarlyAction::Kind::run, ""},
};

constexpr std::string_view usage_line = "Usage: ravo-desktop [OPTION...] [ravo://LINK]\n";

// Builds one line per listed option, shared by the help text and the unknown-option message.
std::string listed_options() {
    std::string out;
    for (const OptionRow& row : option_rows) {
        if (row.help.empty()) continue;
        // Four blanks stand in for a short name and its comma, so the long names line up.
        std::string names = row.short_name.empty() ? "    " : std::string(row.short_name) + ", ";
        names += row.name;
        // Pads to 16 columns but keeps at least two blanks. "-h, --help" has 10 characters and
        // "-V, --version" 13, so both grow to 16; a name of 20 would get 22 and push its help text
        // to the right.
        names.resize(std::max<std::size_t>(names.size() + 2, 16), ' ');
        out += "  " + names + std::string(row.help) + "\n";
    }
    return out;
}

}  // namespace

// The first decisive argument wins: "--help --bogus" shows the help, while "--bogus --help" is an
// unknown option. An option marked `run` does not end the search, so a later bad one is still
// found.
EarlyAction early_action(std::span<const std::string_view> arguments) {
    for (std::string_view argument : arguments) {
        // What follows "--" is not looked at as an option.
        if (argument == "--") break;
        if (argument.size() < 2 || argument[0] != '-') continue;
        const OptionRow* row = nullptr;
        for (const OptionRow& candidate : option_rows)
            if (argument == candidate.name || (!candidate.short_name.empty() && argument == candidate.short_name))
                row = &candidate;
        if (!row) return {EarlyAction::Kind::unknown_option, std::string(argument)};
        if (row->action != EarlyAction::Kind::run) return {row->action, {}};
    }
    return {};
}

std::string version_text() { return "ravo-desktop " RAVO_VERSION "\n"; }

std::string unknown_option_text(std::string_view option) {
    // Shown as written, but no control byte reaches the terminal.
    std::string shown = ravo_core::lossy_utf8(option);
    // The cast matters where char is signed: byte 0xC3, the first half of "é", would be -61 there,
    // count as below 0x20 and turn into '?'.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "ravo-desktop: unknown option '" + shown + "'\n" + std::string(usage_line) + listed_options();
}

// The default log filter is spliced in from the log module, so the help follows it when it
// changes.
std::string help_text() {
    return std::string(usage_line) +
           "The tray control panel of the local ravo-daemon. A second start hands its\n"
           "arguments to the running instance and exits.\n"
           "\n" +
           listed_options() +
           "\n"
           "Environment:\n"
           "  RAVO_LOG             the log filter (default \"" +
           std::string(log::default_filter_text) +
           "\")\n"
           "  NO_COLOR             set and not empty: no colours in the log, which has\n"
           "                       colours only on a terminal\n"
           "  RAVO_DEV=1           never open the set-up window on its own at start\n"
           "  RAVO_FORCE_WIZARD=1  always open the set-up window at start\n"
           "  HOSTNAME             the device name given to the account service at\n"
           "                       browser sign-in (default \"linux\")\n";
}

// The locals here are used by callbacks throughout the application's life. That works because this
// frame is never left: the function ends in an exit call, not a return.
void run(int argc, char** argv, RunOptions run_options) {
    // Skips the program name; with argc 0 the range is empty instead of starting past the end.
    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Here, before the application claims its name or hands over: a refused
    // command line never reaches a running instance.
    EarlyAction early = early_action(arguments);
    switch (early.kind) {
        case EarlyAction::Kind::help: std::fputs(help_text().c_str(), stdout); std::exit(0);
        case EarlyAction::Kind::version: std::fputs(version_text().c_str(), stdout); std::exit(0);
        case EarlyAction::Kind::unknown_option:
            std::fputs(unknown_option_text(early.option).c_str(), stderr);
            std::exit(usage_status);
        case EarlyAction::Kind::run: break;
    }

    log::install(log::settings_from_environment());
    log_task_faults();
    log::info(log_target, "starting", {{"version", RAVO_VERSION}, {"pid", static_cast<long>(::getpid())}});

    // An optional lets the client be built inside the try block and used after it. It is moved
    // into the application state further down, so whatever needs it, like the menu state, has to
    // be built before that.
    std::optional<client::IpcClient> daemon;
    try {
        daemon.emplace(client::default_base_url());
    } catch (const std::exception& e) {
        shell::fatal_exit(std::string("building the HTTP client failed: ") + e.what());
    }
    auto menu = std::make_shared<tray::MenuState>(*daemon);

    bool automation = false;
    for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == automation_option;

    // Shared and const: the asset and capability callbacks each hold a copy of the pointer, so the
    // context lives as long as they do.
    auto context = std::make_shared<const config::AppContext>(
        config::build_app_context_on_thread(config::embedded::app_web_assets()));

    // The callbacks are needed to construct the application, yet two of them need the application
    // itself. They capture this pointer by reference and see the value assigned after
    // construction, so they must not be invoked earlier.
    shell::Application* self = nullptr;
    shell::ApplicationOptions options;
    options.identifier = context->config.identifier;
    options.version = RAVO_VERSION;
    options.deep_link_schemes = {std::string(config::deep_link_scheme)};
    options.assets = [context](std::string_view path) {
        return to_asset_response(
            config::serve_web_asset(context->assets, context->config.content_security_policy, path));
    };
    options.capability = [context](std::string_view key, std::string_view label, bool local) {
        return config::builtin_allowed(context->capability, key, label, local);
    };
    options.dispatcher = [&self](shell::Invocation invocation) { return dispatch(*self, std::move(invocation)); };
    options.setup = [run_options](shell::Application& app) { return setup(app, run_options.time_scale); };
    options.on_second_instance = on_second_instance;
    // The inner callback keeps its own copy of the URL, as the reference may be gone by the time
    // the result comes in.
    options.open_in_browser = [](const std::string& url) {
        windows::open_in_browser(url, [url](std::expected<void, std::string> opened) { log_open_failure(url, opened); });
    };
    options.data_directory = web_data_directory();
    options.dark = true;
    options.icon = shell::IconPixels{config::window_icon_size, config::window_icon_size,
                                     config::default_window_icon_rgba};
    options.on_page_loaded = [](const std::string& label, const std::string& uri) {
        log::debug(windows_target, "page loaded", {{"label", label}, {"uri", uri}});
    };
    options.on_web_process_ended = [](const std::string& why) {
        log::warn(windows_target, "web process ended; reloading the windows it served", {{"reason", why}});
    };
    // Scaled like the other waits, so that the reload limit keeps its proportion to them.
    options.reload_limit.period = std::chrono::duration_cast<std::chrono::milliseconds>(
        options.reload_limit.period * run_options.time_scale);
    options.on_reloads_stopped = [](const std::string& label, std::size_t ends) {
        log::error(windows_target,
                   "the web process of a window keeps ending; it is left as it is until it is opened again",
                   {{"label", label}, {"ends", static_cast<unsigned long>(ends)}});
    };
    options.automation = automation;
    // A WebDriver session drives the first open window: the shell window
    // when none is open.
    options.open_for_automation = [&self] {
        if (auto opened = windows::open(*self, "shell"); !opened)
            log::warn(log_target, "automation: shell open failed", {{"error", opened.error()}});
    };

    shell::Application app(std::move(options));
    self = &app;
    // State goes in before `app.run`, because `setup` looks up `AppRuntime` and ends the process
    // when it is absent. From here on `daemon` is moved from and must not be used.
    app.state().manage(std::make_shared<app::AppState>(app::AppState{std::move(*daemon)}));
    app.state().manage(std::make_shared<onboarding::AuthFlow>());
    app.state().manage(std::make_shared<tray::AppRuntime>(tray::AppRuntime{menu}));

    log::debug(log_target, "start-up: state managed; running the application");
    int status = app.run(argc, argv);
    log::info(log_target, "exiting", {{"status", status}});
    // Detached tasks may still be inside a request: end here, without static
    // destructors running under them. The log writes each line at once.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

}  // namespace ravo_desktop::app
