// The real openers, kept apart so that a program linking the command layer
// with fake actions (its tests) never needs a window.
#include "desktop/commands/commands.h"
#include "desktop/windows/windows.h"

namespace ravo_desktop::commands {

// Binds the slots of `DesktopActions` to the windows layer, the application and the key store. The
// object is a function-local static, made on the first call, so the reference stays good for async
// tasks that still use it after `dispatch` has returned.
const DesktopActions& desktop_actions() {
    static const DesktopActions actions{
        .open = [](shell::Application& app, std::string_view label,
                   std::optional<std::string> argument) { return windows::open(app, label, std::move(argument)); },
        .close = [](shell::Application& app, std::string_view label) { return windows::close(app, label); },
        .open_wizard_sheet = [](shell::Application& app) { return windows::open_wizard_sheet(app); },
        .close_wizard_sheet = [] { windows::close_wizard_sheet(); },
        .open_url = [](std::string url, std::function<void(std::expected<void, std::string>)> done) {
            windows::open_in_browser(std::move(url), std::move(done));
        },
        .exit = [](shell::Application& app, int status) { app.exit(status); },
        .key_store = []() -> onboarding::keychain::Store& { return onboarding::keychain::secret_service_store(); },
    };
    return actions;
}

// Adds the real actions and goes on to the three-argument overload, which searches the command
// table.
bool invoke_handler(shell::Application& app, shell::Invocation invocation) {
    return invoke_handler(app, std::move(invocation), desktop_actions());
}

}  // namespace ravo_desktop::commands
