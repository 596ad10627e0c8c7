/*
 * Tests tray menu validation, loading of the indicator library, tray id checks, and the edits that
 * turn one shown menu into another. menu_edits compares two menus and returns a plan, and
 * apply_edit carries out one edit of it on the shown menu, in order. MenuChange holds such a plan
 * across turns and applies a few edits per step. Fixed cases pin the exact number of edits, while
 * seeded random menus check that plans stay within a bound and end at the target.
 */
#include "shell/menu_spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>

#include "shell/detail/appindicator.h"
#include "shell/tray.h"

using shell::MenuItem;

TEST(ValidateMenu, AcceptsEveryKindAndRefusesWhatCannotBeShown) {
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

    // The children are pushed in by hand to make a plain item that carries some, a shape
    // validate_menu has to refuse.
    MenuItem plain_with_children = MenuItem::plain("tray.header", "Header");
    plain_with_children.children.push_back(MenuItem::plain("c", "C"));
    // Each case breaks one rule. The nested one hides the faulty item two submenus down, so a
    // check of the top rows alone would pass it. The byte \xc3 opens a two-byte sequence that the
    // string ends before completing, and \xff occurs nowhere in UTF-8.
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
    // The two names fail in different ways: the first cannot be loaded at all, while libc loads
    // but lacks the indicator functions. The error has to name both, so a later failure must not
    // overwrite an earlier one.
    constexpr std::array missing{"libno-such-indicator.so.1", "libc.so.6"};
    auto api = shell::detail::load_indicator_api(missing);
    ASSERT_FALSE(api);
    EXPECT_NE(api.error().message.find("libno-such-indicator.so.1"), std::string::npos) << api.error().message;
    EXPECT_NE(api.error().message.find("libc.so.6: missing AppIndicator functions"), std::string::npos)
        << api.error().message;

    // The first name fails again, so success proves that loading goes on to the next one. This
    // needs the Ayatana library installed on the machine that runs the test.
    constexpr std::array fallback{"libno-such-indicator.so.1", "libayatana-appindicator3.so.1"};
    auto found = shell::detail::load_indicator_api(fallback);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_NE(found->create, nullptr);
    EXPECT_NE(found->set_menu, nullptr);
}

// An element of a D-Bus object path must be non-empty and may hold only ASCII letters, digits and
// underscores. The four ids break this by being empty or by a dot, a space and a slash.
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

// A menu has four fixed rows plus two per tool, the tool and its tier submenu, so {"a", "b"} gives
// eight. For the first tool these are rows 2 and 3, which the cases below index directly.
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
    shell::MenuSpec relabelled = tools_menu({"a", "b"}, "Ravo Router  $1.00 today");
    relabelled[2].enabled = false;
    relabelled[3].children[0].checked = false;
    // Only an id inside the submenu changes. An id is part of what an item is, so this costs a
    // removal and an insertion where a new label or check state would be an update.
    shell::MenuSpec renamed_tier = tools_menu({"a", "b"});
    renamed_tier[3].children[0].id = "tray.tier.a.deep";
    const shell::MenuSpec offline = {MenuItem::plain("tray.offline", "\u26a0 Ravo daemon offline", false),
                                     MenuItem::separator(), MenuItem::plain("tray.quit", "Quit Ravo")};
    // Moving a tool costs two removals and two insertions, since both its rows move and the others
    // stay. Going offline from eight rows keeps the last separator and Quit: six are removed and
    // one is inserted, leaving three.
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
        // Each edit applies to the menu as the previous ones left it, so the order of the plan
        // matters. The same next menu goes to both calls because the plan was made for it.
        for (const shell::MenuEdit& edit : shell::menu_edits(c.current, c.next)) {
            using enum shell::MenuEdit::Kind;
            (edit.kind == remove ? count.removed : edit.kind == insert ? count.inserted : count.updated)++;
            shell::apply_edit(shown, c.next, edit);
        }
        // Reaching the target is not enough: a plan that removed and reinserted every row would
        // pass this check, and only the counts below catch it.
        EXPECT_EQ(shown, c.next) << c.name;
        EXPECT_EQ(count, c.edits) << c.name << ": " << count.removed << " removed, " << count.inserted
                                  << " inserted, " << count.updated << " updated";
    }
}

