// The page commands: the command table, the dispatcher the shell calls for
// every application command, the reply forms and the command bodies.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc.h"
#include "desktop/app_state.h"
#include "desktop/command_args.h"
#include "desktop/windows.h"
#include "shell/application.h"
#include "shell/bridge.h"

namespace ravo_desktop::commands {

using ravo_core::IpcError;

inline constexpr std::string_view log_target = "ravo_desktop::commands";

// ---------------------------------------------------------------- reply forms

// One answer to a page call, already in its wire form: the value's JSON when
// resolved; the error record or the shell's refusal (a JSON string) when not.
struct Reply {
    bool resolved = false;
    std::string json;
    bool operator==(const Reply&) const = default;
};

Reply reply_null();
Reply reply_error(const IpcError& error);
// The shell's own refusal (unknown state, unreadable argument), as a text.
Reply reply_rejection(std::string_view text);

// The value as compact JSON; a value the writer refuses (a path that is not
// UTF-8) becomes a refusal carrying the writer's text.
template <typename T>
Reply reply_value(const T& value) {
    auto text = ravo_core::json::write(value);
    if (!text) return reply_rejection(text.error().message);
    return {true, std::move(*text)};
}

template <typename T>
Reply reply_result(const std::expected<T, IpcError>& result) {
    if (!result) return reply_error(result.error());
    return reply_value(*result);
}

// Sends the reply through the call's channel; false when it was answered already.
bool send(shell::ReplyChannel& channel, Reply reply);

// ---------------------------------------------------------------- launch at login

// Login items are not wired on this platform: only Unsupported is answered.
enum class LaunchAgentStatus { Registered, NotRegistered, RequiresApproval, NotFound, Unsupported };

struct LaunchAgentError {
    enum class Kind { unavailable, call_failed } kind = Kind::unavailable;
    std::string detail;  // the failure's text, for call_failed
    std::string text() const;
};

Reply reply_launch_agent(const std::expected<LaunchAgentStatus, LaunchAgentError>& result);

// ---------------------------------------------------------------- desktop side

// The window, browser and exit operations that the synchronous commands
// reach; replaceable so the commands can be exercised without a display.
struct DesktopActions {
    using Open = std::function<app::OpenResult(shell::Application&)>;
    Open open_wizard;
    Open close_wizard;  // a close request for the window `wizard`, when it exists
    Open open_diagnostics;
    Open open_inspector;
    std::function<app::OpenResult(shell::Application&, std::string_view tool_id)> open_drift;
    std::function<app::OpenResult(shell::Application&, const app::WindowSpec&)> open_or_focus;
    std::function<void(std::string url, std::function<void(std::expected<void, std::string>)> done)> open_in_browser;
    std::function<void(shell::Application&, int status)> exit;
};

// The application's own openers and the shell's exit.
const DesktopActions& desktop_actions();

app::WindowSpec settings_window_spec();
app::WindowSpec logs_window_spec();

// ---------------------------------------------------------------- table and dispatch

// One call as a command body sees it. `state` is set for commands that take
// the managed AppState; a body that answers later moves `reply` out.
struct Call {
    shell::Application& app;
    const DesktopActions& actions;
    std::string command;
    Arguments args;
    std::shared_ptr<AppState> state;
    shell::ReplyChannel reply;
};

enum class Kind {
    sync,   // on the GUI thread, inside the dispatcher call
    async,  // a detached task on the shell runtime's workers
};

// A body's answer, or none when it moved the channel to answer later.
using Body = std::function<std::optional<Reply>(Call&)>;

struct Command {
    std::string_view name;
    Kind kind;
    bool takes_app_state;  // under the argument name `state`
    Body body;
};

// The commands pages may invoke, one row each.
std::span<const Command> command_table();

// Matches the name exactly against `table`; returns false, answering
// nothing, when it is not there. A sync command has replied when this
// returns; an async one runs on its own task and replies from there, so
// `table` and `actions` must outlive every call they start. GUI thread.
bool dispatch(std::span<const Command> table, shell::Application& app, const DesktopActions& actions,
              shell::Invocation invocation);

// The shell's dispatcher: the command table with the application's openers.
bool invoke_handler(shell::Application& app, shell::Invocation invocation);
bool invoke_handler(shell::Application& app, shell::Invocation invocation, const DesktopActions& actions);

}  // namespace ravo_desktop::commands

template <>
struct ravo_core::json::EnumNames<ravo_desktop::commands::LaunchAgentStatus> {
    static constexpr std::string_view name = "LaunchAgentStatus";
    static constexpr std::array<std::string_view, 5> values{"Registered", "NotRegistered", "RequiresApproval",
                                                            "NotFound", "Unsupported"};
};
