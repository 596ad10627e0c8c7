/*
 * Tests the way from a request path to a response: serve_web_asset cleans the path, finds an entry
 * in the WebAssetTable through fallbacks, and returns the decompressed bytes with a content type
 * and, for pages, a policy extended with script hashes. The table is first compared with the
 * fixture files on disk, and the serving tests build on that by using its lookups as expected
 * bodies. Expected hashes are computed here from file or page text, not read from the table.
 * Damaged data is covered by a small table built by hand.
 */
#include "desktop/config/web_assets.h"

#include <gtest/gtest.h>

#include <array>

#include "desktop/config/app_context.h"
#include "desktop/config/asset_key_hash.h"
#include "test_support.h"
#include "tests/desktop/log_capture.h"
#include "tools/asset_embedder.h"

namespace {

using namespace config_test;
using ravo_desktop::config::serve_web_asset;
using ravo_desktop::config::WebAssetTable;
using ravo_desktop::config::embedded::fixture_web_assets;

constexpr std::string_view policy = ravo_desktop::config::content_security_policy;

std::vector<std::string> global_sources() {
    std::vector<std::string> out;
    // Listed in key order, the order in which the table reports them. A script file added to the
    // fixture must be added here at its sorted place, or the policy comparisons fail.
    for (const char* file : {"drift/main.js", "embed.js", "shell/shell.js"}) {
        out.push_back(sha256_source(read_file(fixture_dir / file)));
    }
    return out;
}

// Spells out the served policy: the global hashes, then the page's own, both at the end of
// script-src. The other directives stay as configured.
std::string expected_policy(const std::vector<std::string>& own) {
    std::string script_src = "script-src 'self'";
    for (const std::string& h : global_sources()) script_src += " " + h;
    for (const std::string& h : own) script_src += " " + h;
    return "default-src 'self'; " + script_src +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' http://127.0.0.1:7878";
}

// The text between `open` and the next `close` in a served page, after `skip`.
std::string inline_script(const std::string& page, std::string_view open, std::string_view close,
                          std::string_view skip = {}) {
    // With skip given, the search starts at its first occurrence, which lets a caller pass over a
    // comment that may hold the same tag.
    auto start = page.find(open, skip.empty() ? 0 : page.find(skip));
    // ASSERT_NE cannot be used here, because it returns without a value and this function returns
    // a string.
    EXPECT_NE(start, std::string::npos);
    start += open.size();
    return page.substr(start, page.find(close, start) - start);
}

TEST(WebAssetTable, EveryEntryDecompressesToTheFileOnDisk) {
    WebAssetTable table = fixture_web_assets();
    std::vector<std::string> keys;
    for (const auto& entry : table.entries()) keys.emplace_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/assets/logo.webp", "/drift/index.html", "/drift/main.js",
                                              "/embed.js", "/settings/index.html", "/settings/view.html",
                                              "/shell/index.html", "/shell/shell.js", "/styles.css"}));
    for (const std::string& key : keys) {
        auto bytes = table.lookup(key);
        ASSERT_TRUE(bytes) << key;
        // The leading slash has to go: joining fixture_dir with an absolute path would discard
        // fixture_dir.
        EXPECT_EQ(as_text(*bytes), read_file(fixture_dir / key.substr(1))) << key;
    }
    // The table matches whole keys exactly, including case and the leading slash. Tolerance for
    // other spellings belongs to serve_web_asset.
    EXPECT_FALSE(table.lookup("/Shell/index.html"));
    EXPECT_FALSE(table.lookup("shell/index.html"));
    EXPECT_FALSE(table.lookup("/shell/index.htm"));
}

struct ServeCase {
    std::string_view path;
    int status;
    std::string_view key;  // the entry whose bytes are the body; empty for a 500
    std::string_view content_type;
    // Whether the response carries a policy, which is the case for served pages but not for
    // scripts, styles, images or errors.
    bool policy;
};