namespace {

// A random menu over a handful of ids, so that ids repeat within a menu and
// between the two menus of a pair; submenus hold a few items of their own.
shell::MenuSpec random_menu(std::mt19937& random, bool nested = false) {
    auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // Both ends of a range can be drawn, so the top menu has 0 to 14 items and a nested one 0 to
    // 3.
    shell::MenuSpec menu(pick(0, nested ? 3 : 14));
    for (MenuItem& item : menu) {
        std::string id = "tray.tool." + std::to_string(pick(0, 4));
        std::string label = "label " + std::to_string(pick(0, 2));
        // A nested menu never draws 3, the submenu case, so the recursion stops one level down.
        switch (pick(0, nested ? 2 : 3)) {
            case 0: item = MenuItem::plain(id, label, pick(0, 1)); break;
            case 1: item = MenuItem::check(id, label, pick(0, 1), pick(0, 1)); break;
            case 2: item = MenuItem::separator(); break;
            default: item = MenuItem::submenu(id, label, random_menu(random, true), pick(0, 1)); break;
        }
    }
    return menu;
}

// The same items (ids, kinds, nesting) with other labels, enabled and check states.
shell::MenuSpec relabelled(shell::MenuSpec menu, std::mt19937& random) {
    for (MenuItem& item : menu) {
        if (item.kind == shell::MenuItemKind::separator) continue;
        // Appending a digit means the label always differs from the old one: "label 1" becomes
        // "label 10" or "label 11".
        item.label += std::to_string(random() % 2);
        item.enabled = random() % 2;
        if (item.kind == shell::MenuItemKind::check) item.checked = random() % 2;
        item.children = relabelled(std::move(item.children), random);
    }
    return menu;
}

// Also true for an empty plan, which is what a menu of nothing but separators gives.
bool only_updates(const std::vector<shell::MenuEdit>& edits) {
    return std::all_of(edits.begin(), edits.end(),
                       [](const shell::MenuEdit& e) { return e.kind == shell::MenuEdit::Kind::update; });
}

std::string show(const shell::MenuSpec& menu) {
    std::string text;
    for (const MenuItem& item : menu)
        text += (item.kind == shell::MenuItemKind::separator ? std::string("---") : item.id + "=" + item.label) +
                (item.children.empty() ? "" : "{" + show(item.children) + "}") + " ";
    return text;
}

}  // namespace

// Any pair of menus, repeated ids included: the plan is bounded and ends at
// the target, a menu shown again plans nothing, and one that changes only
// labels and states is edited in place.
TEST(MenuEdits, AnyPairOfMenusEndsAtTheTarget) {
    for (unsigned seed = 0; seed < 3000; ++seed) {
        std::mt19937 random(seed);
        const shell::MenuSpec from = random_menu(random), to = random_menu(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + show(from) + "-> " + show(to));

        auto edits = shell::menu_edits(from, to);
        // With 3 items shown and 4 wanted, the plan may hold at most 3 + 2 * 4 = 11 edits.
        ASSERT_LE(edits.size(), from.size() + 2 * to.size());
        shell::MenuSpec shown = from;
        for (const shell::MenuEdit& edit : edits) shell::apply_edit(shown, to, edit);
        ASSERT_EQ(shown, to);

        EXPECT_TRUE(shell::menu_edits(to, to).empty());
        EXPECT_TRUE(only_updates(shell::menu_edits(to, relabelled(to, random))));
    }
}

// A change carried out a few edits a turn, as the tray does it under its time
// budget, and sometimes sent to a new target half way: it ends within the
// edits of its plans and shows the last target. Planned afresh every turn it
// ends too, within one edit per item of the first menu and two per item of
// the target.
TEST(MenuEdits, AChangeCutIntoTurnsEnds) {
    for (bool afresh : {false, true}) {
        for (unsigned seed = 0; seed < 3000; ++seed) {
            std::mt19937 random(seed);
            shell::MenuSpec shown = random_menu(random);
            const shell::MenuSpec first = random_menu(random), second = random_menu(random);
            const bool retarget = !afresh && seed % 3 == 0;
            SCOPED_TRACE(std::string(afresh ? "afresh" : "carried") + " seed " + std::to_string(seed) + ": " +
                         show(shown) + "-> " + show(first) + (retarget ? "-> " + show(second) : ""));

            // Taken before the first step, while shown is still the starting menu. A carried plan
            // may use exactly its own number of edits, but replanning each turn can choose
            // differently, so it gets the looser bound.
            std::size_t bound = afresh ? shown.size() + 2 * first.size() : shell::menu_edits(shown, first).size();
            std::size_t carried_out = 0, turns = 0;
            std::optional<shell::MenuChange> change;
            const shell::MenuSpec* target = &first;
            for (bool done = false; !done; ++turns) {
                // Stops a change that makes no progress from looping forever. Equality is allowed
                // so that one more turn may find nothing left to do after the last edit.
                ASSERT_LE(turns, bound) << "more turns than edits";
                // Happens at the start of the third turn, so a change finished within two turns
                // keeps its first target. The new bound adds the edits already spent to a plan
                // from the half-changed menu.
                if (retarget && turns == 2 && target == &first) {
                    target = &second;
                    bound = carried_out + shell::menu_edits(shown, second).size();
                }
                // A plan fits only the menu it was made from, so a new target needs a new plan
                // from what is shown now. Otherwise the old one continues where it stopped.
                if (afresh || !change || change->target() != *target) change.emplace(shown, *target);
                // At least one edit is allowed per turn; with none, the change could never end.
                std::size_t this_turn = 0, allowed = 1 + random() % 3;
                done = change->step(shown, [&](const shell::MenuEdit&) { ++this_turn; ++carried_out; },
                                    [&] { return this_turn < allowed; });
            }
            EXPECT_LE(carried_out, bound);
            EXPECT_EQ(shown, *target);
        }
    }
}
