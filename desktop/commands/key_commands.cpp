// The account key: its status for pages, storing a pasted key, and sign-out.
// The key store blocks; these bodies run on a runtime worker, never on the GUI thread.
#include <string>
#include <vector>

#include "core/text.h"
#include "desktop/client/ipc_client.h"
#include "desktop/commands/commands.h"
#include "desktop/log/log.h"

namespace ravo_desktop::commands {

namespace keychain = onboarding::keychain;

namespace {

IpcError keychain_error(const keychain::KeychainError& error) {
    return IpcError::internal("keyring: " + keychain::display(error));
}

// The local key decides; only without one is the daemon asked, and a daemon
// that cannot say counts as no key at all.
std::optional<Reply> get_api_key_status(Call& call) {
    auto stored = keychain::read_key(call.actions.key_store());
    if (!stored) return reply_error(keychain_error(stored.error()));
    if (*stored) return reply_value(ravo_core::KeyStatus{true, key_tail(**stored)});
    auto daemon = client::get_key_status(call.state->client);
    if (!daemon) {
        log::warn(log_target, "daemon key_status read failed; reporting unconfigured",
                  {{"error", daemon.error().message}});
        return reply_value(ravo_core::KeyStatus{false, std::nullopt});
    }
    return reply_value(*daemon);
}

// Stored here first, so a daemon that is down does not lose the key.
std::optional<Reply> set_api_key(Call& call, const std::string& api_key) {
    if (auto stored = keychain::write_key(call.actions.key_store(), api_key); !stored)
        return reply_error(keychain_error(stored.error()));
    return reply_result(client::set_key(call.state->client, api_key));
}

// Every tool restored first: a tool left routed through a proxy that no
// longer has a key would be broken. Stops at the first failure.
std::optional<Reply> clear_api_key(Call& call) {
    auto summary = client::reset_tools(call.state->client);
    if (!summary) return reply_error(summary.error());
    if (!summary->failed.empty()) {
        std::string listed;
        for (const auto& failure : summary->failed) {
            if (!listed.empty()) listed += "; ";
            listed += ravo_core::display_tool_id(failure.tool) + " (" + failure.reason + ")";
        }
        return reply_error(IpcError::internal(
            "Sign-out halted: could not restore " + std::to_string(summary->failed.size()) +
            " tool(s) to their original config, so they were left connected rather than broken. Resolve and retry: " +
            listed));
    }
    if (auto deleted = keychain::delete_key(call.actions.key_store()); !deleted)
        return reply_error(keychain_error(deleted.error()));
    return reply_result(client::delete_key(call.state->client));
}

}  // namespace

std::string key_tail(std::string_view key) {
    std::string text = ravo_core::lossy_utf8(key);
    // Valid UTF-8 now: a scalar starts at every byte that is no continuation byte.
    std::size_t start = text.size();
    for (int scalars = 0; scalars < 4 && start > 0;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++scalars;
    }
    return text.substr(start);
}

std::vector<Command> key_commands() {
    return {
        command("get_api_key_status", Kind::async, Managed::app_state, get_api_key_status),
        command("set_api_key", Kind::async, Managed::app_state, set_api_key, Required<std::string>{"apiKey"}),
        command("clear_api_key", Kind::async, Managed::app_state, clear_api_key),
    };
}

}  // namespace ravo_desktop::commands