// The query and fragment are cut off and a leading slash is optional. "/settings/view" finds its
// entry by gaining ".html", "settings" and "settings/" by gaining "index.html". "%73" decodes to
// "s", so "/%73hell/index%2Ehtml" is the shell page. Dot segments are not resolved:
// "/settings/..%2fshell/index.html" matches no entry.
TEST(ServeWebAsset, FindsEntriesThroughTheFallbacks) {
    const ServeCase cases[] = {
        {"/shell/index.html", 200, "/shell/index.html", "text/html", true},
        {"/shell/index.html?view=logs", 200, "/shell/index.html", "text/html", true},
        {"/drift/index.html?tool=codex#top", 200, "/drift/index.html", "text/html", true},
        {"shell/index.html", 200, "/shell/index.html", "text/html", true},
        {"settings", 200, "/settings/index.html", "text/html", true},
        {"settings/", 200, "/settings/index.html", "text/html", true},
        {"/settings/view", 200, "/settings/view.html", "text/html", true},
        {"/%73hell/index%2Ehtml", 200, "/shell/index.html", "text/html", true},
        {"/shell/shell.js", 200, "/shell/shell.js", "text/javascript", false},
        {"/styles.css", 200, "/styles.css", "text/css", false},
        {"/assets/logo.webp", 200, "/assets/logo.webp", "image/webp", false},
        {"/Settings", 500, "", "text/plain", false},
        {"/SHELL/index.html", 500, "", "text/plain", false},
        {"", 500, "", "text/plain", false},
        {"/", 500, "", "text/plain", false},
        {"/settings/..%2fshell/index.html", 500, "", "text/plain", false},
        // Decoded once only: an encoded '%' or '/' stays what it is.
        {"/shell%2F", 500, "", "text/plain", false},
        {"/%2573hell/index.html", 500, "", "text/plain", false},
        {"/shell%252Findex.html", 500, "", "text/plain", false},
        {"/../desktop/config/app_context.h", 500, "", "text/plain", false},
    };
    WebAssetTable table = fixture_web_assets();
    for (const ServeCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto response = serve_web_asset(table, policy, c.path);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.content_type, c.content_type);
        EXPECT_EQ(response.content_security_policy.has_value(), c.policy);
        if (!c.key.empty()) {
            EXPECT_EQ(response.body, *table.lookup(c.key));
        }
    }
}

TEST(ServeWebAsset, NotFoundNamesTheCleanedPath) {
    WebAssetTable table = fixture_web_assets();
    // "/" cleans to an empty path, so the message ends after the colon and space.
    EXPECT_EQ(as_text(serve_web_asset(table, policy, "/").body), "asset not found: ");
    // The leading slash and the query are gone and "%41" has become "A".
    EXPECT_EQ(as_text(serve_web_asset(table, policy, "/nope/%41.js?x=1").body), "asset not found: nope/A.js");
}

TEST(ServeWebAsset, EachMissingPathIsLoggedOnceAtWarn) {
    WebAssetTable table = fixture_web_assets();
    // Discards what earlier tests logged, so the count at the end covers this test alone.
    test_support::take_log();
    // Three rounds and the call after them make seven requests for missing paths but name two
    // distinct ones: "/once/%62.js?x=0" and its variants clean to "once/b.js", the same as the
    // last call. Repeats are therefore recognised by the cleaned path, not the raw one.
    for (int i = 0; i < 3; ++i) {
        (void)serve_web_asset(table, policy, "/once/wizard/index.html");
        (void)serve_web_asset(table, policy, "/once/%62.js?x=" + std::to_string(i));
        (void)serve_web_asset(table, policy, "/shell/index.html");
    }
    (void)serve_web_asset(table, policy, "/once/b.js");
    std::string log = test_support::take_log();
    const std::string lines[] = {
        " WARN ravo_desktop::assets: asset not found path=once/wizard/index.html reason=\"no such entry\"\n",
        " WARN ravo_desktop::assets: asset not found path=once/b.js reason=\"no such entry\"\n",
    };
    for (const auto& line : lines) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // The first and last occurrence coincide, so the line appears exactly once.
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
    // Two lines in total, so the successful requests for the shell page logged nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(ServeWebAsset, PagePolicyListsGlobalThenOwnHashesOfWhatIsServed) {
    WebAssetTable table = fixture_web_assets();

    auto shell = serve_web_asset(table, policy, "/shell/index.html");
    // Skips past the first comment end to reach the live script; the check on "__bridge_mock.js"
    // confirms that the right one was taken.
    std::string loader = inline_script(as_text(shell.body), "<script>", "</script>", "-->");
    EXPECT_NE(loader.find("__bridge_mock.js"), std::string::npos);
    // The hash is taken from the served body, since a browser runs an inline script only if its
    // hash matches the text it received.
    EXPECT_EQ(shell.content_security_policy, expected_policy({sha256_source(loader)}));

    auto drift = serve_web_asset(table, policy, "/drift/index.html");
    // The tags are upper case in this page, so its hash is present only if the embedder matches
    // tag names without regard to case.
    std::string toggle = inline_script(as_text(drift.body), "<SCRIPT>", "</SCRIPT>");
    EXPECT_EQ(drift.content_security_policy, expected_policy({sha256_source(toggle)}));

    // This page has no inline script, which leaves just the global hashes.
    EXPECT_EQ(serve_web_asset(table, policy, "settings").content_security_policy, expected_policy({}));
}

