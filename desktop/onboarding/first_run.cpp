#include "desktop/onboarding/first_run.h"

#include <cstdlib>
#include <cstring>
#include <future>

#include "core/data_dir.h"
#include "core/manifest.h"
#include "desktop/app/app_state.h"
#include "desktop/log/log.h"
#include "desktop/windows/windows.h"
#include "shell/runtime.h"

namespace ravo_desktop::onboarding::first_run {

namespace {

constexpr std::string_view log_target = "ravo_desktop::first_run";

}  // namespace

bool answer_or_true(std::future<bool>& job, std::string_view probe) {
    try {
        return job.get();
    } catch (...) {
        log::warn(log_target, msg_probe_incomplete,
                  {{"probe", probe}, {"error", shell::exception_text(std::current_exception())}});
        return true;
    }
}

bool switch_on(const char* value) {
    if (!value) return false;
    std::string_view text(value);
    if (text == "1") return true;
    // The length test keeps text[i] in bounds below. "TRUE" and "True" count as on, while "yes",
    // "true " with a trailing space and an empty value are off.
    if (text.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "true"[i]) return false;
    }
    return true;
}

Override read_override(const char* ravo_dev, const char* force_wizard) {
    // Asked first, so RAVO_DEV wins when both switches are on.
    if (switch_on(ravo_dev)) return Override::skip;
    if (switch_on(force_wizard)) return Override::open;
    return Override::none;
}

bool probe_keychain(const std::function<keychain::Result<keychain::StoredKey>()>& read_key) {
    auto key = read_key();
    if (!key) {
        log::warn(log_target, "keychain probe failed \u2014 treating as no key",
                  {{"error", keychain::display(key.error())}});
        return true;
    }
    return !key->has_value();
}

bool probe_manifest() {
    auto path_failed = [](const ravo_core::CoreError& error) {
        log::warn(log_target, "manifest path build failed \u2014 treating as empty",
                  {{"error", ravo_core::display_core_error(error)}});
        return true;
    };
    auto manifest_path = ravo_core::manifest_path();
    if (!manifest_path) return path_failed(manifest_path.error());
    // The directory itself is not used; only a failure to build its path counts, with the same
    // answer as a failed manifest path.
    if (auto backups = ravo_core::backups_dir(); !backups) return path_failed(backups.error());
    auto manifest = ravo_core::load_manifest(*manifest_path);
    if (!manifest) {
        log::warn(log_target, "manifest read failed \u2014 treating as empty",
                  {{"error", ravo_core::display_core_error(manifest.error())}});
        return true;
    }
    // A manifest that loads but lists no tools counts the same as one that could not be read.
    return manifest->tools.empty();
}

bool daemon_unconfigured(const std::expected<ravo_core::DaemonStatus, ravo_core::IpcError>& status) {
    if (!status) {
        log::debug(log_target, "daemon status unreachable \u2014 counts as unconfigured",
                   {{"error", status.error().message}});
        return true;
    }
    return !status->api_key_configured;
}

void open_shell(shell::Application& app) {
    if (auto opened = windows::open(app, "shell"); !opened)
        log::warn(log_target, "first_run: shell open failed", {{"error", opened.error()}});
}

void check(shell::Application& app) {
    switch (read_override(std::getenv("RAVO_DEV"), std::getenv("RAVO_FORCE_WIZARD"))) {
        case Override::skip:
            log::info(log_target, "RAVO_DEV=1 \u2014 skipping wizard auto-open (dev escape hatch)");
            return;
        case Override::open:
            log::info(log_target, "RAVO_FORCE_WIZARD=1 \u2014 opening wizard unconditionally");
            open_shell(app);
            return;
        case Override::none: break;
    }
    auto state = app.state().get<app::AppState>();
    if (!state) {
        log::warn(log_target, "first_run: AppState not managed yet; skipping check");
        return;
    }
    client::IpcClient daemon = state->client;
    auto key_job = shell::spawn_blocking([] { return probe_keychain(); });
    auto manifest_job = shell::spawn_blocking([] { return probe_manifest(); });
    auto status = client::get_status(daemon);

    Outcomes found;
    found.no_key = answer_or_true(key_job, "keychain");
    found.no_manifest = answer_or_true(manifest_job, "manifest");
    found.daemon_unconfigured = daemon_unconfigured(status);
    log::info(log_target, "first-run check",
              {{"no_key", found.no_key},
               {"no_manifest", found.no_manifest},
               {"daemon_unconfigured", found.daemon_unconfigured},
               {"decision", found.decision()}});
    if (found.decision()) open_shell(app);
}

}  // namespace ravo_desktop::onboarding::first_run
