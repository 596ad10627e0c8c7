/*
 * Finds the row for a page's call and sees to its answer. `invoke_handler` passes the invocation
 * to `dispatch`, which looks the name up and builds a `Call`, either on the spot or inside a
 * detached task. `run` then fetches the managed state the row asks for, calls the body and sends
 * what it returns. The rows come from the area functions, gathered once into a static table, so a
 * task may keep a pointer to its row.
 */
#include "desktop/commands/commands.h"

#include <cassert>
#include <exception>
#include <utility>

#include "desktop/log/log.h"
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

namespace {

// State first, then the body; whatever happens, the call is answered once.
void run(const Command& command, Call& call) {
    // Stays empty when the body moved the channel out to answer later; nothing is sent at the end
    // then.
    std::optional<Reply> reply;
    try {
        // The lookup sits inside the try as well, so an exception from it also becomes a
        // rejection.
        if (command.managed == Managed::app_state) {
            auto state = call.app.state().require<app::AppState>(call.command, "state");
            if (!state) {
                send(call.reply, reply_rejection(state.error().message));
                return;
            }
            call.state = std::move(*state);
        } else if (command.managed == Managed::auth_flow) {
            auto flow = call.app.state().require<onboarding::AuthFlow>(call.command, "flow");
            if (!flow) {
                send(call.reply, reply_rejection(flow.error().message));
                return;
            }
            call.flow = std::move(*flow);
        }
        reply = command.body(call);
    } catch (const std::exception& e) {
        reply = reply_rejection("command `" + call.command + "` failed: " + e.what());
    } catch (...) {
        reply = reply_rejection("command `" + call.command + "` failed");
    }
    // A body answers once: by its return value or through the channel it
    // moved out, never both. A reply that finds the channel gone is a fault.
    if (reply && !send(call.reply, std::move(*reply))) {
        log::error(log_target, "command body moved its reply channel out and also returned a reply; the reply is dropped",
                   {{"command", call.command}});
        // Stops a build that has asserts on; with NDEBUG the log line is the only trace.
        assert(!"a command body answered twice");
    }
}

}  // namespace

std::span<const Command> command_table() {
    // Filled on the first call, while other threads wait, and not changed afterwards. Running
    // tasks hold pointers to its rows, and a row added later could move them all.
    static const std::vector<Command> table = [] {
        std::vector<Command> rows;
        for (auto group : {daemon_commands, tool_commands, key_commands, signin_commands, auth_commands,
                           activity_commands, notification_commands, support_bundle_commands, settings_stubs,
                           window_commands, app_commands, launch_agent_commands})
            for (auto& row : group()) rows.push_back(std::move(row));
        return rows;
    }();
    return table;
}

bool dispatch(std::span<const Command> commands, shell::Application& app, const DesktopActions& actions,
              shell::Invocation invocation) {
    const Command* found = nullptr;
    for (const auto& command : commands) {
        if (command.name == invocation.command) {
            found = &command;
            break;
        }
    }
    if (!found) return false;

    if (found->kind == Kind::sync) {
        Call call{app, actions, invocation.command,
                  Arguments(invocation.command, invocation.arguments, invocation.raw_arguments), nullptr,
                  std::move(invocation.reply)};
        run(*found, call);
        // True says that the name was found, not that the command succeeded: an unreadable
        // argument also ends here.
        return true;
    }
    // Nothing is decoded here: a slow daemon must never hold up the GUI thread.
    auto task = [found, &app, &actions, invocation = std::move(invocation)]() mutable {
        // The task owns the invocation and builds its own `Call`, because `dispatch` may have
        // returned before it runs.
        Call call{app, actions, invocation.command,
                  Arguments(invocation.command, invocation.arguments, invocation.raw_arguments), nullptr,
                  std::move(invocation.reply)};
        run(*found, call);
    };
    shell::detach("command " + std::string(found->name), std::move(task));
    return true;
}

bool invoke_handler(shell::Application& app, shell::Invocation invocation, const DesktopActions& actions) {
    return dispatch(command_table(), app, actions, std::move(invocation));
}

}  // namespace ravo_desktop::commands
