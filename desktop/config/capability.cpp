/*
 * Expands a fixed list of permission identifiers into command keys and decides whether a page in a
 * given window may call such a command. The capability is put together from the window table, the
 * identifiers and the shell's default sets, and every resulting key gets the same grant: local
 * pages in the application's windows. A later check looks the key up in that map and tries its
 * grants, refusing whatever has no entry. Callers therefore have to ask with exactly the key form
 * produced here.
 */
#include "desktop/config/capability.h"

#include "desktop/config/window_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ravo_desktop::config {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view allow_prefix = "allow-";
constexpr std::string_view core_prefix = "core:";

// Every window of the window table; a per-tool row is a family ("drift-…").
const std::vector<WindowPattern>& app_windows() {
    static const std::vector<WindowPattern> windows = [] {
        std::vector<WindowPattern> patterns;
        for (const auto& row : window_table) {
            // The label of a per-tool row loses its last character, so "drift-" is stored as
            // "drift" with the family flag set. Such labels must end in '-', because
            // WindowPattern::matches asks for that separator again.
            if (row.argument == Argument::tool)
                patterns.push_back({row.label.substr(0, row.label.size() - 1), true});
            else
                patterns.push_back({row.label});
        }
        return patterns;
    }();
    return windows;
}

// An identifier that resolve_permissions cannot expand aborts the program in app_capability, so a
// new plug-in's ":default" entry also needs a set in shell_defaults.
const std::vector<std::string_view>& app_permissions() {
    static const std::vector<std::string_view> permissions = {
        "core:default",
        "core:window:allow-close",
        "core:window:allow-hide",
        "core:window:allow-maximize",
        "core:window:allow-minimize",
        "core:window:allow-set-focus",
        "core:window:allow-set-size",
        "core:window:allow-show",
        "core:window:allow-start-dragging",
        "core:window:allow-toggle-maximize",
        "core:window:allow-unmaximize",
        "core:webview:allow-create-webview-window",
        "deep-link:default",
        "notification:default",
    };
    return permissions;
}

// The shell's default sets of the plug-ins that the capability names. The
// order of the core entries is the order in which "core:default" expands.
const std::vector<PluginDefaults>& shell_defaults() {
    // The "core:" prefix decides what "core:default" brings in; the other sets count only when
    // their own default is named. Operations are written with underscores, the form that "allow-"
    // identifiers are converted to.
    static const std::vector<PluginDefaults> defaults = {
        {"core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                       "resolve_directory"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}},
        {"core:window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                         "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                         "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                         "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                         "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
        {"core:webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"core:app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                      "supports_multiple_windows", "version", "shell_version"}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"core:resources", {"close"}},
        {"core:menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                       "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"}},
        {"deep-link", {"get_current"}},
        {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                          "register_action_types", "register_listener", "remove_active", "request_permission",
                          "show"}},
    };
    return defaults;
}

// "core:window" with "close" gives "plugin:window|close", while "deep-link" with "get_current"
// keeps its plug-in name and gives "plugin:deep-link|get_current".
std::string command_key(std::string_view plugin, std::string_view operation) {
    if (plugin.starts_with(core_prefix)) plugin.remove_prefix(core_prefix.size());
    return std::string(plugin_prefix) + std::string(plugin) + "|" + std::string(operation);
}

}  // namespace

bool WindowPattern::matches(std::string_view window_label) const {
    if (window_label == label) return true;
    // With the label "drift", a family matches "drift-x" but not "drifting". The size test comes
    // first, so the index below stays inside the text.
    return family && window_label.size() > label.size() && window_label.starts_with(label) &&
           window_label[label.size()] == '-';
}

std::expected<std::vector<std::string>, std::string> resolve_permissions(
    const std::vector<std::string_view>& identifiers, const std::vector<PluginDefaults>& defaults) {
    std::vector<std::string> keys;
    auto add = [&keys](std::string key) {
        // The linear search drops repeated keys while keeping the order in which they were first
        // seen, so overlapping identifiers do no harm.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    };
    auto add_defaults = [&](const PluginDefaults& set) {
        for (std::string_view op : set.operations) add(command_key(set.plugin, op));
    };
    for (std::string_view id : identifiers) {
        // Handled before the general split, which would look for a plug-in called "core" and find
        // no such set.
        if (id == "core:default") {
            for (const PluginDefaults& set : defaults) {
                if (set.plugin.starts_with(core_prefix)) add_defaults(set);
            }
            continue;
        }
        // The last colon separates the permission, because a plug-in name may hold one itself:
        // "core:window:allow-close" splits into "core:window" and "allow-close".
        auto colon = id.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string(id));
        std::string_view plugin = id.substr(0, colon), permission = id.substr(colon + 1);
        if (permission == "default") {
            auto set = std::find_if(defaults.begin(), defaults.end(),
                                    [plugin](const PluginDefaults& d) { return d.plugin == plugin; });
            // One unknown identifier fails the whole call, and the error is that identifier.
            if (set == defaults.end()) return std::unexpected(std::string(id));
            add_defaults(*set);
        } else if (permission.starts_with(allow_prefix) && permission.size() > allow_prefix.size()) {
            // "allow-set-focus" becomes "set_focus". The name is not looked up in the default
            // sets, since it may well be an operation they leave out, as "set_focus" is; a
            // misspelt one therefore yields a key and no error.
            std::string operation(permission.substr(allow_prefix.size()));
            std::replace(operation.begin(), operation.end(), '-', '_');
            add(command_key(plugin, operation));
        } else {
            return std::unexpected(std::string(id));
        }
    }
    return keys;
}

Capability app_capability() {
    Capability capability;
    capability.windows = app_windows();
    capability.permissions = app_permissions();
    // The order of the identifiers carries over to the keys, but the map below is searched by key,
    // so it has no effect on what is allowed.
    auto keys = resolve_permissions(capability.permissions, shell_defaults());
    if (!keys) {
        // The identifiers and sets are constants of this file; tests pin them.
        std::fprintf(stderr, "unknown permission identifier in the capability: %s\n", keys.error().c_str());
        std::abort();
    }
    // One grant serves as the pattern for all keys, and each entry gets its own copy. It names
    // every window of the capability, so permissions do not differ from window to window.
    Grant grant{GrantContext::local, capability.windows, {}, std::nullopt};
    // The keys are moved out, which is fine because nothing reads the list afterwards. They are
    // already unique, so no emplace is turned away.
    for (std::string& key : *keys) capability.access.emplace(std::move(key), std::vector<Grant>{grant});
    return capability;
}

bool builtin_allowed(const Capability& capability, std::string_view command_key, std::string_view window_label,
                     bool local_page) {
    // Names without the "plugin:" prefix are refused before the lookup, even if the map should
    // hold such an entry.
    if (!command_key.starts_with(plugin_prefix)) return false;
    auto entry = capability.access.find(command_key);
    if (entry == capability.access.end()) return false;
    for (const Grant& grant : entry->second) {
        // A local grant is skipped for a page that is not local, but a later grant of the same key
        // may still apply.
        if (grant.context == GrantContext::local && !local_page) continue;
        for (const WindowPattern& pattern : grant.windows) {
            // One matching pattern in one applicable grant is enough; when the loops run out, the
            // answer is no.
            if (pattern.matches(window_label)) return true;
        }
    }
    return false;
}

}  // namespace ravo_desktop::config
