/*
 * Builds the application context from build-time constants and a given asset table. The assembly
 * itself is one function that returns a malformed package version as error text; the public
 * builders run it either directly or on a pthread with a chosen stack size, passing the result
 * back through a job on the caller's stack. Failed assembly ends the process in either case. A
 * thread that cannot be created is returned as an error number by one builder and made fatal by
 * the one on top of it.
 */
#include "desktop/config/app_context.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "core/fatal_exit.h"
#include "desktop/config/window_icon.h"

namespace ravo_desktop::config {

namespace {

// The fatal message in build_app_context_on_thread spells this size out as 8MiB, so the two must
// change together.
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

constexpr std::string_view package_name = "ravo-desktop";
constexpr std::string_view package_description =
    "Tray-resident desktop app that talks to ravo-daemon over loopback HTTP";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Accepts "0" and "10" but not "", "01" or "+1". A number above 18446744073709551615 makes
// from_chars report an error, so it is refused rather than wrapped.
std::optional<std::uint64_t> version_number(std::string_view s) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Dot-separated, none empty; in a pre-release a numeric one has no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t dot = s.find('.', pos);
        // For "rc.1" the parts are "rc" and then, from position 3, "1". An empty text or a
        // trailing dot yields an empty part and is refused below.
        std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
        // "rc.01" fails as a pre-release, yet "01" passes as build metadata, and "0a" passes in
        // both because it is not numeric.
        if (pre_release && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        pos = dot + 1;
    }
}

std::string deep_link_settings() {
    ravo_core::json::Writer w;
    w.begin_object();
    w.key("deep-link");
    w.begin_object();
    w.key("desktop");
    w.begin_object();
    w.key("schemes");
    w.begin_array();
    w.string(deep_link_scheme);
    w.end_array();
    w.end_object();
    w.key("mobile");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.end_object();
    return w.take().value_or(std::string());
}

std::expected<AppContext, std::string> assemble(WebAssetTable assets) {
    auto version = parse_semver(RAVO_VERSION);
    // The message is joined from adjacent literals, so RAVO_VERSION has to be a string literal.
    if (!version) return std::unexpected("package version \"" RAVO_VERSION "\": " + version.error());
    AppConfiguration config{
        .product_name = std::string(product_name),
        .version = RAVO_VERSION,
        .identifier = std::string(app_identifier()),
        .windows = {},
        .tray_icon = std::nullopt,
        .content_security_policy = std::string(content_security_policy),
        .dev_content_security_policy = std::nullopt,
        .frontend_dist = "../src",
        .global_bridge = true,
        .gtk_application_id = std::nullopt,
        .freeze_prototype = false,
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                         "icons/icon.png"},
        .bundle_license_file = "LICENSE.txt",
        .plugins = {deep_link_settings()},
    };
    AppPackageInfo package{
        .name = std::string(product_name),
        .version = std::move(*version),
        .authors = RAVO_AUTHORS,
        .description = std::string(package_description),
        .package_name = std::string(package_name),
    };
    // The icon is a span over the built-in pixel array, so copies of the context share those
    // pixels.
    return AppContext{
        .config = std::move(config),
        .assets = assets,
        .default_window_icon = {window_icon_size, window_icon_size, default_window_icon_rgba},
        .package_info = std::move(package),
        .capability = app_capability(),
        .injected_scripts = {InjectedScript::bridge, InjectedScript::deep_link, InjectedScript::notification},
    };
}

// Being noreturn, it lets callers dereference the result straight after their check.
[[noreturn]] void context_panicked(const std::string& reason) {
    ravo_core::fatal_exit(reason + "\nthe generated application context panicked during creation");
}

// Shared by the caller and the context thread without a lock: the thread writes `result`, and the
// caller reads it only after the join. The optional is empty until the thread has run.
struct ContextJob {
    WebAssetTable assets;
    std::optional<std::expected<AppContext, std::string>> result;
};

// Runs on the context thread; nothing may escape into pthread.
void* run_context_job(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = assemble(job->assets);
    } catch (const std::bad_alloc&) {
        // Out of memory has its own handler because the one below builds a string, which may
        // itself need to allocate.
        std::abort();
    } catch (...) {
        job->result = std::unexpected(std::string("unexpected fault while building the application context"));
    }
    return nullptr;
}

}  // namespace

std::string_view app_identifier() { return RAVO_APP_ID; }

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The '+' is cut off first because build metadata may contain '-'. "1.2.3-rc.1+b-5" gives the
    // metadata "b-5", then the pre-release "rc.1", then the core "1.2.3"; looking for '-' first
    // would misread "1.2.3+b-5".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build_metadata = core.substr(plus + 1);
        if (!valid_identifiers(v.build_metadata, false)) return std::unexpected("invalid build metadata");
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = core.substr(dash + 1);
        if (!valid_identifiers(v.pre_release, true)) return std::unexpected("invalid pre-release");
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("expected major.minor.patch");
        // With no dot left, substr takes the whole remainder, which is the patch number. An empty
        // part, as in "1..3", is refused by version_number.
        auto number = version_number(core.substr(0, dot));
        if (!number) return std::unexpected("invalid version number");
        *parts[i] = *number;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    return v;
}

// std::span has no equality of its own, so the pixels are compared by content; the defaulted
// comparison of AppContext relies on this operator.
bool WindowIcon::operator==(const WindowIcon& other) const {
    return width == other.width && height == other.height && std::ranges::equal(rgba, other.rgba);
}

std::string_view injected_script_name(InjectedScript script) {
    switch (script) {
        case InjectedScript::bridge: return "bridge";
        case InjectedScript::deep_link: return "deep-link";
        case InjectedScript::notification: return "notification";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

AppContext build_app_context(WebAssetTable assets) {
    auto context = assemble(assets);
    if (!context) context_panicked(context.error());
    return std::move(*context);
}

std::expected<AppContext, int> build_app_context_with_stack(WebAssetTable assets, std::size_t stack_bytes) {
    pthread_attr_t attr;
    // The pthread calls return the error number instead of setting errno, so `rc` is passed on as
    // it is.
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
    ContextJob job{assets, std::nullopt};
    pthread_t thread;
    // A size the system does not accept fails here, and then no thread is started. The attributes
    // are destroyed on either path, which does not affect a running thread.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, run_context_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    // The job lives in this stack frame, so the function must not return before the thread has
    // ended.
    pthread_join(thread, nullptr);
    // The optional is filled by now, since every path on which run_context_job returns has set it.
    // The first dereference opens the optional, the second the expected.
    if (!*job.result) context_panicked(job.result->error());
    return std::move(**job.result);
}

AppContext build_app_context_on_thread(WebAssetTable assets) {
    auto context = build_app_context_with_stack(assets, context_stack_bytes);
    if (!context) {
        ravo_core::fatal_exit(std::string("unable to create thread with 8MiB stack: ") + std::strerror(context.error()));
    }
    return std::move(*context);
}

}  // namespace ravo_desktop::config
