#include "shell/menu_spec.h"

#include <gtest/gtest.h>

#include <array>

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

    MenuItem plain_with_children = MenuItem::plain("tray.header", "Header");
    plain_with_children.children.push_back(MenuItem::plain("c", "C"));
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
    constexpr std::array missing{"libno-such-indicator.so.1", "libc.so.6"};
    auto api = shell::detail::load_indicator_api(missing);
    ASSERT_FALSE(api);
    EXPECT_NE(api.error().message.find("libno-such-indicator.so.1"), std::string::npos) << api.error().message;
    EXPECT_NE(api.error().message.find("libc.so.6: missing AppIndicator functions"), std::string::npos)
        << api.error().message;

    constexpr std::array fallback{"libno-such-indicator.so.1", "libayatana-appindicator3.so.1"};
    auto found = shell::detail::load_indicator_api(fallback);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_NE(found->create, nullptr);
    EXPECT_NE(found->set_menu, nullptr);
}

TEST(CreateTray, RefusesIdsThatCannotNameABusObject) {
    // Checked before any toolkit call, so no display is needed.
    for (const char* id : {"", "ravo.tray", "ravo tray", "ravo/tray"}) {
        auto tray = shell::ui_create_tray(
            {.id = id, .icon_path = "icon", .title = "Ravo", .menu = {}, .on_click = {}});
        ASSERT_FALSE(tray) << id;
        EXPECT_EQ(tray.error().kind, shell::Error::Kind::invalid_input) << id;
    }
}
