/*
 * Checks the tray as plain data: builders turn a view model into a list of menu entries, and pure
 * functions turn a clicked id into a decision, so no window or daemon runs here. The id strings
 * join the two halves, since what a builder puts in an entry is what the click functions later
 * parse. A click passes two stages: route_menu_event looks at the id alone, and ids it answers
 * with start_click_task are settled by decide_click, which also takes a runtime flag and the last
 * model. Most tests start from a fresh empty_model() and change a few fields, so cases do not
 * affect one another.
 */
#include "desktop/tray/tray.h"

#include <functional>

#include <gtest/gtest.h>

#include "tray_fixture.h"

namespace {

using namespace ravo_desktop::tray;
using namespace tray_fixture;

// Expected top-level entry. For a separator the enabled value is ignored, while id and label must
// still be empty. Submenu children are not covered and need their own checks.
struct Row {
    std::string id;
    std::string label;
    MenuItemKind kind;
    bool enabled;
};

// Compares entry by entry in order. The size check must come first because the loop indexes menu
// by the row count. A failed ASSERT leaves just this helper, so the calling test carries on
// afterwards.
void expect_rows(const MenuSpec& menu, const std::vector<Row>& rows) {
    ASSERT_EQ(menu.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Counts from one, so a failure at index 0 is reported as "entry 1".
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        EXPECT_EQ(menu[i].id, rows[i].id);
        EXPECT_EQ(menu[i].label, rows[i].label);
        EXPECT_EQ(menu[i].kind, rows[i].kind);
        if (rows[i].kind != MenuItemKind::separator) {
            EXPECT_EQ(menu[i].enabled, rows[i].enabled);
        }
    }
}

// Searches the top level only and returns the first match, or null when the id is absent. The
// pointer refers into the given menu: with a temporary menu it may be used within the same full
// expression, but must not be stored.
const MenuItem* find_item(const MenuSpec& menu, std::string_view id) {
    for (const auto& item : menu)
        if (item.id == id) return &item;
    return nullptr;
}

// Shared by the expected lists below; its true is a filler that expect_rows does not compare.
const Row sep{"", "", MenuItemKind::separator, true};

TEST(TrayMenu, FullMenuOfABusyModel) {
    MenuViewModel m = empty_model();
    m.account_email = "ada@example.com";
    m.last_route = route("codex", 0.0123, 842);
    m.unread_notifications = 3;
    // The tools are listed out of display order on purpose: orphaned comes first here and last in
    // the menu. "bare" has no display name, so its id serves as label, and "my.tool" has a dot
    // inside its id.
    m.tools = {
        tool("orphan", WiringStatus::orphaned, "Orphan"),
        tool("cursor", WiringStatus::drifted, "Cursor", "0.44"),
        tool("codex", WiringStatus::routed, "Codex", "1.2.0"),
        tool("bare", WiringStatus::unconfigured),
        tool("aider", WiringStatus::disconnected, "Aider"),
        tool("my.tool", WiringStatus::routed, "Dotted"),
    };
    MenuSpec menu = build_full_tray_menu(m);
    const auto P = MenuItemKind::plain;
    const auto S = MenuItemKind::submenu;
    // The count in the tools header covers routed tools only: codex and my.tool give 2, although
    // six are listed. Each routed tool brings a second row, its tier submenu. Cursor has version
    // 0.44, but a drifted row does not show it, and the orphaned row is the one tool row that
    // cannot be clicked.
    expect_rows(menu, {
        {"tray.header", "Ravo Router   \u25CF ON   $1.50 today  +$0.25 saved", P, true},
        sep,
        {"tray.account", "ada@example.com   \u00B7   Pro plan", P, false},
        {"tray.activity", "Just routed: codex \u2192 gpt-mini   ($0.0123, 842ms)", P, false},
        {"tray.today", "Today: \u2026 requests   \u24D8", P, true},
        sep,
        {"tray.tools.header", "Connected Tools (2)", P, false},
        {"tray.tool.codex", "\U0001F7E2 Codex 1.2.0 \u00B7 routing", P, true},
        {"tray.tiermenu.codex", "    Tier \u00B7 Autopilot \u25BE", S, true},
        {"tray.tool.my.tool", "\U0001F7E2 Dotted \u00B7 routing", P, true},
        {"tray.tiermenu.my.tool", "    Tier \u00B7 Autopilot \u25BE", S, true},
        {"tray.tool.cursor", "\u26A0 Cursor (drifted)", P, true},
        {"tray.tool.bare", "\u25CB bare (not wired)", P, true},
        {"tray.tool.aider", "\u25CB Aider (disconnected)", P, true},
        {"tray.tool.orphan", "\u26A0 Orphan (orphaned)", P, false},
        sep,
        {"tray.detect", "Detect More Tools\u2026", P, true},
        sep,
        {"tray.dashboard", "Open Dashboard \u2197", P, true},
        {"tray.inspector", "Routing Inspector\u2026   \U0001F514 3", P, true},
        {"tray.connected_tools", "Connected Tools\u2026", P, true},
        {"tray.diagnostics", "Diagnostics\u2026", P, true},
        {"tray.settings", "Settings\u2026", P, true},
        {"tray.logs", "View Logs\u2026", P, true},
        sep,
        {"tray.about", "About Ravo", P, true},
        {"tray.quit", "Quit Ravo", P, true},
    });
    // The model itself keeps the daemon's order.
    EXPECT_EQ(m.tools[0].id.value, "orphan");

    // Taken from the dotted tool, whose child ids must keep the whole tool id ahead of the tier:
    // "my.tool" plus "auto" gives "tray.tier.my.tool.auto".
    const MenuItem* tiers = find_item(menu, "tray.tiermenu.my.tool");
    ASSERT_NE(tiers, nullptr);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tray.tier.my.tool.auto", "Autopilot"},     {"tray.tier.my.tool.express", "Express Lane"},
        {"tray.tier.my.tool.daily", "Daily Driver"}, {"tray.tier.my.tool.deep", "Deep Thought"},
        {"tray.tier.my.tool.pinned", "Pinned\u2026"},
    };
    // Must stop the test on a mismatch, since the loop below indexes children by the expected
    // count.
    ASSERT_EQ(tiers->children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& item = tiers->children[i];
        EXPECT_EQ(item.id, expected[i].first);
        EXPECT_EQ(item.label, expected[i].second);
        EXPECT_EQ(item.kind, MenuItemKind::check);
        EXPECT_TRUE(item.enabled);
        // Autopilot, at index 0, is the one checked tier; it agrees with the "Tier · Autopilot"
        // label on the submenu itself.
        EXPECT_EQ(item.checked, i == 0) << item.id;
    }
}

