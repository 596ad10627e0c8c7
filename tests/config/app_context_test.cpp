/*
 * Checks the context that build_app_context puts around the fixture asset table: fixed identity
 * and settings, equal values from repeated and threaded builds, the default icon, and strict
 * version parsing. The context tests take their asset table from fixture_web_assets() and build
 * their own context, so they share no state and need no order. Literals are written out here
 * instead of being read from the configuration, so a changed setting has to be changed here too.
 */
#include "desktop/config/app_context.h"

#include <gtest/gtest.h>

#include <limits>

#include "desktop/config/window_icon.h"
#include "test_support.h"

namespace {

using namespace ravo_desktop::config;
using ravo_desktop::config::embedded::fixture_web_assets;

TEST(AppContext, HoldsTheBuiltInIdentityAndSettings) {
    AppContext context = build_app_context(fixture_web_assets());
    const AppConfiguration& config = context.config;
    EXPECT_EQ(config.product_name, "Ravo");
    EXPECT_EQ(config.version, "0.2.5");
    EXPECT_EQ(config.identifier, RAVO_EXPECTED_APP_ID);
    EXPECT_EQ(config.identifier, app_identifier());
    // Pins the macro itself to a literal. Without this, the macro and the configuration could
    // change together and both checks above would still pass.
    EXPECT_EQ(std::string_view(RAVO_EXPECTED_APP_ID), "com.ravo-labs.desktop");
    EXPECT_TRUE(config.windows.empty());
    EXPECT_FALSE(config.tray_icon);
    EXPECT_EQ(config.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'self' http://127.0.0.1:7878");
    EXPECT_FALSE(config.dev_content_security_policy);
    EXPECT_EQ(config.frontend_dist, "../src");
    EXPECT_TRUE(config.global_bridge);
    EXPECT_FALSE(config.gtk_application_id);
    EXPECT_FALSE(config.freeze_prototype);
    EXPECT_EQ(config.plugins.text, R"({"deep-link":{"desktop":{"schemes":["ravo"]},"mobile":[]}})");

    const AppPackageInfo& package = context.package_info;
    // The parsed form of the config.version string checked above, so a version bump has to touch
    // both literals.
    EXPECT_EQ(package.version, (SemVer{0, 2, 5, "", ""}));
    EXPECT_EQ(package.name, "Ravo");
    EXPECT_EQ(package.package_name, "ravo-desktop");
    EXPECT_NE(package.name, package.package_name);
    EXPECT_NE(package.authors.find('@'), std::string::npos);

    std::vector<std::string_view> scripts;
    // Names are compared instead of enum values, which fixes the injection order and gives
    // readable failures.
    for (InjectedScript s : context.injected_scripts) scripts.push_back(injected_script_name(s));
    EXPECT_EQ(scripts, (std::vector<std::string_view>{"bridge", "deep-link", "notification"}));
    EXPECT_EQ(context.assets, fixture_web_assets());
    EXPECT_EQ(context.capability, app_capability());
}

TEST(AppContext, BuildingTwiceOrOnTheThreadGivesEqualValues) {
    AppContext first = build_app_context(fixture_web_assets());
    EXPECT_EQ(first, build_app_context(fixture_web_assets()));
    EXPECT_EQ(first, build_app_context_on_thread(fixture_web_assets()));
}

TEST(AppContext, ThreadThatCannotBeCreatedIsAnError) {
    // A stack of half the size_t range cannot be mapped, so thread creation fails and an error
    // code comes back in place of a context.
    auto context = build_app_context_with_stack(fixture_web_assets(), std::numeric_limits<std::size_t>::max() / 2);
    ASSERT_FALSE(context);
    EXPECT_NE(context.error(), 0);
}

TEST(AppContext, DefaultWindowIconIsTheMarkOnADarkRoundedSquare) {
    // The context is a temporary that dies at the end of this statement. The icon holds its pixels
    // as a span, so they must live longer than the context.
    const WindowIcon icon = build_app_context(fixture_web_assets()).default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    // 32 * 32 pixels of 4 bytes. These three checks stop the test on failure because the indexing
    // below assumes exactly this size.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Rows run top to bottom with four bytes per pixel, so pixel(16, 2) starts at (2 * 32 + 16) *
    // 4 = 320.
    auto pixel = [&icon](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "rounded corner";
    EXPECT_EQ(pixel(31, 31)[3], 0) << "rounded corner";
    auto centre_of_square = pixel(16, 2);
    EXPECT_EQ((std::vector<int>{centre_of_square[0], centre_of_square[1], centre_of_square[2], centre_of_square[3]}),
              (std::vector<int>{0x14, 0x14, 0x14, 255}));
    int orange = 0;
    for (int i = 0; i < 32 * 32; ++i) {
        auto p = icon.rgba.subspan(static_cast<std::size_t>(i * 4), 4);
        if (p[0] == 0xff && p[1] == 0x6b && p[2] == 0x35 && p[3] == 255) ++orange;
    }
    // Blended edge pixels do not match the exact colour and are not counted, so this is a floor
    // and not the size of the mark.
    EXPECT_GT(orange, 30);
}

TEST(SemVer, ParsesStrictlyBySemanticVersioning) {
    struct Case {
        std::string_view text;
        // Empty means the text must be refused. 18446744073709551615 is the largest 64-bit value,
        // and one more must fail instead of wrapping to 0. A leading zero is refused in "01.2.5"
        // and in the numeric pre-release "-01", but build metadata "+001" keeps its zeros.
        std::optional<SemVer> parsed;
    } cases[] = {
        {"0.2.5", SemVer{0, 2, 5, "", ""}},
        {"1.0.0-alpha.1+build.7", SemVer{1, 0, 0, "alpha.1", "build.7"}},
        {"10.20.30-rc-1+001", SemVer{10, 20, 30, "rc-1", "001"}},
        {"18446744073709551615.0.0", SemVer{18446744073709551615ULL, 0, 0, "", ""}},
        {"0.2", std::nullopt},
        {"0.2.5.1", std::nullopt},
        {"01.2.5", std::nullopt},
        {"0.2.5-", std::nullopt},
        {"0.2.5-01", std::nullopt},
        {"0.2.5+", std::nullopt},
        {"0.2.5-a..b", std::nullopt},
        {"0.2.x", std::nullopt},
        {"v0.2.5", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_semver(c.text);
        if (c.parsed) {
            // The message is evaluated only on failure, so error() is not read from a result that
            // holds a value.
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.parsed) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

}  // namespace
