// Launch at login: login autostart is not wired, so the status is always
// Unsupported and registering is refused.
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

// detail is used for call_failed alone; an unavailable error has a fixed text, so its detail may
// stay empty.
std::string LaunchAgentError::text() const {
    if (kind == Kind::unavailable) return "XDG autostart is unavailable (launch at login is not wired on Linux)";
    return "XDG autostart call failed: " + detail;
}

// A failure becomes an internal error whose text is prefixed with "launch_agent: "; a status goes
// out under its EnumNames text, so the page can tell the two apart by whether the call resolved.
Reply reply_launch_agent(const std::expected<LaunchAgentStatus, LaunchAgentError>& result) {
    if (!result) return reply_error(IpcError::internal("launch_agent: " + result.error().text()));
    return reply_value(*result);
}

namespace {

Reply launch_agent_unavailable() {
    return reply_launch_agent(std::unexpected(LaunchAgentError{LaunchAgentError::Kind::unavailable, {}}));
}

}  // namespace

std::vector<Command> launch_agent_commands() {
    // Fixes what the rows below share: they answer inside the dispatcher call, take no managed
    // state and declare no arguments, so nothing is looked up or decoded before the body.
    const auto sync = [](std::string_view name, auto body) {
        return command(name, Kind::sync, Managed::none, std::move(body));
    };
    return {
        sync("launch_agent_status",
             [](Call&) -> std::optional<Reply> { return reply_launch_agent(LaunchAgentStatus::Unsupported); }),
        sync("launch_agent_register", [](Call&) -> std::optional<Reply> { return launch_agent_unavailable(); }),
        sync("launch_agent_unregister", [](Call&) -> std::optional<Reply> { return launch_agent_unavailable(); }),
        sync("launch_agent_open_settings", [](Call&) -> std::optional<Reply> { return reply_null(); }),
    };
}

}  // namespace ravo_desktop::commands
