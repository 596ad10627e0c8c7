/*
 * Checks menus as plain data: which descriptions are refused as unfit to show, and how one menu is
 * turned into another by a list of edits. The edit cases start from menus of one common layout,
 * run the edits over a copy of the current menu, and demand both the right end result and an exact
 * number of edits, so rebuilding the whole menu would fail them. Two further tests load the
 * indicator library by name and pass unusable ids to the tray.
 */
#include "shell/menu_spec.h"

#include <gtest/gtest.h>

#include <array>

#include "shell/detail/appindicator.h"
#include "shell/tray.h"

using shell::MenuItem;

TEST(ValidateMenu, AcceptsEveryKindAndRefusesWhatCannotBeShown) {
    // Holds each item kind at least once, a submenu inside a submenu and labels outside ASCII, so
    // neither nesting nor non-ASCII text is by itself a reason to refuse a menu.
    const shell::MenuSpec good = {
        MenuItem::plain("tray.init", "Ravo Router  \u22ef initializing", false),
        MenuItem::separator(),
        MenuItem::submenu("tray.tiermenu.a.b", "    Tier \u00b7 Autopilot \u25be",
                          {MenuItem::check("tray.tier.a.b.auto", "Autopilot", true),
                           MenuItem::submenu("nested", "Nested", {MenuItem::plain("x", "X")})}),
        MenuItem::plain("tray.quit", "Quit Ravo"),
    };
    EXPECT_TRUE(shell::validate_menu(good));
    EXPECT_TRUE(shell::validate_menu({}));

    // The child is pushed on afterwards to get a plain item that carries children. The same item
    // is used again two submenus down, which fails only if validation walks the whole tree.
    MenuItem plain_with_children = MenuItem::plain("tray.header", "Header");
    plain_with_children.children.push_back(MenuItem::plain("c", "C"));
    // The byte \xc3 opens a two-byte UTF-8 sequence that the label ends before completing, and
    // \xff never occurs in UTF-8, so a cut-off sequence and an impossible byte are both covered.
    const struct {
        const char* name;
        shell::MenuSpec menu;
    } bad[] = {
        {"children outside a submenu", {plain_with_children}},
        {"nested deep", {MenuItem::submenu("s", "S", {MenuItem::submenu("t", "T", {plain_with_children})})}},
        {"label not UTF-8", {MenuItem::plain("tray.x", "bad \xc3")}},
        {"id not UTF-8", {MenuItem::check("tray.\xff", "Label", false)}},
    };
    for (const auto& c : bad) {
        auto result = shell::validate_menu(c.menu);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, shell::Error::Kind::invalid_input) << c.name;
    }
}

TEST(IndicatorLibrary, TriesEachNameAndNamesThemWhenNoneLoads) {
    // The two names fail in different ways: the first cannot be loaded, while libc loads but lacks
    // the indicator functions. The message has to report both.
    constexpr std::array missing{"libno-such-indicator.so.1", "libc.so.6"};
    auto api = shell::detail::load_indicator_api(missing);
    ASSERT_FALSE(api);
    EXPECT_NE(api.error().message.find("libno-such-indicator.so.1"), std::string::npos) << api.error().message;
    EXPECT_NE(api.error().message.find("libc.so.6: missing AppIndicator functions"), std::string::npos)
        << api.error().message;

    // The second name is tried only after the first has failed. This half needs
    // libayatana-appindicator3 on the machine and fails without it.
    constexpr std::array fallback{"libno-such-indicator.so.1", "libayatana-appindicator3.so.1"};
    auto found = shell::detail::load_indicator_api(fallback);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_NE(found->create, nullptr);
    EXPECT_NE(found->set_menu, nullptr);
}

// An empty string, a dot, a space and a slash are all invalid in a single element of a D-Bus
// object path.
TEST(CreateTray, RefusesIdsThatCannotNameABusObject) {
    // Checked before any toolkit call, so no display is needed.
    for (const char* id : {"", "ravo.tray", "ravo tray", "ravo/tray"}) {
        auto tray = shell::ui_create_tray(
            {.id = id, .icon_path = "icon", .title = "Ravo", .menu = {}, .on_click = {}});
        ASSERT_FALSE(tray) << id;
        EXPECT_EQ(tray.error().kind, shell::Error::Kind::invalid_input) << id;
    }
}

