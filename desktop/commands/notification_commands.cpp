// The daemon's notifications for pages. These never touch the poller's set
// of notifications already shown and emit no event.
#include <string>

#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

std::vector<Command> notification_commands() {
    return {
        command(
            "list_notifications", Kind::async, Managed::app_state,
            [](Call& call, std::optional<bool> unread_only) -> std::optional<Reply> {
                return reply_result(client::list_notifications(call.state->client, unread_only.value_or(false)));
            },
            Optional<bool>{"unreadOnly"}),
        daemon_command<client::ack_notification>("ack_notification", Required<std::string>{"id"}),
        // The page gets the bare count, not the record around it.
        command("ack_all_notifications", Kind::async, Managed::app_state, [](Call& call) -> std::optional<Reply> {
            auto result = client::ack_all_notifications(call.state->client);
            if (!result) return reply_error(result.error());
            return reply_value(result->acknowledged);
        }),
    };
}

}  // namespace ravo_desktop::commands
