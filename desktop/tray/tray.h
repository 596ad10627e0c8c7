// The tray menu as plain data and the tray's click table. Everything here is
// pure: the GUI-thread installer turns a MenuSpec into toolkit items, and the
// click handlers carry out the decisions made here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc.h"
#include "shell/menu_spec.h"

namespace ravo_desktop::tray {

using ravo_core::MenuViewModel;
using ravo_core::WiringStatus;

// ---------------------------------------------------------------- menu data

using shell::MenuItem;
using shell::MenuItemKind;
using shell::MenuSpec;

inline constexpr std::string_view tray_icon_id = "ravo-tray";
inline constexpr std::string_view tray_title = "Ravo";

// What the log says when a tray host comes or goes: `before` is what was
// known (nothing at start). Nothing to say when it stays as it was.
struct TrayHostNotice {
    enum class Level { debug, info, warn } level;
    std::string_view message;
};
inline constexpr std::string_view msg_no_tray_host =
    "no tray host (StatusNotifierWatcher) on the session bus; the tray icon appears when one starts";
inline constexpr std::string_view msg_tray_host_appeared =
    "tray host (StatusNotifierWatcher) appeared on the session bus; the tray icon is shown";
inline constexpr std::string_view msg_tray_host_present = "tray host (StatusNotifierWatcher) on the session bus";
inline constexpr std::string_view msg_tray_not_registered =
    "the tray host (StatusNotifierWatcher) has not taken in the tray icon; creating the icon again";
inline constexpr std::string_view msg_tray_never_registered =
    "the tray host (StatusNotifierWatcher) has still not taken in the tray icon; it is not created again";
// How long a tray host may take to take in the icon before it is created once
// more: the indicator library can miss its registration at start-up, and a
// new icon can miss it the same way, so each one is checked, up to the limit.
inline constexpr std::chrono::seconds tray_registration_wait{10};
inline constexpr int tray_recreation_limit = 3;
std::optional<TrayHostNotice> tray_host_notice(std::optional<bool> before, bool present);

struct TierChoice {
    std::string_view key;
    std::string_view label;
};

// The tier items of every routing tool, in menu order; the first is the one
// shown as chosen, since the model carries no per-tool tier.
inline constexpr std::array<TierChoice, 5> tier_choices = {{
    {"auto", "Autopilot"},
    {"express", "Express Lane"},
    {"daily", "Daily Driver"},
    {"deep", "Deep Thought"},
    {"pinned", "Pinned\u2026"},
}};

// Menu order of tools: routed first, orphaned last.
int status_rank(WiringStatus status);

// "$"-less fixed-point money text with the given number of decimals ("1.50"),
// independent of the process locale; a value that rounds to zero has no sign.
std::string format_usd(double value, int decimals);

// The menu shown before the first fetch attempt has completed.
MenuSpec build_initial_tray_menu();

// The full menu for a fetched model.
MenuSpec build_full_tray_menu(const MenuViewModel& model);

// The tier submenu placed after a routing tool's item.
MenuItem build_tier_submenu(std::string_view tool_id);

// Spend and savings of the last model the application holds.
struct LastSeen {
    double spend_today_usd = 0;
    double savings_today_usd = 0;
};

// The menu shown while the daemon does not answer.
MenuSpec build_offline_tray_menu(std::optional<LastSeen> last_seen);

// ---------------------------------------------------------------- clicks

// What a row of the click table does.
enum class ClickKind {
    exit_app,       // GUI thread: exit with code 0
    open_url,       // GUI thread: open `route` in the browser
    open_shell,     // task: shell window at view `route` ("" opens it without a view)
    proxy_toggle,   // task: stop the proxy when running, else start it
    detect_tools,   // task: POST detect, result discarded
    tool,           // task: by the tool's wiring status
    tier_override,  // task: a warning only, no daemon call
};

struct ClickRule {
    std::string_view id;  // the exact id, or the prefix when `prefix` is set
    bool prefix = false;
    ClickKind kind = ClickKind::exit_app;
    std::string_view route;  // the URL or the shell view
    bool wakes_refresh = false;
    std::string_view failure_message;  // WARN when the action fails
};

// Exact ids first, then the two prefixes; an id matching no row does nothing.
std::span<const ClickRule> click_rules();

enum class DaemonAction { start_proxy, stop_proxy, detect_tools, connect_tool, disconnect_tool };

// The GUI thread's part of a click, decided from the id alone.
struct MenuEventRoute {
    enum class Kind { exit_app, open_url, start_click_task };
    Kind kind = Kind::start_click_task;
    int exit_code = 0;
    std::string url;
    std::string_view failure_message;
    // The tick the clicked check item must show again: the toolkit flips it on
    // every click, while the menu's own state is what the daemon knows.
    std::optional<bool> restore_checked;
};

MenuEventRoute route_menu_event(std::string_view id);

// A WARN line with its named fields.
struct Warning {
    std::string_view message;
    std::vector<std::pair<std::string_view, std::string>> fields;
    bool operator==(const Warning&) const = default;
};

// The click task's part, decided from the id and what the task read from the
// shared menu state (`runtime_present`: the tray's state is managed at all).
struct ClickDecision {
    enum class Effect { nothing, open_shell, open_drift, daemon_call, warn };
    Effect effect = Effect::nothing;
    std::optional<std::string> view;  // open_shell
    std::optional<DaemonAction> action;  // daemon_call
    std::string tool;  // open_drift and the tool calls; also the `tool` field of failures
    bool wakes_refresh = false;  // after the call, whether it succeeded or not
    std::string_view failure_message;  // WARN with `error` (and `tool` when set) on failure
    std::optional<Warning> warning;  // warn
};

ClickDecision decide_click(std::string_view id, bool runtime_present, const std::optional<MenuViewModel>& last);

// Log texts of the click handlers (target ravo_desktop::tray).
inline constexpr std::string_view msg_open_url_failed = "open_url failed";
inline constexpr std::string_view msg_runtime_missing = "MenuState missing in app handle";
inline constexpr std::string_view msg_malformed_tier = "malformed tier override id";
inline constexpr std::string_view msg_tier_pending =
    "tier override clicked \u2014 pending: the daemon has no tier override endpoint yet";

}  // namespace ravo_desktop::tray
