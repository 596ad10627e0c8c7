// Which of the shell's built-in operations the pages of which windows may call.
// The application's own commands are open to every window and never reach it.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo_desktop::config {

// A window label, compared whole and case-sensitively; a family pattern also
// covers every label that begins with it and "-" (the drift windows).
struct WindowPattern {
    std::string_view label;
    bool family = false;

    bool matches(std::string_view window_label) const;
    bool operator==(const WindowPattern&) const = default;
};

enum class GrantContext { local, remote };

struct Grant {
    GrantContext context = GrantContext::local;
    std::vector<WindowPattern> windows;
    std::vector<std::string_view> webviews;
    std::optional<std::size_t> scope;

    bool operator==(const Grant&) const = default;
};

// Command key ("plugin:window|close") to its grants, in byte order of keys.
using AccessTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct Capability {
    std::vector<WindowPattern> windows;
    std::vector<std::string_view> permissions;
    AccessTable access;
    AccessTable denied;  // empty: nothing is denied
    bool checks_app_commands = false;

    bool operator==(const Capability&) const = default;
};

// The operations of one plug-in's default permission set.
struct PluginDefaults {
    std::string_view plugin;  // "core:window", "deep-link"
    std::vector<std::string_view> operations;
};

// Resolves permission identifiers ("core:default", "core:window:allow-close",
// "notification:default") to command keys, in first-seen order. Fails naming
// an identifier that is neither an allow-permission nor a known default set.
std::expected<std::vector<std::string>, std::string> resolve_permissions(
    const std::vector<std::string_view>& identifiers, const std::vector<PluginDefaults>& defaults);

// The application's one capability, in resolved form.
Capability app_capability();

// Whether a page may call the built-in operation `command_key` from the
// window `window_label`; `local_page` says the page came from the embedded
// assets. A key without "plugin:" is an application command: the bridge
// hands those to the dispatcher and must not ask here (the answer is false).
bool builtin_allowed(const Capability& capability, std::string_view command_key, std::string_view window_label,
                     bool local_page);

}  // namespace ravo_desktop::config
