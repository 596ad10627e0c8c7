// The real openers, kept out of commands.cpp so that a program linking the
// command layer without the windows module (its tests) never needs them.
#include "desktop/commands.h"

namespace ravo_desktop::commands {

// The table is built on the first call and lives until the process ends, so callers may keep the
// reference. None of the lambdas captures anything; the application arrives as an argument
// wherever one is needed.
const DesktopActions& desktop_actions() {
    static const DesktopActions actions{
        .open_wizard = [](shell::Application& app) { return app::open_wizard_window(app); },
        .close_wizard =
            [](shell::Application& app) -> app::OpenResult {
            auto wizard = app.window("wizard");
            // A wizard that is not open counts as closed: the empty result is success, so closing
            // twice is no error.
            if (!wizard) return {};
            auto closed = wizard->close();
            if (!closed) return std::unexpected(closed.error().message);
            return {};
        },
        .open_diagnostics = [](shell::Application& app) { return app::open_diagnostics_window(app); },
        .open_inspector = [](shell::Application& app) { return app::open_inspector_window(app); },
        .open_drift = [](shell::Application& app, std::string_view tool_id) { return app::open_drift_window(app, tool_id); },
        .open_or_focus = [](shell::Application& app, const app::WindowSpec& wanted) { return app::open_or_focus_window(app, wanted); },
        .open_in_browser = [](std::string url, std::function<void(std::expected<void, std::string>)> done) {
            // Both the URL and the callback are handed over, so the outcome reaches the caller
            // only through `done`.
            app::open_in_browser(std::move(url), std::move(done));
        },
        .exit = [](shell::Application& app, int status) { app.exit(status); },
    };
    return actions;
}

bool invoke_handler(shell::Application& app, shell::Invocation invocation) {
    // Forwards to the overload that takes the table as a parameter.
    return invoke_handler(app, std::move(invocation), desktop_actions());
}

}  // namespace ravo_desktop::commands
