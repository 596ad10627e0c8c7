// The deep-link sign-in's start: a fresh nonce left pending in AuthFlow.
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

std::vector<Command> auth_commands() {
    return {
        command("begin_auth", Kind::sync, Managed::auth_flow, [](Call& call) -> std::optional<Reply> {
            // The clock is read before the lock is taken.
            auto now = onboarding::MonotonicClock::now();
            return reply_value(onboarding::auth_flow::begin(*call.flow, now));
        }),
    };
}

}  // namespace ravo_desktop::commands
