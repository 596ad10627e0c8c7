// The commands that are one daemon operation each.
#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

std::vector<Command> daemon_commands() {
    return {
        daemon_command<client::get_status>("daemon_status"),
        daemon_command<client::start_proxy>("start_proxy"),
        daemon_command<client::get_menu>("get_menu"),
        daemon_command<client::get_metrics>("daemon_metrics"),
        daemon_command<client::list_tiers>("list_tiers"),
    };
}

}  // namespace ravo_desktop::commands
