// `ravo://auth?token=...&state=...` links: checked, matched against the
// pending sign-in, the key stored and handed to the daemon. Every refusal is
// told to the pages as `ravo://error`. The key never reaches a log or an
// event: logged URLs keep their spelling with the token masked and the state cut.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/ipc.h"
#include "desktop/onboarding/auth_flow.h"
#include "desktop/onboarding/keychain.h"
#include "shell/application.h"

namespace ravo_desktop::onboarding::deep_link {

using ravo_core::IpcError;

inline constexpr std::string_view error_event = "ravo://error";
inline constexpr std::string_view token_received_event = "ravo://oauth-token-received";

struct AuthLink {
    std::string token;
    std::string state;
};

// The checks a link passes before the pending sign-in is looked at, in
// order: scheme, action, token present, token well-formed, state present.
// The URL is text the shell's parser already accepted.
std::expected<AuthLink, IpcError> read_auth_link(std::string_view url);

// The URL for a log line, as it was written (scheme, host, port, path and
// query names untouched), with every `token` value replaced by "***", every
// `state` value cut to its last four characters, and the user information
// and the fragment left out. A URL that does not parse: "<unparsable>".
std::string loggable_url(std::string_view url);

IpcError missing_state_error();

// Emits `ravo://error` with {code, message}; a failure is logged, never returned.
void emit_error(shell::Application& app, const IpcError& error);

// What the handler reaches beyond the application; replaceable in tests.
struct Effects {
    std::function<keychain::Result<>(std::string_view key)> store_key = [](std::string_view key) {
        return keychain::write_key(key);
    };
    std::function<MonotonicClock::time_point()> clock = [] { return MonotonicClock::now(); };
};

// The listener of `deep-link://new-url` (payload: a JSON list of URL texts).
// Runs on the delivering thread, the GUI thread included: the key storage
// and the hand-over to the daemon run on the runtime's pools.
void handle_url(shell::Application& app, const shell::Event& event);
void handle_url(shell::Application& app, const shell::Event& event, const Effects& effects);

// POST /api/key through the daemon client of AppState (bearer token
// included), then `ravo://oauth-token-received` with {state, key_tail}, or
// `ravo://error`. Blocks the calling worker.
void forward_oauth_token(shell::Application& app, std::string token, std::string state);

}  // namespace ravo_desktop::onboarding::deep_link
