// The commands that detect, connect and disconnect the AI tools.
#include <string>
#include <vector>

#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

std::vector<Command> tool_commands() {
    return {
        daemon_command<client::list_tools>("list_tools"),
        daemon_command<client::detect_tools>("detect_tools"),
        // Ids travel as one percent-encoded path segment (the client's doing).
        daemon_command<client::connect_tool>("connect_tool", Required<std::string>{"id"}),
        // On the 300 s client; the record's writer gives the reply its key order,
        // with an absent `failed` as null and absent `rollback_failures` as [].
        daemon_command<client::connect_tools_batch>("connect_tools_batch", Required<std::vector<std::string>>{"ids"}),
        daemon_command<client::disconnect_tool>("disconnect_tool", Required<std::string>{"id"}),
        daemon_command<client::reset_tools>("reset_all"),
    };
}

}  // namespace ravo_desktop::commands
