// The page commands: the reply forms, the command rows with their declared
// arguments, the dispatcher the shell calls for every application command,
// and the table of every command.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ipc.h"
#include "desktop/app/app_state.h"
#include "desktop/commands/arguments.h"
#include "desktop/onboarding/auth_flow.h"
#include "desktop/onboarding/keychain.h"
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

// Login autostart is not wired on this platform: only Unsupported is answered.
enum class LaunchAgentStatus { Registered, NotRegistered, RequiresApproval, NotFound, Unsupported };

struct LaunchAgentError {
    enum class Kind { unavailable, call_failed } kind = Kind::unavailable;
    std::string detail;  // the failure's text, for call_failed
    std::string text() const;
};

Reply reply_launch_agent(const std::expected<LaunchAgentStatus, LaunchAgentError>& result);

// ---------------------------------------------------------------- desktop side

using OpenResult = std::expected<void, std::string>;

// The window, browser and exit operations the commands reach; replaceable so
// the commands can be exercised without a display.
struct DesktopActions {
    // A window of the window table by label, with the opener's argument.
    std::function<OpenResult(shell::Application&, std::string_view label, std::optional<std::string> argument)> open;
    std::function<OpenResult(shell::Application&, std::string_view label)> close;
    // The shell page's set-up sheet: whether it may open (false: the wizard
    // window was brought forward instead), and that it closed.
    std::function<std::expected<bool, std::string>(shell::Application&)> open_wizard_sheet;
    std::function<void()> close_wizard_sheet;
    std::function<void(std::string url, std::function<void(std::expected<void, std::string>)> done)> open_url;
    std::function<void(shell::Application&, int status)> exit;
    // The credential store behind the account key (the fallback file stays ~/.ravo/key).
    std::function<onboarding::keychain::Store&()> key_store;
};

// The application's own openers and the shell's exit.
const DesktopActions& desktop_actions();

// ---------------------------------------------------------------- rows and dispatch

// One call as a command body sees it. `state` or `flow` is set for commands
// that take that managed state; a body that answers later moves `reply` out.
struct Call {
    shell::Application& app;
    const DesktopActions& actions;
    std::string command;
    Arguments args;
    std::shared_ptr<app::AppState> state;
    shell::ReplyChannel reply;
    std::shared_ptr<onboarding::AuthFlow> flow = nullptr;
};

enum class Kind {
    sync,   // on the GUI thread, inside the dispatcher call
    async,  // a detached task on the shell runtime's workers
};

// A body's answer, or none when it moved the channel to answer later.
using Body = std::function<std::optional<Reply>(Call&)>;

// The managed state a row takes, looked up before its body runs.
enum class Managed {
    none,
    app_state,  // AppState, under the argument name `state`
    auth_flow,  // AuthFlow, under the argument name `flow`
};

struct Command {
    std::string_view name;
    Kind kind;
    Managed managed;
    std::vector<ArgumentSpec> arguments;
    Body body;
};

// A row whose body gets its declared arguments read, in order, as values;
// the body runs only when every one could be read.
template <typename F, typename... Specs>
Command command(std::string_view name, Kind kind, Managed managed, F body, Specs... specs) {
    return {name, kind, managed, {ArgumentSpec{specs.key, Specs::required}...},
            [body = std::move(body), specs...](Call& call) -> std::optional<Reply> {
                auto values = read_all(call.args, specs...);
                if (!values) return reply_rejection(values.error());
                return std::apply([&](auto&&... value) -> std::optional<Reply> { return body(call, value...); },
                                  std::move(*values));
            }};
}

// A daemon-backed row: its arguments handed to one client operation, whose
// record or error is the reply.
template <auto Operation, typename... Specs>
Command daemon_command(std::string_view name, Specs... specs) {
    return command(
        name, Kind::async, Managed::app_state,
        [](Call& call, auto&&... value) -> std::optional<Reply> {
            return reply_result(Operation(call.state->client, value...));
        },
        specs...);
}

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

// ---------------------------------------------------------------- rows by area

std::vector<Command> window_commands();
std::vector<Command> app_commands();
std::vector<Command> launch_agent_commands();
std::vector<Command> daemon_commands();
std::vector<Command> auth_commands();
std::vector<Command> tool_commands();
std::vector<Command> activity_commands();
std::vector<Command> notification_commands();
std::vector<Command> key_commands();
std::vector<Command> signin_commands();
std::vector<Command> settings_stubs();
std::vector<Command> support_bundle_commands();

// ---------------------------------------------------------------- shared by bodies

// "not implemented in desktop backend: {detail}", the refusal of every settings stub.
IpcError not_implemented(std::string_view detail);

// The last four Unicode scalar values of `key`, or the whole key when it has
// no more; bytes that are not UTF-8 count one each and show as U+FFFD.
std::string key_tail(std::string_view key);

}  // namespace ravo_desktop::commands

template <>
struct ravo_core::json::EnumNames<ravo_desktop::commands::LaunchAgentStatus> {
    static constexpr std::string_view name = "LaunchAgentStatus";
    static constexpr std::array<std::string_view, 5> values{"Registered", "NotRegistered", "RequiresApproval",
                                                            "NotFound", "Unsupported"};
};
