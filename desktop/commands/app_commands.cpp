// The application's own commands: the pages' log lines and quitting.
#include "desktop/commands/commands.h"
#include "desktop/log/log.h"

namespace ravo_desktop::commands {

namespace {

// Matching is case-sensitive and unknown names fall through: `warning` is logged as Info, since
// just `warn` maps to Warn.
log::Level frontend_level(std::string_view level) {
    if (level == "error") return log::Level::Error;
    if (level == "warn") return log::Level::Warn;
    return log::Level::Info;
}

std::optional<Reply> log_frontend(Call&, const std::string& level, const std::string& message) {
    log::log(frontend_level(level), log_target, "[frontend] " + message);
    return reply_null();
}

std::optional<Reply> quit_app(Call& call) {
    // Status 0 is passed on; exit must return before the null reply is handed back.
    call.actions.exit(call.app, 0);
    return reply_null();
}

}  // namespace

// The two declared keys follow the order of log_frontend's parameters, level and then message.
std::vector<Command> app_commands() {
    return {
        command("log_frontend", Kind::sync, Managed::none, log_frontend, Required<std::string>{"level"},
                Required<std::string>{"message"}),
        command("quit_app", Kind::sync, Managed::none, quit_app),
    };
}

}  // namespace ravo_desktop::commands
