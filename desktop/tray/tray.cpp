#include "desktop/tray/tray.h"

#include <algorithm>
#include <charconv>

#ifndef RAVO_SITE_ORIGIN
// Must be a string literal, because the rule table joins it to "/about" and "/dashboard" by
// literal concatenation. A build may define its own.
#define RAVO_SITE_ORIGIN "https://ravo.dev"
#endif

namespace ravo_desktop::tray {

namespace {

using ravo_core::ProxyState;
using ravo_core::ToolWiring;

MenuItem plain(std::string id, std::string label, bool enabled = true) {
    return MenuItem::plain(std::move(id), std::move(label), enabled);
}

MenuItem separator() { return MenuItem::separator(); }

// The views point at string literals, so a returned ProxyLook never dangles.
struct ProxyLook {
    std::string_view dot;
    std::string_view word;
};

ProxyLook proxy_look(ProxyState state) {
    switch (state) {
        case ProxyState::running: return {"\u25CF", "ON"};
        case ProxyState::stopped: return {"\u25CB", "OFF"};
        case ProxyState::restarting: return {"\u25CB", "RESTARTING"};
    }
    // Reached only by a value outside the enumerators, which is shown like a stopped proxy.
    // Leaving `default` out of the switch lets a compiler warn when a new state has no case.
    return {"\u25CB", "OFF"};
}

enum class ToolClickEffect { nothing, connect, disconnect, open_drift };

// Everything the tray does with a tool by its wiring status, in menu order:
// routed first, orphaned last.
struct StatusRow {
    WiringStatus status;
    std::string_view prefix;  // before the display name
    std::string_view suffix;  // after the name (and version, for routed tools)
    // Whether the menu item can be clicked at all.
    bool enabled;
    // What decide_click turns into a drift window or a daemon action.
    ToolClickEffect click;
    // True for the rows that connect or disconnect, which change what the daemon reports; opening
    // the drift window does not.
    bool wakes_refresh;
    std::string_view failure_message;  // logged with `error` and `tool`
};

// Row order is behaviour: status_index is the sort rank, so moving a row moves its tools in the
// menu.
constexpr StatusRow status_rows[] = {
    {WiringStatus::routed, "\U0001F7E2 ", " \u00B7 routing", true, ToolClickEffect::disconnect, true,
     "disconnect failed"},
    {WiringStatus::drifted, "\u26A0 ", " (drifted)", true, ToolClickEffect::open_drift, false,
     "open drift modal failed"},
    {WiringStatus::unconfigured, "\u25CB ", " (not wired)", true, ToolClickEffect::connect, true, "connect failed"},
    {WiringStatus::disconnected, "\u25CB ", " (disconnected)", true, ToolClickEffect::connect, true,
     "connect failed"},
    {WiringStatus::orphaned, "\u26A0 ", " (orphaned)", false, ToolClickEffect::nothing, false, ""},
};

// The row's place in status_rows; past the end for a status it lacks.
std::size_t status_index(WiringStatus status) {
    std::size_t i = 0;
    while (i < std::size(status_rows) && status_rows[i].status != status) ++i;
    return i;
}

// A status without a row gets an undecorated, disabled item whose click does nothing. `unknown` is
// static because a reference to it is returned; its own status value is not read by the callers
// here.
const StatusRow& status_row(WiringStatus status) {
    static constexpr StatusRow unknown{WiringStatus::orphaned, "", "", false, ToolClickEffect::nothing, false, ""};
    std::size_t i = status_index(status);
    return i < std::size(status_rows) ? status_rows[i] : unknown;
}

std::string tool_label(const ToolWiring& tool) {
    const StatusRow& look = status_row(tool.status);
    std::string label(look.prefix);
    label += tool.descriptor ? tool.descriptor->name : tool.id.value;
    if (tool.status == WiringStatus::routed && tool.descriptor && tool.descriptor->version)
        label += " " + *tool.descriptor->version;
    label += look.suffix;
    return label;
}

std::string money(double value, int decimals) { return "$" + format_usd(value, decimals); }

// Savings can be negative (a pricier model than the flagship): "+$0.25" or
// "−$0.25", as the inspector writes them, never "+$-0.25".
std::string signed_money(double value, int decimals) {
    std::string text = format_usd(value, decimals);
    if (text.starts_with('-')) return "\u2212$" + text.substr(1);
    return "+$" + text;
}

// The closing dots matter. They keep "tray.tools.header" and the "tray.tiermenu." ids from
// matching the prefix rules for tools and tiers.
constexpr std::string_view tool_prefix = "tray.tool.";
constexpr std::string_view tier_prefix = "tray.tier.";

// The route column is a URL for open_url and a view name for open_shell, where an empty one means
// no particular view. The tool rule has no failure message because status_rows supplies it by
// status. Items that only inform, such as "tray.activity", have no rule, so a click on one
// resolves to nothing.
constexpr ClickRule rules[] = {
    {"tray.quit", false, ClickKind::exit_app, "", false, ""},
    {"tray.about", false, ClickKind::open_url, RAVO_SITE_ORIGIN "/about", false, msg_open_url_failed},
    {"tray.dashboard", false, ClickKind::open_url, RAVO_SITE_ORIGIN "/dashboard", false, msg_open_url_failed},
    {"tray.account", false, ClickKind::open_shell, "", false, "open shell from tray account failed"},
    {"tray.today", false, ClickKind::open_shell, "activity", false, "open shell (activity) failed"},
    {"tray.inspector", false, ClickKind::open_shell, "activity", false, "open shell (activity) failed"},
    {"tray.connected_tools", false, ClickKind::open_shell, "tools", false, "open shell (tools) failed"},
    {"tray.diagnostics", false, ClickKind::open_shell, "diagnostics", false, "open shell (diagnostics) failed"},
    {"tray.settings", false, ClickKind::open_shell, "settings", false, "open shell (settings) failed"},
    {"tray.logs", false, ClickKind::open_shell, "logs", false, "open shell (logs) failed"},
    {"tray.header", false, ClickKind::proxy_toggle, "", true, "proxy toggle failed"},
    {"tray.detect", false, ClickKind::detect_tools, "", true, "detect_tools failed"},
    {tool_prefix, true, ClickKind::tool, "", false, ""},
    {tier_prefix, true, ClickKind::tier_override, "", false, ""},
};

// A tier item's id past its prefix: "<tool>.<tier key>", split at the last
// dot (tool ids may hold dots). Nothing when there is no dot.
struct TierId {
    // Both views point into the clicked id, so a TierId must not outlive that string.
    std::string_view tool;
    std::string_view key;
};

// With "my.tool.fast" the last dot gives tool "my.tool" and key "fast". A tier key must therefore
// not contain a dot. Either half may come out empty, as in "tool.", where the key is "".
std::optional<TierId> parse_tier_id(std::string_view rest) {
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return TierId{rest.substr(0, dot), rest.substr(dot + 1)};
}

// Exact ids are tried in a first pass of their own, so a prefix rule cannot shadow one, whatever
// the order of the table. Null means the id has no click behaviour.
const ClickRule* find_rule(std::string_view id) {
    for (const ClickRule& r : rules)
        if (!r.prefix && r.id == id) return &r;
    for (const ClickRule& r : rules)
        if (r.prefix && id.starts_with(r.id)) return &r;
    return nullptr;
}

}  // namespace

// Ranks run from 0 for routed to 4 for orphaned; a status without a row gets 5 and sorts last.
int status_rank(WiringStatus status) { return static_cast<int>(status_index(status)); }

std::string format_usd(double value, int decimals) {
    // to_chars rather than printf: GTK sets the user's locale, which may
    // write a decimal comma.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc{}) return "?";  // only for absurd precisions
    std::string text(buf, res.ptr);
    // What rounds to nothing has no sign: -0.001 is "0.00", never "-0.00".
    if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// Quit has to work already at this stage, and its route needs neither a model nor the daemon.
MenuSpec build_initial_tray_menu() {
    return {
        plain("tray.init", "Ravo Router  \u22EF initializing", false),
        separator(),
        plain("tray.quit", "Quit Ravo"),
    };
}

// The ids built here are the ones parse_tier_id splits again, so the two formats must change
// together. The tick is always on the first of tier_choices; it does not come from the model.
MenuItem build_tier_submenu(std::string_view tool_id) {
    std::vector<MenuItem> tiers;
    for (const TierChoice& tier : tier_choices) {
        tiers.push_back(MenuItem::check("tray.tier." + std::string(tool_id) + "." + std::string(tier.key),
                                        std::string(tier.label), tier.key == tier_choices[0].key));
    }
    return MenuItem::submenu("tray.tiermenu." + std::string(tool_id), "    Tier \u00B7 Autopilot \u25BE",
                             std::move(tiers));
}

MenuSpec build_full_tray_menu(const MenuViewModel& model) {
    MenuSpec menu;
    ProxyLook look = proxy_look(model.status.proxy_state);
    menu.push_back(plain("tray.header", "Ravo Router   " + std::string(look.dot) + " " + std::string(look.word) +
                                            "   " + money(model.spend_today_usd, 2) + " today  " +
                                            signed_money(model.savings_today_usd, 2) + " saved"));
    menu.push_back(separator());

    if (model.account_email)
        menu.push_back(plain("tray.account", *model.account_email + "   \u00B7   Pro plan", false));
    else
        menu.push_back(plain("tray.account", "Sign in\u2026"));

    if (const auto& route = model.last_route) {
        menu.push_back(plain("tray.activity",
                             "Just routed: " + route->tool_id.value_or("(unknown)") + " \u2192 " + route->model_used +
                                 "   (" + money(route->cost_usd, 4) + ", " + std::to_string(route->latency_ms) + "ms)",
                             false));
    } else {
        menu.push_back(plain("tray.activity", "No activity yet", false));
    }
    // The model carries no request count: only "none yet" or "some".
    menu.push_back(plain("tray.today", std::string("Today: ") + (model.last_route ? "\u2026" : "0") +
                                           " requests   \u24D8"));
    menu.push_back(separator());

    std::vector<const ToolWiring*> tools;
    for (const ToolWiring& tool : model.tools) tools.push_back(&tool);
    std::stable_sort(tools.begin(), tools.end(), [](const ToolWiring* a, const ToolWiring* b) {
        return status_rank(a->status) < status_rank(b->status);
    });
    auto routed = std::count_if(tools.begin(), tools.end(),
                                [](const ToolWiring* t) { return t->status == WiringStatus::routed; });
    menu.push_back(plain("tray.tools.header", "Connected Tools (" + std::to_string(routed) + ")", false));
    for (const ToolWiring* tool : tools) {
        menu.push_back(plain(std::string(tool_prefix) + tool->id.value, tool_label(*tool),
                             status_row(tool->status).enabled));
        if (tool->status == WiringStatus::routed) menu.push_back(build_tier_submenu(tool->id.value));
    }
    menu.push_back(separator());

    menu.push_back(plain("tray.detect", "Detect More Tools\u2026"));
    menu.push_back(separator());
    menu.push_back(plain("tray.dashboard", "Open Dashboard \u2197"));
    std::string inspector = "Routing Inspector\u2026";
    if (model.unread_notifications > 0)
        inspector += "   \U0001F514 " + std::to_string(model.unread_notifications);
    menu.push_back(plain("tray.inspector", inspector));
    menu.push_back(plain("tray.connected_tools", "Connected Tools\u2026"));
    menu.push_back(plain("tray.diagnostics", "Diagnostics\u2026"));
    menu.push_back(plain("tray.settings", "Settings\u2026"));
    menu.push_back(plain("tray.logs", "View Logs\u2026"));
    menu.push_back(separator());
    menu.push_back(plain("tray.about", "About Ravo"));
    menu.push_back(plain("tray.quit", "Quit Ravo"));
    return menu;
}

MenuSpec build_offline_tray_menu(std::optional<LastSeen> last_seen) {
    MenuSpec menu;
    menu.push_back(plain("tray.offline", "\u26A0 Ravo daemon offline", false));
    menu.push_back(plain("tray.offline.hint", "Reconnecting\u2026", false));
    menu.push_back(separator());
    if (last_seen) {
        menu.push_back(plain("tray.offline.stale", "Last seen: " + money(last_seen->spend_today_usd, 2) +
                                                       " today  " + signed_money(last_seen->savings_today_usd, 2) +
                                                       " saved",
                             false));
        menu.push_back(separator());
    }
    menu.push_back(plain("tray.diagnostics", "Diagnostics\u2026"));
    menu.push_back(plain("tray.logs", "View Logs\u2026"));
    menu.push_back(separator());
    menu.push_back(plain("tray.quit", "Quit Ravo"));
    return menu;
}

std::span<const ClickRule> click_rules() { return rules; }

// Looks only at the id and the static tables, which keeps it quick enough for the GUI thread. An
// id that is unknown, or that belongs to task work, leaves `kind` at its default.
MenuEventRoute route_menu_event(std::string_view id) {
    MenuEventRoute route;
    const ClickRule* rule = find_rule(id);
    if (rule && rule->kind == ClickKind::exit_app) {
        route.kind = MenuEventRoute::Kind::exit_app;
    } else if (rule && rule->kind == ClickKind::open_url) {
        route.kind = MenuEventRoute::Kind::open_url;
        route.url = std::string(rule->route);
        route.failure_message = rule->failure_message;
    } else if (rule && rule->kind == ClickKind::tier_override) {
        if (auto tier_id = parse_tier_id(id.substr(tier_prefix.size()))) {
            // True for the first tier choice and false for the others. A key that matches none
            // leaves the field at its default.
            for (const TierChoice& tier : tier_choices)
                if (tier.key == tier_id->key) route.restore_checked = tier.key == tier_choices[0].key;
        }
    }
    return route;
}

// Decides from the newest model, which may be newer than the menu that was clicked. An id without
// a rule returns the default decision.
ClickDecision decide_click(std::string_view id, bool runtime_present, const std::optional<MenuViewModel>& last) {
    using Effect = ClickDecision::Effect;
    ClickDecision decision;
    const ClickRule* rule = find_rule(id);
    if (!rule) return decision;
    switch (rule->kind) {
        case ClickKind::exit_app:
        case ClickKind::open_url:
            break;  // answered on the GUI thread; no task work
        // No runtime check here: the shell windows can be opened while the daemon is away.
        case ClickKind::open_shell:
            decision.effect = Effect::open_shell;
            if (!rule->route.empty()) decision.view = std::string(rule->route);
            decision.failure_message = rule->failure_message;
            break;
        case ClickKind::proxy_toggle:
            // A missing runtime is reported for the proxy switch only; the detect and tool cases
            // below end silently.
            if (!runtime_present) {
                decision.effect = Effect::warn;
                decision.warning = Warning{msg_runtime_missing, {}};
                break;
            }
            decision.effect = Effect::daemon_call;
            // Only a state known to be running is stopped. With no model yet, or while the proxy
            // is restarting, the click asks for a start.
            decision.action = last && last->status.proxy_state == ProxyState::running ? DaemonAction::stop_proxy
                                                                                     : DaemonAction::start_proxy;
            decision.wakes_refresh = true;
            decision.failure_message = rule->failure_message;
            break;
        case ClickKind::detect_tools:
            if (!runtime_present) break;
            decision.effect = Effect::daemon_call;
            decision.action = DaemonAction::detect_tools;
            decision.wakes_refresh = true;
            decision.failure_message = rule->failure_message;
            break;
        case ClickKind::tool: {
            // Without a model the tool's status is unknown, so there is no telling connect from
            // disconnect.
            if (!runtime_present || !last) break;
            std::string_view tool_id = id.substr(tool_prefix.size());
            auto tool = std::find_if(last->tools.begin(), last->tools.end(),
                                     [&](const ToolWiring& t) { return t.id.value == tool_id; });
            // The tool may have left the model since the menu was built.
            if (tool == last->tools.end()) break;
            // The status is looked up again here, so a tool that became routed after the menu was
            // drawn is disconnected by the click, not connected a second time.
            const StatusRow& row = status_row(tool->status);
            if (row.click == ToolClickEffect::nothing) break;
            if (row.click == ToolClickEffect::open_drift) {
                decision.effect = Effect::open_drift;
            } else {
                decision.effect = Effect::daemon_call;
                decision.action = row.click == ToolClickEffect::connect ? DaemonAction::connect_tool
                                                                        : DaemonAction::disconnect_tool;
            }
            decision.tool = std::string(tool_id);
            decision.wakes_refresh = row.wakes_refresh;
            decision.failure_message = row.failure_message;
            break;
        }
        case ClickKind::tier_override: {
            // The prefix rule matched, so the id is at least as long as the prefix and substr
            // cannot throw. No daemon call follows: "tray.tier.my.tool.fast" yields a warning with
            // tool "my.tool" and tier "fast", while "tray.tier.fast" has no dot left to split at
            // and is reported as malformed.
            std::string_view rest = id.substr(tier_prefix.size());
            decision.effect = Effect::warn;
            if (auto tier_id = parse_tier_id(rest))
                decision.warning = Warning{msg_tier_pending,
                                           {{"tool", std::string(tier_id->tool)}, {"tier", std::string(tier_id->key)}}};
            else
                decision.warning = Warning{msg_malformed_tier, {{"id", std::string(rest)}}};
            break;
        }
    }
    return decision;
}

// Chooses the level by how the state was reached: an absent host warns even on the first report, a
// host present from the start is a debug note, and one that appears after being absent is info.
std::optional<TrayHostNotice> tray_host_notice(std::optional<bool> before, bool present) {
    using enum TrayHostNotice::Level;
    // An empty `before` equals neither true nor false, so the first report always gets past this
    // line.
    if (before == present) return std::nullopt;
    if (!present) return TrayHostNotice{warn, msg_no_tray_host};
    if (!before) return TrayHostNotice{debug, msg_tray_host_present};
    return TrayHostNotice{info, msg_tray_host_appeared};
}

}  // namespace ravo_desktop::tray
