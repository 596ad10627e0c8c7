// The first-run check: at every start, three probes side by side (a stored
// key, tools in the daemon's manifest, a daemon that holds a key); when none
// finds anything set up, the shell window opens so the wizard can take over.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <string_view>

#include "desktop/client/ipc_client.h"
#include "desktop/onboarding/keychain.h"
#include "shell/application.h"

namespace ravo_desktop::onboarding::first_run {

// On for exactly "1" or "true" in any ASCII case; unset, untrimmed
// variants and everything else are off.
bool switch_on(const char* value);

enum class Override { none, skip, open };
// RAVO_DEV first (skip), then RAVO_FORCE_WIZARD (open).
Override read_override(const char* ravo_dev, const char* force_wizard);

struct Outcomes {
    bool no_key = true;
    bool no_manifest = true;
    bool daemon_unconfigured = true;
    bool decision() const { return no_key && no_manifest && daemon_unconfigured; }
};

// Blocking. True when no key is stored or reading it failed (logged).
bool probe_keychain(const std::function<keychain::Result<keychain::StoredKey>()>& read_key = [] {
    return keychain::read_key();
});
// Blocking. Makes sure ~/.ravo and ~/.ravo/backups exist, then true unless
// the manifest reads and records at least one tool; failures are logged.
bool probe_manifest();
// The answer of a probe's blocking job; one that never completed (its pool
// dropped it, or it threw) counts as nothing found, with a warning naming
// `probe`, so the check still decides.
bool answer_or_true(std::future<bool>& job, std::string_view probe);
inline constexpr std::string_view msg_probe_incomplete = "first-run probe did not complete \u2014 counts as nothing found";

// A failed status request counts as unconfigured (logged at DEBUG).
bool daemon_unconfigured(const std::expected<ravo_core::DaemonStatus, ravo_core::IpcError>& status);

// Opens the shell window without a view; a failure is logged.
void open_shell(shell::Application& app);

// The whole check, once, on a worker: the two blocking probes on the
// blocking pool, the status request here.
void check(shell::Application& app);

}  // namespace ravo_desktop::onboarding::first_run
