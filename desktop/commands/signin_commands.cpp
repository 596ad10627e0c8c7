// The browser sign-in command. Its body is a placeholder until the sign-in
// flow exists; the row, its kind and its state stay as they are.
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

std::vector<Command> signin_commands() {
    return {
        command("begin_browser_signin", Kind::async, true, [](Call&) -> std::optional<Reply> {
            return reply_error(IpcError::internal("browser sign-in is not available yet"));
        }),
    };
}

}  // namespace ravo_desktop::commands
