// The tray at run time: the icon and its initial menu, the refresh loop that
// keeps the menu in step with the daemon, and the click handlers. The
// decisions are the pure core's (tray.h, menu_state.h); this carries them out.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "desktop/onboarding/keychain.h"
#include "desktop/tray/menu_state.h"
#include "shell/application.h"

namespace ravo_desktop::tray {

// GUI thread: the icon `ravo-tray` with the initial menu; its clicks go to
// ui_on_tray_menu_event. An icon a present tray host has not taken in after
// tray_registration_wait (times `time_scale`) is created again, at most
// tray_recreation_limit times. The error is the shell's text.
shell::Result<> ui_build_initial_tray(shell::Application& app, double time_scale = 1.0);

// GUI thread: quit and the two web pages here, everything else on a task.
void ui_on_tray_menu_event(shell::Application& app, const std::string& id);

// Task body of one click: a view, the drift window or one daemon action.
void handle_tray_click(shell::Application& app, const std::string& id);

// Reads the stored account key; blocking.
using KeyReader = std::function<onboarding::keychain::Result<onboarding::keychain::StoredKey>()>;

struct PassOutcome {
    LoopMemory memory;
    std::chrono::seconds wait;
};

// One pass: fetch, store, warn, install the menu when it changed, re-push the
// key. Worker thread; may throw, which the loop contains.
// `key_clock`: the real clock and the key store's generation when not given.
PassOutcome run_pass(MenuState& menu, const LoopMemory& memory, const KeyReader& read_key,
                     std::optional<KeyStoreClock> key_clock = std::nullopt);

// Hands the stored key to a daemon that answered holding none, unless it is
// the key the daemon refused before (`refused`). The key is read on the
// blocking pool; the result names the key if the daemon refused it now as
// invalid, or says that the push failed otherwise.
KeyPush self_heal_key(MenuState& menu, const KeyReader& read_key, std::optional<std::uint64_t> refused = {});

using Pass = std::function<PassOutcome(MenuState&, const LoopMemory&, const KeyReader&)>;

// What a test may change in the loop; the defaults are what ships.
struct LoopOptions {
    KeyReader read_key;  // empty: the keychain
    // Every wait and pause is multiplied by this, so a test can run the
    // loop's own timings faster.
    double time_scale = 1.0;
    Pass pass = [](MenuState& menu, const LoopMemory& memory, const KeyReader& read_key) {
        return run_pass(menu, memory, read_key);
    };
    // Set when this process has just started the daemon: the first pass
    // waits until the daemon answers or this time has come, and the tray
    // keeps its initial menu meanwhile.
    std::optional<shell::Clock::time_point> started_daemon_until = std::nullopt;
};

// Worker thread, until `stop` (the process-wide runtime never stops it).
void tray_refresh_loop(std::shared_ptr<MenuState> menu, std::stop_token stop, LoopOptions options = {});

}  // namespace ravo_desktop::tray