TEST(TrayMenu, EmptyModelHasNineteenEntries) {
    MenuSpec menu = build_full_tray_menu(empty_model());
    // 14 entries plus 5 separators. This is the base size for other models too: a tool adds one
    // entry, and a routed tool adds one more. The assertion also guards the fixed indexes used
    // below.
    ASSERT_EQ(menu.size(), 19u);
    EXPECT_EQ(std::count_if(menu.begin(), menu.end(), [](const auto& i) { return i.kind == MenuItemKind::separator; }), 5);
    // Without an account the same row turns into an enabled sign-in entry; with an email it is
    // disabled text.
    EXPECT_EQ(menu[2].label, "Sign in\u2026");
    EXPECT_TRUE(menu[2].enabled);
    EXPECT_EQ(menu[3].label, "No activity yet");
    EXPECT_FALSE(menu[3].enabled);
    EXPECT_EQ(menu[4].label, "Today: 0 requests   \u24D8");
    EXPECT_EQ(menu[6].label, "Connected Tools (0)");
    // With no tools the separator follows the tools header directly; no placeholder row is
    // inserted.
    EXPECT_EQ(menu[7].kind, MenuItemKind::separator);
    EXPECT_EQ(menu[8].id, "tray.detect");
    // At zero unread the bell and its number are left out altogether, not shown as 0.
    EXPECT_EQ(find_item(menu, "tray.inspector")->label, "Routing Inspector\u2026");
}

