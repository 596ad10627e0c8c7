/*
 * Tightens the script policy, tells the application's own addresses from others, and decides where
 * a navigation goes and whether a page is loaded again after its process ended. The address checks
 * share one parsing step, and judge_navigation tests for an own page first, so such a page never
 * goes to the browser. Only ReloadBudget keeps state between calls.
 */
#include "shell/detail/policy.h"

#include "core/csp.h"
#include "shell/application.h"
#include "shell/detail/glib.h"

#include <glib.h>

namespace shell::detail {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Leaves the parsed address in `parsed` for the caller; text that does not parse gives an empty
// scheme and an empty handle.
std::string lowercase_scheme(std::string_view uri, UriHandle& parsed) {
    parsed.reset(g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!parsed) return {};
    CString lower(g_ascii_strdown(g_uri_get_scheme(parsed.get()), -1));
    return lower.get();
}

}  // namespace

std::string tighten_script_policy(std::string_view text) {
    namespace csp = ravo_core::csp;
    auto policy = csp::parse(text);
    // Without script-src, default-src governs scripts: give scripts their own
    // copy without the inline source and leave default-src as it was.
    if (!csp::find(policy, "script-src")) {
        if (auto* defaults = csp::find(policy, "default-src"))
            policy.push_back({"script-src", defaults->sources});
    }
    for (auto& directive : policy) {
        if (directive.name != "script-src" && directive.name != "script-src-elem" && directive.name != "script-src-attr")
            continue;
        std::erase_if(directive.sources, [](const std::string& s) { return csp::same_source(s, "'unsafe-inline'"); });
        // So default-src 'unsafe-inline' alone yields an added script-src 'none'.
        if (directive.sources.empty()) directive.sources.emplace_back("'none'");
    }
    return csp::write(policy);
}

bool is_local_page(std::string_view uri) {
    UriHandle parsed;
    if (lowercase_scheme(uri, parsed) != app_scheme) return false;
    const char* host = g_uri_get_host(parsed.get());
    // A port of -1 means none was given; any explicit port makes the address foreign.
    return host && iequals(host, app_host) && g_uri_get_port(parsed.get()) == -1 && !g_uri_get_userinfo(parsed.get());
}

NavigationVerdict judge_navigation(std::string_view uri, bool user_initiated, bool new_window) {
    if (is_local_page(uri)) return new_window ? NavigationVerdict::refuse : NavigationVerdict::load;
    UriHandle parsed;
    auto scheme = lowercase_scheme(uri, parsed);
    if ((scheme == "http" || scheme == "https") && (user_initiated || new_window)) return NavigationVerdict::open_in_browser;
    return NavigationVerdict::refuse;
}

bool ReloadBudget::reload_after_end(Clock::time_point now) {
    ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() >= period_) ends_.pop_front();
    // With a limit of 3, the third end within the period still reloads and the fourth does not.
    return ends_.size() <= limit_;
}

}  // namespace shell::detail
