/*
 * Tests the asset embedder from the inside and from the outside. The script scanner, asset
 * collection and slot layout are called directly through ravo_tools, while the generator runs as a
 * separate process, so its exit status, its error text and the presence of its output can be
 * checked. Process runs read either a temporary directory filled by the test or the shared fixture
 * directory. Expected script hashes come from sha256_source, which does not use the embedder's
 * code.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop/config/asset_key_hash.h"
#include "test_support.h"
#include "tools/asset_embedder.h"
#include "tools/html_scripts.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace config_test;

struct ScanCase {
    std::string_view page;
    // Script bodies in page order, not looked at when error is set.
    std::vector<std::string_view> scripts;
    std::string_view error;  // empty: the page scans
};

// A script ends at "</script" in any case, but only if the name stops there: "</scripts>" does not
// end one, "</sCrIpT >" does. Scripts with a src and empty bodies give no entry, while a body of a
// single newline does. Markup inside comments, attribute values, style and textarea is not a
// script.
TEST(InlineScripts, FindsScriptsAsABrowserDelimitsThem) {
    const ScanCase cases[] = {
        {"<p>a</p><script>one()</script><script>two()</script>", {"one()", "two()"}, ""},
        {"<script src=\"a.js\"></script><script type=module src='b.js'></script>", {}, ""},
        {"<script src=a.js>ignored()</script>", {}, ""},
        {"<script></script><script defer>\n</script>", {"\n"}, ""},
        {"<ScRiPt>x()</sCrIpT >", {"x()"}, ""},
        {"<script>if (a</b) s='</scripts>'; '<script>'</script>", {"if (a</b) s='</scripts>'; '<script>'"}, ""},
        {"<script>w('<\\/script>')</script>", {"w('<\\/script>')"}, ""},
        {"<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}, ""},
        {"<!--><script>a()</script><!---><script>b()</script>", {"a()", "b()"}, ""},
        {"<div title='<script>no()</script>'></div>", {}, ""},
        {"<style>p::after{content:'<script>no()</script>'}</style>", {}, ""},
        {"<textarea><script>no()</script></textarea><script>yes()</script>", {"yes()"}, ""},
        {"<!doctype html><?xml x?>a < b <3 <script>k()</script>", {"k()"}, ""},
        {"<script data-x=\"a>b\">q()</script>", {"q()"}, ""},
        {"<html>\n<script>\nnever()", {}, "unterminated script element starting at line 2"},
        {"<script>a()</script", {}, "unterminated script element starting at line 1"},
        {"a\nb\n<!-- <script>x()</script>", {}, "unterminated comment starting at line 3"},
        {"<div title=\"open>", {}, "unterminated <div> tag starting at line 1"},
        {"<style>p{}", {}, "unterminated style element starting at line 1"},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.page);
        auto scripts = ravo_tools::inline_scripts(c.page);
        if (c.error.empty()) {
            ASSERT_TRUE(scripts) << scripts.error().message;
            EXPECT_EQ(*scripts, c.scripts);
        } else {
            ASSERT_FALSE(scripts);
            EXPECT_EQ(scripts.error().message, c.error);
        }
    }
}

class TempDir : public ravo_test::TempDir {
public:
    TempDir() : ravo_test::TempDir("ravo-config-test") {}
    void write(const fs::path& relative, std::string_view content) const {
        fs::create_directories((path() / relative).parent_path());
        // Binary mode keeps "\r" and "\r\n" as given, which the line end test needs. The temporary
        // stream closes at the end of the statement, so the file is complete before a generator
        // reads it.
        std::ofstream(path() / relative, std::ios::binary) << content;
    }
};

struct GeneratorRun {
    // The exit code, or -1 if the process did not exit normally.
    int status;
    std::string stderr_text;
};

GeneratorRun run_generator(const fs::path& dir, const fs::path& output, const fs::path& log) {
    // Single quotes keep spaces in paths intact through the shell, so a path must not contain a
    // single quote itself.
    std::string command = std::string("'") + RAVO_EMBED_TOOL + "' '" + dir.string() + "' test_table '" +
                          output.string() + "' 2> '" + log.string() + "'";
    // Returns a wait status, not an exit code, and only after the command has ended, so the log is
    // complete when it is read.
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(log)};
}

TEST(EmbedGenerator, FailsNamingAPageItCannotDelimit) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"<html><body><script>\nlet a = 1;\n</body></html>\n", "unterminated script element starting at line 1"},
        {"<html>\n<!-- forgotten\n<body></body></html>\n", "unterminated comment starting at line 2"},
    };
    for (const auto& [page, reason] : cases) {
        SCOPED_TRACE(reason);
        TempDir dir;
        // A valid page next to the broken one, so the message has to pick out the right file.
        dir.write("ok/index.html", "<script>fine()</script>");
        dir.write("broken/index.html", page);
        fs::path output = dir.path() / "out.cpp";
        GeneratorRun run = run_generator(dir.path(), output, dir.path() / "log");
        EXPECT_EQ(run.status, 1);
        std::string broken = (dir.path() / "broken" / "index.html").string();
        EXPECT_NE(run.stderr_text.find(broken + ": " + std::string(reason)), std::string::npos) << run.stderr_text;
        // A failed run must leave no output behind that a later build step could take for a
        // finished table.
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(EmbedGenerator, MissingDirectoryFailsUnlessOptional) {
    TempDir dir;
    GeneratorRun run = run_generator(dir.path() / "absent", dir.path() / "out.cpp", dir.path() / "log");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.stderr_text.find("no such directory"), std::string::npos);
    // The second argument makes the directory optional, which turns the same missing path into an
    // empty set instead of an error.
    auto empty = ravo_tools::collect_assets(dir.path() / "absent", true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());
}

TEST(EmbedGenerator, OutputIsReproducibleWhereverTheInputLies) {
    TempDir first, second;
    fs::copy(fixture_dir, second.path() / "copy", fs::copy_options::recursive);
    // The runs can share one log because run_generator copies its text into the result before the
    // next run overwrites it.
    GeneratorRun a = run_generator(fixture_dir, first.path() / "a.cpp", first.path() / "log");
    GeneratorRun b = run_generator(fixture_dir, first.path() / "b.cpp", first.path() / "log");
    GeneratorRun c = run_generator(second.path() / "copy", first.path() / "c.cpp", first.path() / "log");
    ASSERT_EQ(a.status, 0) << a.stderr_text;
    ASSERT_EQ(b.status, 0);
    ASSERT_EQ(c.status, 0);
    std::string text = read_file(first.path() / "a.cpp");
    EXPECT_EQ(text, read_file(first.path() / "b.cpp"));
    EXPECT_EQ(text, read_file(first.path() / "c.cpp"));
    // An absolute input path in the output would make it differ between machines; this names that
    // cause directly.
    EXPECT_EQ(text.find(fixture_dir.string()), std::string::npos);
}

TEST(EmbedGenerator, HashesInlineScriptsWithLineEndsAsTheBrowserReadsThem) {
    TempDir dir;
    dir.write("page.html", "<script>\r\na();\rb();\n</script>");
    dir.write("lib.js", "x();\r\n");
    auto set = ravo_tools::collect_assets(dir.path(), false);
    ASSERT_TRUE(set) << set.error();
    // Files are ordered by key, so "/lib.js" comes first and the page is at index 1.
    ASSERT_EQ(set->files.size(), 2u);
    EXPECT_EQ(set->files[1].key, "/page.html");
    // HTML parsing turns "\r\n" and a lone "\r" into "\n" before the browser hashes an inline
    // script, so the page hash uses the converted text. The separate script file below is hashed
    // with its bytes unchanged.
    EXPECT_EQ(set->files[1].page_hashes, std::vector<std::string>{sha256_source("\na();\nb();\n")});
    EXPECT_EQ(set->global_hashes, std::vector<std::string>{sha256_source("x();\r\n")});
}

TEST(SlotLayout, GivesEveryKeyItsOwnSlot) {
    std::vector<std::string> owned;
    for (int i = 0; i < 300; ++i) owned.push_back("/view-" + std::to_string(i) + "/index.html");
    // Views are taken after owned has stopped growing, since a reallocation could leave them
    // dangling.
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    auto layout = ravo_tools::layout_slots(keys);
    // The mask below picks a slot correctly only for a power of two. 300 keys in slots of their
    // own need at least 512.
    ASSERT_TRUE(std::has_single_bit(layout.slots.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto slot = ravo_desktop::config::asset_key_hash(layout.seed, keys[i]) & (layout.slots.size() - 1);
        ASSERT_EQ(layout.slots[slot], static_cast<std::int32_t>(i)) << keys[i];
    }
    // -1 marks a free slot. With each key already found in its place, this count shows that no
    // slot holds a stray index.
    EXPECT_EQ(std::count(layout.slots.begin(), layout.slots.end(), -1),
              static_cast<long>(layout.slots.size() - keys.size()));
}

}  // namespace