TEST(TrayMenu, LabelsFollowTheModel) {
    // One change to an empty model and the single entry it should affect. The entry is looked up
    // by id, so its position does not matter here.
    struct Case {
        const char* name;
        std::function<void(MenuViewModel&)> change;
        std::string id;
        std::string label;
        bool enabled;
    };
    // Long enough to show that the label carries the address whole, without shortening it.
    const std::string long_email(200, 'x');
    // An empty email is not the same as a missing one: it still yields the disabled account row,
    // with nothing before the dot. Likewise a tool with an empty id gets a row, under the bare
    // prefix "tray.tool.". The unread count is printed in full, with no "99+" style cap.
    const std::vector<Case> cases = {
        {"stopped", [](auto& m) { m.status.proxy_state = ProxyState::stopped; }, "tray.header",
         "Ravo Router   \u25CB OFF   $1.50 today  +$0.25 saved", true},
        {"restarting", [](auto& m) { m.status.proxy_state = ProxyState::restarting; }, "tray.header",
         "Ravo Router   \u25CB RESTARTING   $1.50 today  +$0.25 saved", true},
        {"zero and rounding",
         [](auto& m) {
             m.spend_today_usd = 0;
             m.savings_today_usd = 1234.567;
         },
         "tray.header", "Ravo Router   \u25CF ON   $0.00 today  +$1234.57 saved", true},
        {"large spend", [](auto& m) { m.spend_today_usd = 1e7; }, "tray.header",
         "Ravo Router   \u25CF ON   $10000000.00 today  +$0.25 saved", true},
        {"empty email", [](auto& m) { m.account_email = ""; }, "tray.account", "   \u00B7   Pro plan", false},
        {"long email", [&](auto& m) { m.account_email = long_email + "@example.com"; }, "tray.account",
         long_email + "@example.com   \u00B7   Pro plan", false},
        {"route without tool", [](auto& m) { m.last_route = route(std::nullopt, 0.5, 12); }, "tray.activity",
         "Just routed: (unknown) \u2192 gpt-mini   ($0.5000, 12ms)", false},
        {"free route", [](auto& m) { m.last_route = route("codex", 0, 0); }, "tray.activity",
         "Just routed: codex \u2192 gpt-mini   ($0.0000, 0ms)", false},
        {"one unread", [](auto& m) { m.unread_notifications = 1; }, "tray.inspector",
         "Routing Inspector\u2026   \U0001F514 1", true},
        {"many unread", [](auto& m) { m.unread_notifications = 4294967295u; }, "tray.inspector",
         "Routing Inspector\u2026   \U0001F514 4294967295", true},
        {"routed without version", [](auto& m) { m.tools = {tool("codex", WiringStatus::routed, "Codex")}; },
         "tray.tool.codex", "\U0001F7E2 Codex \u00B7 routing", true},
        {"routed without descriptor", [](auto& m) { m.tools = {tool("codex", WiringStatus::routed)}; },
         "tray.tool.codex", "\U0001F7E2 codex \u00B7 routing", true},
        {"version only when routed",
         [](auto& m) { m.tools = {tool("codex", WiringStatus::unconfigured, "Codex", "1.0")}; }, "tray.tool.codex",
         "\u25CB Codex (not wired)", true},
        {"empty tool id", [](auto& m) { m.tools = {tool("", WiringStatus::drifted)}; }, "tray.tool.",
         "\u26A0  (drifted)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so a change made by one lambda does not leak into the next.
        MenuViewModel m = empty_model();
        c.change(m);
        MenuSpec menu = build_full_tray_menu(m);
        const MenuItem* item = find_item(menu, c.id);
        // Guards the dereferences below. In a test body a failure here ends the whole test, so
        // later cases would not run.
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->label, c.label);
        EXPECT_EQ(item->enabled, c.enabled);
    }
}

