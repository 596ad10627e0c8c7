// The commands that read the daemon's status, logs and diagnostics or drive
// its proxy: one daemon operation each.
#include <cstdint>

#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

std::vector<Command> daemon_commands() {
    return {
        daemon_command<client::get_status>("daemon_status"),
        daemon_command<client::start_proxy>("start_proxy"),
        daemon_command<client::stop_proxy>("stop_proxy"),
        daemon_command<client::get_menu>("get_menu"),
        daemon_command<client::get_metrics>("daemon_metrics"),
        daemon_command<client::list_tiers>("list_tiers"),
        // The count goes to the daemon as given: it decides how many lines come back.
        daemon_command<client::tail_logs>("tail_logs", Required<std::uint32_t>{"lines"}),
        command(
            "get_diagnostics", Kind::async, Managed::app_state,
            [](Call& call, std::optional<bool> force) -> std::optional<Reply> {
                return reply_result(client::get_diagnostics(call.state->client, force.value_or(false)));
            },
            Optional<bool>{"forceRefresh"}),
        daemon_command<client::preview_routing>("routing_preview", Required<ravo_core::RoutingPreviewRequest>{"req"}),
    };
}

}  // namespace ravo_desktop::commands
