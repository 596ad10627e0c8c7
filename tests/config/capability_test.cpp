/*
 * Tests the built-in capability at three points: the access table that app_capability() builds,
 * the decisions builtin_allowed() draws from it, and the step in resolve_permissions() that turns
 * permission identifiers into keys of the same "plugin:name|command" form. A decision depends on
 * the key, the window label and whether the call is local. The window patterns pinned in the table
 * test explain the labels accepted and refused in the decision test.
 */
#include "desktop/config/capability.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using ravo_desktop::config::app_capability;
using ravo_desktop::config::builtin_allowed;

TEST(Capability, AccessTableHolds120KeysOfElevenPlugins) {
    auto capability = app_capability();
    EXPECT_EQ(capability.access.size(), 120u);
    std::map<std::string, int> per_plugin;
    for (const auto& [key, grants] : capability.access) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        ASSERT_LT(bar + 1, key.size()) << key;
        // "plugin:" is 7 characters long. For "plugin:window|close" the bar is at 13, so substr(7,
        // 6) gives "window".
        ++per_plugin[key.substr(7, bar - 7)];
        // Must hold before grants[0] is read below.
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].context, ravo_desktop::config::GrantContext::local);
        EXPECT_EQ(grants[0].windows, capability.windows);
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_FALSE(grants[0].scope);
    }
    // The counts add up to the 120 checked above, so a command moved from one plugin to another is
    // caught here even though the total stays the same.
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"deep-link", 1}, {"event", 4}, {"image", 5},
                                                      {"menu", 22}, {"notification", 16}, {"path", 8},
                                                      {"resources", 1}, {"tray", 12}, {"webview", 5},
                                                      {"window", 38}}));
    // The last pattern has its flag set, and the decision test shows the effect: "drift" and
    // "drift-codex" match but "driftwood" does not. "settings" has no flag, so "settings-2" is
    // refused.
    EXPECT_EQ(capability.windows,
              (std::vector<ravo_desktop::config::WindowPattern>{{"shell"}, {"wizard"}, {"settings"}, {"inspector"},
                                                       {"diagnostics"}, {"logs"}, {"drift", true}}));
    EXPECT_TRUE(capability.denied.empty());
    EXPECT_FALSE(capability.checks_app_commands);
}

TEST(Capability, DecidesBuiltinCallsByKeyWindowAndOrigin) {
    struct Case {
        std::string_view key, window;
        // The refusals cover a label in other case, a suffix on a plain pattern, an unlisted or
        // empty label, a remote origin, a command without a grant, a "core:" prefix left in the
        // key, and a key that names no plugin.
        bool local, allowed;
    } cases[] = {
        {"plugin:window|close", "settings", true, true},
        {"plugin:window|close", "drift-codex", true, true},
        {"plugin:window|close", "drift", true, true},
        {"plugin:window|close", "Settings", true, false},
        {"plugin:window|close", "settings-2", true, false},
        {"plugin:window|close", "driftwood", true, false},
        {"plugin:window|close", "shell", false, false},
        {"plugin:window|set_title", "shell", true, false},
        {"plugin:app|app_hide", "shell", true, false},
        {"plugin:window|start_dragging", "wizard", true, true},
        {"plugin:window|toggle_maximize", "logs", true, true},
        {"plugin:webview|create_webview_window", "shell", true, true},
        {"plugin:window|close", "main", true, false},
        {"plugin:window|close", "connected-tools", true, false},
        {"plugin:deep-link|get_current", "shell", true, true},
        {"plugin:notification|notify", "inspector", true, true},
        {"plugin:core:window|close", "shell", true, false},
        {"plugin:window|close", "", true, false},
        {"list_tools", "drift-codex", true, false},
    };
    auto capability = app_capability();
    for (const Case& c : cases) {
        EXPECT_EQ(builtin_allowed(capability, c.key, c.window, c.local), c.allowed)
            << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
    }
    // Covers the seven window patterns, with the flagged one tried both bare and with a suffix.
    for (std::string_view window :
         {"diagnostics", "drift", "drift-cursor", "inspector", "logs", "settings", "shell", "wizard"}) {
        for (std::string_view key : {"plugin:event|listen", "plugin:event|unlisten"}) {
            EXPECT_TRUE(builtin_allowed(capability, key, window, true)) << key << " from " << window;
        }
    }
    // The counterpart to the loop: an implementation that allowed these keys for any window would
    // pass everything above it.
    EXPECT_FALSE(builtin_allowed(capability, "plugin:event|listen", "unnamed", true));
}

TEST(Capability, ResolvesIdentifiersAndRefusesUnknownOnes) {
    std::vector<ravo_desktop::config::PluginDefaults> defaults = {
        {"core:event", {"emit", "listen"}},
        {"notification", {"notify"}},
    };
    // "core:default" expands to the defaults of the "core:" plugins, here event but not
    // notification. In "core:window:allow-set-focus" the prefix is dropped and hyphens become
    // underscores, giving "plugin:window|set_focus". The last identifier repeats a key already
    // present and adds nothing, and keys keep the order of first appearance.
    auto keys = ravo_desktop::config::resolve_permissions(
        {"core:default", "core:window:allow-set-focus", "notification:default", "core:event:allow-emit"}, defaults);
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (std::vector<std::string>{"plugin:event|emit", "plugin:event|listen", "plugin:window|set_focus",
                                               "plugin:notification|notify"}));
    // In turn: a plugin absent from the defaults, a deny permission, a bare word, and an allow
    // with no command. The error is the refused identifier itself.
    for (std::string_view bad : {"core:tray:default", "core:window:deny-close", "nothing", "core:window:allow-"}) {
        auto refused = ravo_desktop::config::resolve_permissions({bad}, defaults);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), bad);
    }
}

}  // namespace