// Money in the header, the activity line and the offline line, at the edges
// of its rounding: the binary value decides (9.995 is just below, 0.005 just
// above), a value that rounds to zero has no sign, and negative savings get
// the minus sign in place of the plus.
TEST(TrayMenu, MoneyAtTheEdgesOfItsRounding) {
    struct Case {
        double spend;
        double savings;
        std::string header;  // "{spend} today  {savings} saved"
    };
    // Two decimals. 0.995 prints as $0.99 because the nearest double lies just under it, while
    // -0.005 lies just beyond the half and prints as −$0.01. -0.004 rounds to zero and so takes
    // the plus. The expected minus is U+2212, not the ASCII hyphen, and large amounts have no
    // thousands separators.
    const Case header_cases[] = {
        {0, 0, "$0.00 today  +$0.00 saved"},
        {0.004, 0.0049999, "$0.00 today  +$0.00 saved"},
        {0.005, 0.005, "$0.01 today  +$0.01 saved"},
        {0.994, 0.995, "$0.99 today  +$0.99 saved"},
        {9.995, 9.9951, "$9.99 today  +$10.00 saved"},
        {999999.995, 1e7, "$999999.99 today  +$10000000.00 saved"},
        {-0.001, -0.004, "$0.00 today  +$0.00 saved"},
        {-0.0, -0.0, "$0.00 today  +$0.00 saved"},
        {1.5, -0.005, "$1.50 today  \u2212$0.01 saved"},
        {1.5, -0.25, "$1.50 today  \u2212$0.25 saved"},
        {1.5, -1234.567, "$1.50 today  \u2212$1234.57 saved"},
    };
    for (const Case& c : header_cases) {
        SCOPED_TRACE(c.header);
        MenuViewModel m = empty_model();
        m.spend_today_usd = c.spend;
        m.savings_today_usd = c.savings;
        EXPECT_EQ(find_item(build_full_tray_menu(m), "tray.header")->label, "Ravo Router   \u25CF ON   " + c.header);
        // The same pair goes through the offline menu, so both builders must format money
        // identically.
        auto offline = build_offline_tray_menu(LastSeen{c.spend, c.savings});
        EXPECT_EQ(find_item(offline, "tray.offline.stale")->label, "Last seen: " + c.header);
    }
    // A route's cost has four decimals, not two. 0.99995 carries over to $1.0000 while 0.999949
    // stays at $0.9999, and a tiny negative cost loses its sign.
    const std::pair<double, std::string> costs[] = {
        {0, "$0.0000"},          {0.00004999, "$0.0000"}, {0.00005, "$0.0001"}, {-0.00001, "$0.0000"},
        {0.99995, "$1.0000"},   {0.999949, "$0.9999"},   {1, "$1.0000"},       {12.34565, "$12.3456"},
    };
    for (const auto& [cost, text] : costs) {
        SCOPED_TRACE(text);
        MenuViewModel m = empty_model();
        m.last_route = route("codex", cost, 7);
        EXPECT_EQ(find_item(build_full_tray_menu(m), "tray.activity")->label,
                  "Just routed: codex \u2192 gpt-mini   (" + text + ", 7ms)");
    }
}

TEST(TrayMenu, ToolsSortByStatusAndKeepDaemonOrderWithin) {
    MenuViewModel m = empty_model();
    // Listed in the reverse of display order, so tool i has status i % 5 and the routed ones are
    // t4, t9, t14, t19 and t24.
    const WiringStatus cycle[] = {WiringStatus::orphaned, WiringStatus::disconnected, WiringStatus::unconfigured,
                                  WiringStatus::drifted, WiringStatus::routed};
    for (int i = 0; i < 25; ++i) m.tools.push_back(tool("t" + std::to_string(i), cycle[i % 5]));
    MenuSpec menu = build_full_tray_menu(m);

    std::vector<std::string> order;
    int submenus = 0;
    for (const auto& item : menu) {
        // "tray.tool." is 10 characters, so substr(10) leaves the tool id. The final dot keeps
        // "tray.tools.header" out of the list.
        if (item.id.starts_with("tray.tool.")) order.push_back(item.id.substr(10));
        if (item.kind == MenuItemKind::submenu) ++submenus;
    }
    std::vector<std::string> expected;
    // Walks the statuses from routed (4) down to orphaned (0), taking every fifth tool: t4, t9,
    // ..., t24, then t3, t8 and so on. Sorting by id text would fail, as it puts t14 before t4;
    // the sort has to be stable within a status.
    for (int rank = 4; rank >= 0; --rank)
        for (int i = rank; i < 25; i += 5) expected.push_back("t" + std::to_string(i));
    EXPECT_EQ(order, expected);
    EXPECT_EQ(submenus, 5);
    // Base menu of 19, one row for each of the 25 tools, and a tier submenu for each of the 5
    // routed ones: 49.
    EXPECT_EQ(menu.size(), 19u + 25u + 5u);
    EXPECT_EQ(find_item(menu, "tray.tools.header")->label, "Connected Tools (5)");
}

