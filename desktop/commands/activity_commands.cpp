// The routed requests and the spend roll-up, for the activity inspector.
#include <cstdint>
#include <string>

#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

namespace {

constexpr std::uint64_t default_activity_limit = 50;

}  // namespace

std::vector<Command> activity_commands() {
    return {
        // The query key is always sent, 0 included.
        command(
            "list_activity", Kind::async, Managed::app_state,
            [](Call& call, std::optional<std::uint64_t> limit) -> std::optional<Reply> {
                return reply_result(client::list_activity(call.state->client, limit.value_or(default_activity_limit)));
            },
            Optional<std::uint64_t>{"limit"}),
        daemon_command<client::get_activity_detail>("get_activity_detail", Required<std::string>{"id"}),
        daemon_command<client::get_spend>("get_spend"),
    };
}

}  // namespace ravo_desktop::commands
