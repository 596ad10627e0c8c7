// The browser sign-in command: the whole sign-in, up to its deadline, on the
// command's own task.
#include "desktop/commands/commands.h"
#include "desktop/onboarding/browser_auth.h"

namespace ravo_desktop::commands {

std::vector<Command> signin_commands() {
    return {
        command("begin_browser_signin", Kind::async, Managed::app_state, [](Call& call) -> std::optional<Reply> {
            return reply_result(onboarding::browser_auth::sign_in(call.state->client));
        }),
    };
}

}  // namespace ravo_desktop::commands