TEST(TrayMenu, OfflineMenuWithAndWithoutLastSeen) {
    const auto P = MenuItemKind::plain;
    // Diagnostics and logs keep the ids they have in the full menu, so the same click handling
    // serves them, and that handling needs no model.
    expect_rows(build_offline_tray_menu(std::nullopt), {
        {"tray.offline", "\u26A0 Ravo daemon offline", P, false},
        {"tray.offline.hint", "Reconnecting\u2026", P, false},
        sep,
        {"tray.diagnostics", "Diagnostics\u2026", P, true},
        {"tray.logs", "View Logs\u2026", P, true},
        sep,
        {"tray.quit", "Quit Ravo", P, true},
    });
    // A last-seen value adds two entries, the stale line and a separator after it, taking the menu
    // from 7 to 9.
    expect_rows(build_offline_tray_menu(LastSeen{1.5, 0.005}), {
        {"tray.offline", "\u26A0 Ravo daemon offline", P, false},
        {"tray.offline.hint", "Reconnecting\u2026", P, false},
        sep,
        {"tray.offline.stale", "Last seen: $1.50 today  +$0.01 saved", P, false},
        sep,
        {"tray.diagnostics", "Diagnostics\u2026", P, true},
        {"tray.logs", "View Logs\u2026", P, true},
        sep,
        {"tray.quit", "Quit Ravo", P, true},
    });
}

TEST(TrayMenu, InitialMenu) {
    MenuSpec menu = build_initial_tray_menu();
    expect_rows(menu, {{"tray.init", "Ravo Router  \u22EF initializing", MenuItemKind::plain, false},
                       sep,
                       {"tray.quit", "Quit Ravo", MenuItemKind::plain, true}});
    // Counts bytes, not characters: 26 ASCII characters plus 3 bytes for U+22EF in UTF-8.
    EXPECT_EQ(menu[0].label.size(), 29u);
}

// ---------------------------------------------------------------- clicks

TEST(TrayClicks, GuiThreadRoutes) {
    using K = MenuEventRoute::Kind;
    // An empty restore means the id names no known check item; otherwise it holds the checked
    // state to put back.
    struct Case {
        std::string id;
        K kind;
        std::string url;
        std::optional<bool> restore;
    };
    // Fixed ids must match exactly, so "tray.quit.extra" does not exit. A tier id is split at its
    // last dot: "a.b.auto" is tool "a.b" with tier "auto". "tray.tier.auto" has no tool part and
    // "turbo" is no known tier, so neither restores anything. Unknown ids, even an empty one,
    // still go on to the click task.
    const std::vector<Case> cases = {
        {"tray.quit", K::exit_app, "", std::nullopt},
        {"tray.about", K::open_url, "https://ravo.dev/about", std::nullopt},
        {"tray.dashboard", K::open_url, "https://ravo.dev/dashboard", std::nullopt},
        {"tray.settings", K::start_click_task, "", std::nullopt},
        {"", K::start_click_task, "", std::nullopt},
        {"tray.quit.extra", K::start_click_task, "", std::nullopt},
        {"tray.tier.a.b.auto", K::start_click_task, "", true},
        {"tray.tier.codex.deep", K::start_click_task, "", false},
        {"tray.tier.auto", K::start_click_task, "", std::nullopt},
        {"tray.tier.codex.turbo", K::start_click_task, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        MenuEventRoute r = route_menu_event(c.id);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.restore_checked, c.restore);
        if (c.kind == K::exit_app) {
            EXPECT_EQ(r.exit_code, 0);
        }
    }
    EXPECT_EQ(route_menu_event("tray.about").failure_message, "open_url failed");
}

// Ties the builder to the router: the state restored after a click must be the one the menu was
// built with, so changing the default tier in one place alone fails here.
TEST(TrayClicks, EveryCheckItemIsPutBackAsBuilt) {
    MenuViewModel m = empty_model();
    m.tools = {tool("a.b", WiringStatus::routed), tool("c", WiringStatus::routed)};
    int checks = 0;
    for (const auto& item : build_full_tray_menu(m)) {
        for (const auto& child : item.children) {
            ASSERT_EQ(child.kind, MenuItemKind::check);
            // An empty optional equals neither true nor false, so this also proves that the router
            // recognised the id.
            EXPECT_EQ(route_menu_event(child.id).restore_checked, child.checked) << child.id;
            ++checks;
        }
    }
    // Two routed tools with five tiers each. Without this count the test would pass if no submenu
    // were built at all.
    EXPECT_EQ(checks, 10);
}

