/*
 * Answers the commands that pages invoke. dispatch looks the name up in the table, packs the
 * decoded arguments, the reply channel and the desktop actions into a Call, and hands it to run,
 * either in place or on a spawned task. run fetches the managed state when the row asks for it,
 * calls the body and sends the Reply it returns. A body that returns no Reply has taken the
 * channel and answers through it later, as open_url does. Exceptions from a body become
 * rejections.
 */
#include "desktop/commands.h"

#include <array>
#include <exception>
#include <utility>

#include "desktop/ipc_client.h"
#include "desktop/log.h"
#include "shell/runtime.h"

namespace ravo_desktop::commands {

// ---------------------------------------------------------------- reply forms

Reply reply_null() { return {true, "null"}; }

Reply reply_error(const IpcError& error) { return {false, ravo_core::ipc_error_to_json(error)}; }

Reply reply_rejection(std::string_view text) { return {false, shell::json_string(text)}; }

bool send(shell::ReplyChannel& channel, Reply reply) {
    if (reply.resolved) return channel.resolve(std::move(reply.json));
    return channel.reject(std::move(reply.json));
}

// ---------------------------------------------------------------- launch at login

std::string LaunchAgentError::text() const {
    if (kind == Kind::unavailable) return "XDG autostart is unavailable (launch at login is not wired on Linux)";
    return "XDG autostart call failed: " + detail;
}

Reply reply_launch_agent(const std::expected<LaunchAgentStatus, LaunchAgentError>& result) {
    if (!result) return reply_error(IpcError::internal("launch_agent: " + result.error().text()));
    return reply_value(*result);
}

// ---------------------------------------------------------------- windows

app::WindowSpec settings_window_spec() { return {"settings", "settings/index.html", 460, 380, false}; }

app::WindowSpec logs_window_spec() { return {"logs", "logs/index.html", 720, 480, false}; }

namespace {

Reply window_reply(const app::OpenResult& result) {
    if (!result) return reply_error(IpcError::internal("window: " + result.error()));
    return reply_null();
}

// Opener picks a field of DesktopActions at compile time, so one body serves the table rows that
// differ just in which opener they call. The opener must be set, as calling an empty std::function
// throws.
template <DesktopActions::Open DesktopActions::*Opener>
std::optional<Reply> open_window(Call& call) {
    return window_reply((call.actions.*Opener)(call.app));
}

template <app::WindowSpec (*Spec)()>
std::optional<Reply> open_or_focus(Call& call) {
    return window_reply(call.actions.open_or_focus(call.app, Spec()));
}

std::optional<Reply> open_drift_modal(Call& call) {
    auto tool_id = call.args.required<std::string>("toolId");
    if (!tool_id) return reply_rejection(tool_id.error());
    return window_reply(call.actions.open_drift(call.app, *tool_id));
}

// ---------------------------------------------------------------- browser, log, exit

bool is_web_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Answers once xdg-open has exited; the GUI thread does not wait for it.
std::optional<Reply> open_url(Call& call) {
    auto url = call.args.required<std::string>("url");
    if (!url) return reply_rejection(url.error());
    // Page text decides what xdg-open is handed, so the scheme is checked
    // here as well as in the opener.
    if (!is_web_url(*url)) return reply_error(IpcError::internal("failed to open url: only http(s) URLs are allowed"));
    // The opener's callback is copyable; the channel is shared into it.
    auto reply = std::make_shared<shell::ReplyChannel>(std::move(call.reply));
    // The channel now lives in the callback, which keeps it alive until the opener lets go of the
    // callback; call.reply must not be used after this.
    call.actions.open_in_browser(std::move(*url), [reply](std::expected<void, std::string> done) {
        send(*reply, done ? reply_null() : reply_error(IpcError::internal("failed to open url: " + done.error())));
    });
    return std::nullopt;
}

// The match is exact and anything else counts as Info: `debug` and `ERROR` both do.
ravo_log::Level frontend_level(std::string_view level) {
    if (level == "error") return ravo_log::Level::Error;
    if (level == "warn") return ravo_log::Level::Warn;
    return ravo_log::Level::Info;
}

std::optional<Reply> log_frontend(Call& call) {
    // level is read first, so a call lacking both keys is rejected for level alone.
    auto level = call.args.required<std::string>("level");
    if (!level) return reply_rejection(level.error());
    auto message = call.args.required<std::string>("message");
    if (!message) return reply_rejection(message.error());
    ravo_log::log(frontend_level(*level), log_target, "[frontend] " + *message);
    return reply_null();
}

std::optional<Reply> quit_app(Call& call) {
    // exit has to return for the page to get its null reply, which run sends afterwards.
    call.actions.exit(call.app, 0);
    return reply_null();
}

std::optional<Reply> launch_agent_status(Call&) { return reply_launch_agent(LaunchAgentStatus::Unsupported); }

// Serves both register and unregister: neither changes anything, and the page gets the unavailable
// error.
std::optional<Reply> launch_agent_change(Call&) {
    return reply_launch_agent(std::unexpected(LaunchAgentError{LaunchAgentError::Kind::unavailable, {}}));
}

// Resolves with null without opening anything.
std::optional<Reply> launch_agent_open_settings(Call&) { return reply_null(); }

// ---------------------------------------------------------------- daemon-backed

// One daemon operation through the client of AppState, its record or error
// as the reply.
template <auto Operation>
std::optional<Reply> daemon_call(Call& call) {
    // call.state is set by run just for rows whose takes_app_state is true, so a row using this
    // body needs that flag.
    return reply_result(Operation(call.state->client));
}

// Spawned tasks keep pointers into this array, so it must stay constant and live as long as the
// program. The size is written out: a new row needs it raised.
const std::array<Command, 19> table{{
    {"daemon_status", Kind::async, true, daemon_call<ipc_client::get_status>},
    {"start_proxy", Kind::async, true, daemon_call<ipc_client::start_proxy>},
    {"get_menu", Kind::async, true, daemon_call<ipc_client::get_menu>},
    {"daemon_metrics", Kind::async, true, daemon_call<ipc_client::get_metrics>},
    {"list_tiers", Kind::async, true, daemon_call<ipc_client::list_tiers>},

    {"open_wizard", Kind::sync, false, open_window<&DesktopActions::open_wizard>},
    {"close_wizard", Kind::sync, false, open_window<&DesktopActions::close_wizard>},
    {"open_drift_modal", Kind::sync, false, open_drift_modal},
    {"open_diagnostics", Kind::sync, false, open_window<&DesktopActions::open_diagnostics>},
    {"open_routing_inspector", Kind::sync, false, open_window<&DesktopActions::open_inspector>},
    {"open_settings", Kind::sync, false, open_or_focus<settings_window_spec>},
    {"open_logs", Kind::sync, false, open_or_focus<logs_window_spec>},
    {"open_url", Kind::sync, false, open_url},
    {"log_frontend", Kind::sync, false, log_frontend},
    {"quit_app", Kind::sync, false, quit_app},
    {"launch_agent_status", Kind::sync, false, launch_agent_status},
    {"launch_agent_register", Kind::sync, false, launch_agent_change},
    {"launch_agent_unregister", Kind::sync, false, launch_agent_change},
    {"launch_agent_open_settings", Kind::sync, false, launch_agent_open_settings},
}};

// State first, then the body; whatever happens, the call is answered once.
void run(const Command& command, Call& call) {
    std::optional<Reply> reply;
    try {
        // The lookup sits inside the try, so an exception from it is turned into a rejection as
        // well.
        if (command.takes_app_state) {
            auto state = call.app.state().require<AppState>(call.command, "state");
            if (!state) {
                send(call.reply, reply_rejection(state.error().message));
                return;
            }
            call.state = std::move(*state);
        }
        reply = command.body(call);
    } catch (const std::exception& e) {
        reply = reply_rejection("command `" + call.command + "` failed: " + e.what());
    } catch (...) {
        reply = reply_rejection("command `" + call.command + "` failed");
    }
    // Empty when the body moved the channel out.
    if (reply) send(call.reply, std::move(*reply));
}

}  // namespace

std::span<const Command> command_table() { return table; }

bool dispatch(std::span<const Command> commands, shell::Application& app, const DesktopActions& actions,
              shell::Invocation invocation) {
    // The first row with the name wins, so a duplicate further down would never be reached.
    const Command* found = nullptr;
    for (const auto& command : commands) {
        if (command.name == invocation.command) {
            found = &command;
            break;
        }
    }
    if (!found) return false;

    if (found->kind == Kind::sync) {
        // The null state is filled in by run. The initialisers run in order, so the arguments are
        // decoded before the channel is moved out of the invocation.
        Call call{app, actions, invocation.command,
                  Arguments(invocation.command, invocation.arguments, invocation.raw_arguments), nullptr,
                  std::move(invocation.reply)};
        run(*found, call);
        return true;
    }
    // Nothing is decoded here: a slow daemon must never hold up the GUI thread.
    shell::spawn([found, &app, &actions, invocation = std::move(invocation)]() mutable {
        // Arguments are parsed here, on the task. The lambda owns the invocation and is mutable so
        // the channel can be moved out of it, while app and actions are held by reference and must
        // outlive the task.
        Call call{app, actions, invocation.command,
                  Arguments(invocation.command, invocation.arguments, invocation.raw_arguments), nullptr,
                  std::move(invocation.reply)};
        run(*found, call);
    });
    // True means the command was found and started, not that it has replied.
    return true;
}

bool invoke_handler(shell::Application& app, shell::Invocation invocation, const DesktopActions& actions) {
    return dispatch(command_table(), app, actions, std::move(invocation));
}

}  // namespace ravo_desktop::commands
