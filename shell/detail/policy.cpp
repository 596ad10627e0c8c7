#include "shell/detail/policy.h"

#include "shell/application.h"
#include "shell/detail/glib.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace shell::detail {
namespace {

std::string_view trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    while (!policy.empty()) {
        auto end = policy.find(';');
        auto part = trim(policy.substr(0, end));
        policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
        Directive directive;
        while (!part.empty()) {
            auto space = part.find_first_of(" \t\n\r\f");
            auto token = part.substr(0, space);
            if (directive.name.empty()) directive.name = token;
            else directive.sources.emplace_back(token);
            part = space == std::string_view::npos ? std::string_view{} : trim(part.substr(space));
        }
        if (!directive.name.empty()) directives.push_back(std::move(directive));
    }
    return directives;
}

Directive without_inline(Directive directive) {
    std::erase_if(directive.sources, [](const std::string& s) { return iequals(s, "'unsafe-inline'"); });
    if (directive.sources.empty()) directive.sources.emplace_back("'none'");
    return directive;
}

std::string lowercase_scheme(std::string_view uri, Handle<GUri, g_uri_unref>& parsed) {
    parsed.reset(g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!parsed) return {};
    CString lower(g_ascii_strdown(g_uri_get_scheme(parsed.get()), -1));
    return lower.get();
}

}  // namespace

std::string tighten_script_policy(std::string_view policy) {
    auto directives = parse_policy(policy);
    bool has_script_src = false;
    const Directive* default_src = nullptr;
    for (auto& directive : directives) {
        if (iequals(directive.name, "script-src")) has_script_src = true;
        if (iequals(directive.name, "default-src")) default_src = &directive;
    }
    // Without script-src, default-src governs scripts: give scripts their own
    // copy without the inline source and leave default-src as it was.
    if (!has_script_src && default_src) {
        auto scripts = *default_src;
        scripts.name = "script-src";
        directives.push_back(std::move(scripts));
    }
    std::string out;
    for (auto& directive : directives) {
        auto written = directive;
        if (iequals(directive.name, "script-src") || iequals(directive.name, "script-src-elem") ||
            iequals(directive.name, "script-src-attr"))
            written = without_inline(std::move(written));
        if (!out.empty()) out += "; ";
        out += written.name;
        for (auto& source : written.sources) out += " " + source;
    }
    return out;
}

bool is_local_page(std::string_view uri) {
    Handle<GUri, g_uri_unref> parsed;
    if (lowercase_scheme(uri, parsed) != app_scheme) return false;
    const char* host = g_uri_get_host(parsed.get());
    return host && iequals(host, app_host) && g_uri_get_port(parsed.get()) == -1 && !g_uri_get_userinfo(parsed.get());
}

NavigationVerdict judge_navigation(std::string_view uri, bool user_initiated, bool new_window) {
    if (is_local_page(uri)) return new_window ? NavigationVerdict::refuse : NavigationVerdict::load;
    Handle<GUri, g_uri_unref> parsed;
    auto scheme = lowercase_scheme(uri, parsed);
    if ((scheme == "http" || scheme == "https") && (user_initiated || new_window)) return NavigationVerdict::open_in_browser;
    return NavigationVerdict::refuse;
}

}  // namespace shell::detail