TEST(WebAssetTable, PageHashesAreGlobalsThenThePagesOwn) {
    WebAssetTable table = fixture_web_assets();
    auto globals = global_sources();
    auto as_strings = [](const std::vector<std::string_view>& v) { return std::vector<std::string>(v.begin(), v.end()); };
    EXPECT_EQ(as_strings(table.page_hashes("/styles.css")), globals);
    // An unknown key still gets the global hashes, not an empty list.
    EXPECT_EQ(as_strings(table.page_hashes("/no/such.html")), globals);
    EXPECT_EQ(as_strings(table.page_hashes("/settings/index.html")), globals);
    EXPECT_EQ(table.page_hashes("/shell/index.html").size(), globals.size() + 1);
}

// 'self' is put first in script-src when missing and not doubled when present, and the hashes go
// last. Without a script-src, one is added at the end. Empty directives and extra white space
// disappear, so "script-src  'self'\t;;" comes out with single spaces and one separator.
TEST(PagePolicy, EnsuresSelfInScriptSrcAndKeepsOtherDirectives) {
    const std::array<std::string_view, 2> hashes = {"'sha256-A'", "'sha256-B'"};
    struct Case {
        std::string_view configured, served;
    } cases[] = {
        {"default-src 'self'; script-src 'unsafe-inline'; style-src 'self'",
         "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-A' 'sha256-B'; style-src 'self'"},
        {"script-src  'self'\t;;  img-src data: ", "script-src 'self' 'sha256-A' 'sha256-B'; img-src data:"},
        {"default-src 'none'", "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'"},
    };
    for (const Case& c : cases) EXPECT_EQ(ravo_desktop::config::page_policy(c.configured, hashes), c.served);
}

TEST(WebAssetTable, DamagedStoredBytesGiveNothingAndA500) {
    std::string page(2000, 'x');
    auto good = ravo_tools::brotli_compress(std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::vector<std::uint8_t> trailing = good;
    // One byte after a complete stream. Decompression must use up the stored bytes exactly, so
    // this counts as damage just like the cut stream above.
    trailing.push_back(0);
    const std::array<ravo_desktop::config::WebAssetEntry, 3> entries = {{
        {"/a.html", truncated, {}},
        {"/b.js", trailing, {}},
        {"/c.css", good, {}},
    }};
    // Builds by hand the layout the table expects: eight slots, a power of two so that "& 7"
    // selects one, and a seed that gives the three keys different slots.
    std::array<std::int32_t, 8> slots{};
    std::uint64_t seed = 0;
    for (bool clash = true; clash; ++seed) {
        // Clears what the previous seed placed, including the slot overwritten by a clash.
        slots.fill(-1);
        clash = false;
        for (std::int32_t i = 0; i < 3 && !clash; ++i) {
            auto& slot = slots[ravo_desktop::config::asset_key_hash(seed, entries[static_cast<std::size_t>(i)].key) & 7];
            clash = slot >= 0;
            slot = i;
        }
        // Leaves before the loop's ++seed runs. Ending through the loop condition would store a
        // seed one higher than the one the slots were filled with, and lookups would go to the
        // wrong slots.
        if (!clash) break;
    }
    ravo_desktop::config::WebAssetData data{seed, slots, entries, {}};
    WebAssetTable table(data);
    EXPECT_FALSE(table.lookup("/a.html"));
    EXPECT_FALSE(table.lookup("/b.js"));
    EXPECT_EQ(as_text(*table.lookup("/c.css")), page);
    // "/a" reaches "/a.html" through the fallback, but its bytes cannot be decompressed, so the
    // answer is the same as for a missing entry.
    auto response = serve_web_asset(table, policy, "/a");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(as_text(response.body), "asset not found: a");
}

// The extension is matched by exact case, so "/x.HTML" gets the same generic type as a name with
// no extension.
TEST(ContentType, FollowsTheExtension) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/index.html", "text/html"}, {"/m.js", "text/javascript"}, {"/s.css", "text/css"},
        {"/w.webp", "image/webp"},      {"/i.png", "image/png"},      {"/i.svg", "image/svg+xml"},
        {"/README", "application/octet-stream"}, {"/x.HTML", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(ravo_desktop::config::content_type_for(key), type) << key;
}

}  // namespace