TEST(TrayClicks, EveryEnabledItemDoesSomething) {
    MenuViewModel m = empty_model();
    m.account_email = "a@b";
    // The orphaned status is left out; its row is disabled, so the loop below would skip it
    // anyway.
    m.tools = {tool("r", WiringStatus::routed), tool("d", WiringStatus::drifted),
               tool("u", WiringStatus::unconfigured), tool("x", WiringStatus::disconnected)};
    std::vector<MenuSpec> menus = {build_full_tray_menu(m), build_offline_tray_menu(LastSeen{}),
                                   build_initial_tray_menu()};
    for (const MenuSpec& menu : menus) {
        for (const auto& item : menu) {
            // Submenu entries are skipped because a click on a "tray.tiermenu." id has no effect
            // of its own.
            if (item.kind != MenuItemKind::plain || !item.enabled) continue;
            SCOPED_TRACE(item.id);
            bool on_gui = route_menu_event(item.id).kind != MenuEventRoute::Kind::start_click_task;
            bool in_task = decide_click(item.id, true, m).effect != ClickDecision::Effect::nothing;
            // Exactly one of the two stages must handle an enabled entry. Equal values mean either
            // a dead entry or one that both stages act on. A warning counts as handled too.
            EXPECT_NE(on_gui, in_task);
        }
    }
}

