// The managed state that holds the daemon client of the commands, the
// notification poller and onboarding.
#pragma once

#include "desktop/client/ipc_client.h"

namespace ravo_desktop::app {

struct AppState {
    client::IpcClient client;
};

}  // namespace ravo_desktop::app