namespace {

// Two items per tool between a header and a quit item give 2n + 4 top-level items for n tools.
// Tool k, counted from 0, sits at index 2 + 2k with its submenu right after it. The indexes and
// edit counts below rest on this layout.
shell::MenuSpec tools_menu(std::initializer_list<const char*> tools, const std::string& header = "Ravo Router") {
    shell::MenuSpec menu = {MenuItem::plain("tray.header", header), MenuItem::separator()};
    for (const char* tool : tools) {
        menu.push_back(MenuItem::plain(std::string("tray.tool.") + tool, tool));
        menu.push_back(MenuItem::submenu(std::string("tray.tiermenu.") + tool, "Tier",
                                         {MenuItem::check(std::string("tray.tier.") + tool + ".auto", "Autopilot", true)}));
    }
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::plain("tray.quit", "Quit Ravo"));
    return menu;
}

struct EditCount {
    int removed = 0, inserted = 0, updated = 0;
    bool operator==(const EditCount&) const = default;
};

}  // namespace

TEST(MenuEdits, TurnOneMenuIntoTheOtherTouchingOnlyWhatChanged) {
    // Three changes in three places: the header's label, the enabled flag of tool a at index 2,
    // and the check state inside its submenu at index 3. The ids stay the same, so three updates
    // are expected.
    shell::MenuSpec relabelled = tools_menu({"a", "b"}, "Ravo Router  $1.00 today");
    relabelled[2].enabled = false;
    relabelled[3].children[0].checked = false;
    shell::MenuSpec renamed_tier = tools_menu({"a", "b"});
    // With another id the child counts as a different item, so one removal and one insertion are
    // expected in place of an update.
    renamed_tier[3].children[0].id = "tray.tier.a.deep";
    const shell::MenuSpec offline = {MenuItem::plain("tray.offline", "\u26a0 Ravo daemon offline", false),
                                     MenuItem::separator(), MenuItem::plain("tray.quit", "Quit Ravo")};
    // Moving a tool costs its two items removed and inserted again, in either direction, while the
    // other tools stay put. Going offline from two tools keeps one separator and the quit item of
    // 8, so 6 are removed and only the offline line is inserted.
    const struct {
        const char* name;
        shell::MenuSpec current, next;
        EditCount edits;
    } cases[] = {
        {"unchanged", tools_menu({"a", "b"}), tools_menu({"a", "b"}), {0, 0, 0}},
        {"labels, enabled and check states", tools_menu({"a", "b"}), relabelled, {0, 0, 3}},
        {"a tool added", tools_menu({"a", "b"}), tools_menu({"a", "x", "b"}), {0, 2, 0}},
        {"a tool removed", tools_menu({"a", "b", "c"}), tools_menu({"a", "c"}), {2, 0, 0}},
        {"a tool moved to the end", tools_menu({"a", "b", "c", "d"}), tools_menu({"b", "c", "d", "a"}), {2, 2, 0}},
        {"a tool moved to the top", tools_menu({"a", "b", "c", "d"}), tools_menu({"d", "a", "b", "c"}), {2, 2, 0}},
        {"a submenu with other items", tools_menu({"a", "b"}), renamed_tier, {1, 1, 0}},
        {"from the first menu", {}, tools_menu({"a"}), {0, 6, 0}},
        {"to the offline menu", tools_menu({"a", "b"}), offline, {6, 1, 0}},
        {"from the offline menu", offline, tools_menu({"a", "b"}), {1, 6, 0}},
    };
    for (const auto& c : cases) {
        shell::MenuSpec shown = c.current;
        EditCount count;
        // Each edit changes the shown menu before the next one is applied, so an edit has to fit
        // the menu as the earlier ones left it.
        for (const shell::MenuEdit& edit : shell::menu_edits(c.current, c.next)) {
            using enum shell::MenuEdit::Kind;
            (edit.kind == remove ? count.removed : edit.kind == insert ? count.inserted : count.updated)++;
            shell::apply_edit(shown, c.next, edit);
        }
        EXPECT_EQ(shown, c.next) << c.name;
        EXPECT_EQ(count, c.edits) << c.name << ": " << count.removed << " removed, " << count.inserted
                                  << " inserted, " << count.updated << " updated";
    }
}
