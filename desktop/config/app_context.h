// The configuration built into the executable, assembled once at start-up
// into one read-only value that the shell owns for the rest of the process.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"
#include "core/record.h"
#include "desktop/config/capability.h"
#include "desktop/config/web_assets.h"

namespace ravo_desktop::config {

inline constexpr std::string_view product_name = "Ravo";
inline constexpr std::string_view deep_link_scheme = "ravo";
namespace detail {
inline constexpr std::string_view policy_head =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ";
inline constexpr auto policy_text = [] {
    std::array<char, policy_head.size() + ravo_core::daemon_origin.size()> text{};
    std::copy(policy_head.begin(), policy_head.end(), text.begin());
    std::copy(ravo_core::daemon_origin.begin(), ravo_core::daemon_origin.end(), text.begin() + policy_head.size());
    return text;
}();
}  // namespace detail

// The bridge is a WebKit script-message handler, so the policy admits no
// bridge endpoint; inline scripts run only through their listed hashes.
// Pages may reach the daemon's origin and nothing else.
inline constexpr std::string_view content_security_policy{detail::policy_text.data(), detail::policy_text.size()};

// The reverse-DNS application identifier, a build setting (RAVO_APP_ID).
std::string_view app_identifier();

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;     // dot-separated identifiers after '-', or empty
    std::string build_metadata;  // dot-separated identifiers after '+', or empty

    bool operator==(const SemVer&) const = default;
};

// Semantic Versioning 2.0.0: no leading zeros in numeric parts, identifiers
// of [0-9A-Za-z-], none empty. Own code: Debian ships no C++ semver library.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<std::string> windows;  // none: every window is made in code
    std::optional<std::string> tray_icon;  // none: the tray is made in code
    std::string content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    std::string frontend_dist;
    bool global_bridge = true;
    std::optional<std::string> gtk_application_id;
    bool freeze_prototype = false;
    std::vector<std::string> bundle_icons;
    std::string bundle_license_file;
    // {"deep-link":{"desktop":{"schemes":["ravo"]},"mobile":[]}}
    ravo_core::json::RawJson plugins;

    bool operator==(const AppConfiguration&) const = default;
};

struct AppPackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;

    bool operator==(const AppPackageInfo&) const = default;
};

struct WindowIcon {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> rgba;

    bool operator==(const WindowIcon& other) const;
};

// The shell's own page scripts that the global bridge switches on, injected
// into every page in this order.
enum class InjectedScript { bridge, deep_link, notification };
std::string_view injected_script_name(InjectedScript script);

struct AppContext {
    AppConfiguration config;
    WebAssetTable assets;
    WindowIcon default_window_icon;
    AppPackageInfo package_info;
    Capability capability;
    std::vector<InjectedScript> injected_scripts;

    bool operator==(const AppContext&) const = default;
};

// Pure construction from constants and the given table.
AppContext build_app_context(WebAssetTable assets);

// Runs build_app_context on a thread with `stack_bytes` of stack and joins
// it; the error is the errno of a thread that could not be created.
std::expected<AppContext, int> build_app_context_with_stack(WebAssetTable assets, std::size_t stack_bytes);

// The same with an 8 MiB stack. A thread that cannot be created is fatal:
// "unable to create thread with 8MiB stack: <reason>" on stderr, exit 101.
AppContext build_app_context_on_thread(WebAssetTable assets);

}  // namespace ravo_desktop::config
