// The application's start: logger, managed state, the shell application and
// its set-up hook, which finds or starts the daemon, installs the tray and
// starts the background tasks; and the hand-over from a second start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"
#include "shell/application.h"

namespace ravo_desktop::app {

using ravo_core::daemon_address;
inline constexpr std::chrono::milliseconds daemon_probe_timeout{300};
inline constexpr std::string_view daemon_executable_name = "ravo-daemon";
// In ~/.ravo: what a daemon started here writes, mode 0600.
inline constexpr std::string_view daemon_output_name = "daemon.log";
inline constexpr long daemon_output_limit = 1 << 20;

// Whether something accepts a TCP connection at "ip:port" within `timeout`;
// the connection is closed at once without a byte sent.
bool accepts_connections(std::string_view address, std::chrono::milliseconds timeout);

// The directory of the running executable (/proc/self/exe), if it resolves.
std::optional<std::filesystem::path> executable_directory();

// When nothing listens at `address`, starts `ravo-daemon` from `directory`
// (default: beside our own executable) with no arguments and no shell, its
// output and errors appended to ~/.ravo/daemon.log, and never waits for it.
// Every outcome is logged; nothing here fails start-up. True when a daemon
// was started.
bool ensure_daemon_running(std::string_view address = daemon_address,
                           std::optional<std::filesystem::path> directory = std::nullopt);

// The names the two loops of set-up run under, and the shortest time from
// one start of a loop to the next after a fault ended it (times the scale).
inline constexpr std::string_view poller_task = "notification poller";
inline constexpr std::string_view refresh_loop_task = "tray refresh loop";
inline constexpr std::chrono::minutes loop_restart_gap{1};

// Points the runtime's fault reports at the log: an ERROR naming the task
// that an exception ended, and whether it starts again.
void log_task_faults();
inline constexpr std::string_view msg_task_failed = "task ended by an exception";
inline constexpr std::string_view msg_task_restarts = "task ended by an exception; it starts again";

// GUI thread, once: daemon, tray, scheme, listener, background tasks. Fails
// only when the tray cannot be built. `time_scale` multiplies the poll loops'
// waits.
shell::Result<> setup(shell::Application& app, double time_scale = 1.0);

// A later start handed over: focus the first open secondary window, or open
// the wizard when none is.
void on_second_instance(shell::Application& app, const std::vector<std::string>& arguments,
                        const std::string& cwd);

// What the command line asks for before anything starts, in a first start
// and in one that would hand over alike: --help and --version (also -h, -V)
// print and exit; any other option but the one for tests is refused. The
// first option that decides wins. Arguments that do not begin with '-' (a
// ravo:// link), "-" itself and everything after "--" are not options.
struct EarlyAction {
    enum class Kind { run, help, version, unknown_option };
    Kind kind = Kind::run;
    std::string option = {};  // the refused option, as written
    bool operator==(const EarlyAction&) const = default;
};
EarlyAction early_action(std::span<const std::string_view> arguments);
// Lets WebKitWebDriver drive the windows; for tests, so not in --help.
inline constexpr std::string_view automation_option = "--automation";
std::string help_text();
std::string version_text();
// For standard error: a line naming the refused option, then the usage.
std::string unknown_option_text(std::string_view option);
// The exit status of a refused command line.
inline constexpr int usage_status = 2;

// What a test build may change; the shipped executable runs with the defaults.
struct RunOptions {
    // Multiplies the waits of the tray refresh and notification poll loops,
    // and the minute within which a window's web process may end three times.
    double time_scale = 1.0;
};

// The process: returns only through exit; `--automation` lets
// WebKitWebDriver drive the web views.
[[noreturn]] void run(int argc, char** argv, RunOptions options = {});

}  // namespace ravo_desktop::app
