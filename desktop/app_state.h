// The managed state that start-up registers with the shell.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "desktop/ipc_client.h"

namespace ravo_desktop {

class MenuState;  // the tray's shared state (menu_state.h)

// The daemon client of the commands, the poller and onboarding.
struct AppState {
    IpcClient client;
};

// The pending deep-link sign-in; onboarding fills in its content.
struct PendingAuth;
struct AuthFlow {
    std::mutex mutex;
    std::shared_ptr<PendingAuth> pending;
};

// The tray's runtime state, shared with its refresh loop.
struct AppRuntime {
    std::shared_ptr<MenuState> menu;
};

}  // namespace ravo_desktop