TEST(TrayClicks, TaskDecisions) {
    using E = ClickDecision::Effect;
    using A = DaemonAction;
    // The model has "codex" twice, first routed and last unconfigured, so the decision shows which
    // entry was used. It is returned as an optional because decide_click must also cope with
    // having no model yet.
    auto with_state = [](ProxyState s) {
        MenuViewModel m = empty_model();
        m.status.proxy_state = s;
        m.tools = {tool("codex", WiringStatus::routed), tool("cursor", WiringStatus::drifted),
                   tool("new", WiringStatus::unconfigured), tool("old", WiringStatus::disconnected),
                   tool("gone", WiringStatus::orphaned), tool("a.b", WiringStatus::disconnected),
                   tool("codex", WiringStatus::unconfigured)};
        return std::optional<MenuViewModel>(m);
    };
    const auto running = with_state(ProxyState::running);
    const auto stopped = with_state(ProxyState::stopped);
    const auto restarting = with_state(ProxyState::restarting);
    const std::optional<MenuViewModel> none;
    // Makes the bare id "tray.tool." match a real entry; against the other models the same id
    // finds no tool.
    MenuViewModel empty_id = empty_model();
    empty_id.tools = {tool("", WiringStatus::unconfigured)};

    // In this table wakes is true exactly for the daemon calls; opening a window does not wake the
    // refresh.
    struct Case {
        std::string id;
        bool runtime;
        std::optional<MenuViewModel> last;
        E effect;
        std::optional<std::string> view;
        std::optional<A> action;
        std::string tool;
        bool wakes;
        std::string failure;
    };
    // Opening a view needs neither runtime nor model. The header stops the proxy only when the
    // model says running; stopped, restarting and no model all lead to start. A tool click needs
    // the runtime and a matching, case-sensitive id in the model, so "Codex" or a vanished tool
    // does nothing. "tray.quit" also does nothing here, since the routing stage already handles
    // it.
    const std::vector<Case> cases = {
        {"tray.account", true, running, E::open_shell, std::nullopt, std::nullopt, "", false,
         "open shell from tray account failed"},
        {"tray.today", true, running, E::open_shell, "activity", std::nullopt, "", false,
         "open shell (activity) failed"},
        {"tray.inspector", false, none, E::open_shell, "activity", std::nullopt, "", false,
         "open shell (activity) failed"},
        {"tray.connected_tools", true, none, E::open_shell, "tools", std::nullopt, "", false,
         "open shell (tools) failed"},
        {"tray.diagnostics", true, none, E::open_shell, "diagnostics", std::nullopt, "", false,
         "open shell (diagnostics) failed"},
        {"tray.settings", true, none, E::open_shell, "settings", std::nullopt, "", false,
         "open shell (settings) failed"},
        {"tray.logs", true, none, E::open_shell, "logs", std::nullopt, "", false, "open shell (logs) failed"},
        {"tray.header", true, running, E::daemon_call, std::nullopt, A::stop_proxy, "", true, "proxy toggle failed"},
        {"tray.header", true, stopped, E::daemon_call, std::nullopt, A::start_proxy, "", true, "proxy toggle failed"},
        {"tray.header", true, restarting, E::daemon_call, std::nullopt, A::start_proxy, "", true,
         "proxy toggle failed"},
        {"tray.header", true, none, E::daemon_call, std::nullopt, A::start_proxy, "", true, "proxy toggle failed"},
        {"tray.detect", true, none, E::daemon_call, std::nullopt, A::detect_tools, "", true, "detect_tools failed"},
        {"tray.detect", false, none, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        // the first listed tool of an id decides
        {"tray.tool.codex", true, running, E::daemon_call, std::nullopt, A::disconnect_tool, "codex", true,
         "disconnect failed"},
        {"tray.tool.new", true, running, E::daemon_call, std::nullopt, A::connect_tool, "new", true,
         "connect failed"},
        {"tray.tool.old", true, running, E::daemon_call, std::nullopt, A::connect_tool, "old", true,
         "connect failed"},
        {"tray.tool.a.b", true, running, E::daemon_call, std::nullopt, A::connect_tool, "a.b", true,
         "connect failed"},
        {"tray.tool.cursor", true, running, E::open_drift, std::nullopt, std::nullopt, "cursor", false,
         "open drift modal failed"},
        {"tray.tool.gone", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tool.vanished", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tool.Codex", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tool.codex", true, none, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tool.codex", false, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tool.", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tool.", true, empty_id, E::daemon_call, std::nullopt, A::connect_tool, "", true, "connect failed"},
        {"tray.quit", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tiermenu.codex", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.tools.header", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"tray.offline", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
        {"", true, running, E::nothing, std::nullopt, std::nullopt, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + (c.runtime ? "" : " without runtime") + (c.last ? "" : " without model"));
        ClickDecision d = decide_click(c.id, c.runtime, c.last);
        EXPECT_EQ(d.effect, c.effect);
        EXPECT_EQ(d.view, c.view);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.tool, c.tool);
        EXPECT_EQ(d.wakes_refresh, c.wakes);
        EXPECT_EQ(d.failure_message, c.failure);
        // Doing nothing is silent: ignored clicks carry no warning either.
        EXPECT_FALSE(d.warning);
    }
}

TEST(TrayClicks, Warnings) {
    struct Case {
        std::string id;
        bool runtime;
        Warning warning;
    };
    // Without a runtime the header warns, unlike detect and tool clicks, which do nothing. Tier
    // ids give the same pending warning with or without it. After the prefix, ".deep" splits into
    // an empty tool and "deep" and is accepted, whereas "auto" has no dot to split at and is
    // reported as malformed with that remainder as its id.
    const std::vector<Case> cases = {
        {"tray.header", false, {"MenuState missing in app handle", {}}},
        {"tray.tier.a.b.auto", true, {msg_tier_pending, {{"tool", "a.b"}, {"tier", "auto"}}}},
        {"tray.tier..deep", false, {msg_tier_pending, {{"tool", ""}, {"tier", "deep"}}}},
        {"tray.tier.auto", true, {"malformed tier override id", {{"id", "auto"}}}},
        {"tray.tier.", true, {"malformed tier override id", {{"id", ""}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ClickDecision d = decide_click(c.id, c.runtime, empty_model());
        EXPECT_EQ(d.effect, ClickDecision::Effect::warn);
        EXPECT_FALSE(d.wakes_refresh);
        // Has to precede the dereference of the optional below.
        ASSERT_TRUE(d.warning);
        EXPECT_EQ(*d.warning, c.warning);
    }
    // Only the beginning of the message is fixed here; the cases above compare against the
    // constant itself, so they would not notice a change of its text.
    EXPECT_TRUE(msg_tier_pending.starts_with("tier override clicked \u2014 pending"));
}

}  // namespace
