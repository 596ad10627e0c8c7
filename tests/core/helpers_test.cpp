// The data directory, token, key format, core errors, the install manifest and
// the policy reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "core/csp.h"
#include "core/data_dir.h"
#include "core/manifest.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

using namespace ravo_core;
namespace fs = std::filesystem;

namespace {

// A fresh HOME for each test, restored afterwards.
class HomeDir : public ::testing::Test {
protected:

    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a
    // comparison with 0700 also fails on a stray special bit. A path that cannot be examined
    // leaves the zeroed struct and yields 0, which no test here expects.
    static unsigned mode(const fs::path& p) {
        struct stat st{};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line runs. An existing file is truncated first, which lets one test rewrite the same
    // path.
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // Must stay declared before home_: members are initialised in declaration order, and home_ is
    // a reference taken from this object.
    ravo_test::TempHome temp_;
    const fs::path& home_ = temp_.path();
};

TEST_F(HomeDir, DataDirectoryIsCreatedAndKeptPrivate) {
    auto dir = ensure_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home_ / ".ravo");
    EXPECT_EQ(mode(*dir), 0700u);

    // Loosens the mode on purpose. The next call only asks for a path inside the directory, yet it
    // has to bring 0700 back.
    chmod(dir->c_str(), 0755);
    EXPECT_EQ(*socket_token_path(), home_ / ".ravo" / "socket-token");
    EXPECT_EQ(mode(*dir), 0700u) << "every use sets the mode again";
    EXPECT_FALSE(fs::exists(home_ / ".ravo" / "socket-token")) << "forming the path creates no file";

    // The directory is now gone altogether, so asking for the manifest path must create it again.
    fs::remove_all(*dir);
    EXPECT_EQ(*manifest_path(), home_ / ".ravo" / "manifest.json");
    EXPECT_TRUE(fs::is_directory(home_ / ".ravo")) << "a removed directory comes back";
}

// Unlike the data directory, whose mode is reset at every use, this one keeps a mode set by hand:
// 0750 survives the second call.
TEST_F(HomeDir, BackupsDirectoryKeepsItsMode) {
    auto backups = backups_dir();
    ASSERT_TRUE(backups);
    EXPECT_TRUE(fs::is_directory(*backups));
    chmod(backups->c_str(), 0750);
    ASSERT_TRUE(backups_dir());
    EXPECT_EQ(mode(*backups), 0750u);
}

TEST_F(HomeDir, DataDirectoryThatIsAFileIsAnIoError) {
    // A regular file takes the name, so the directory can be neither created nor used.
    write(home_ / ".ravo", "x");
    auto dir = ensure_data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, CoreError::Kind::Io);
    // rfind with position 0 is a prefix test. Only "io: " is compared, since the rest is the
    // system's own error text.
    EXPECT_EQ(display_core_error(dir.error()).rfind("io: ", 0), 0u);
}

TEST_F(HomeDir, EmptyHomeFallsBackToThePasswordDatabase) {
    // An empty HOME must count as unset. Joining it to the directory name as it stands would put
    // the data at the file system root, as "/.ravo".
    setenv("HOME", "", 1);
    auto dir = ensure_data_dir();
    // The account running the tests has a password-database entry with a home.
    if (dir) EXPECT_NE(dir->string(), "/.ravo");
    else EXPECT_EQ(display_core_error(dir.error()), "no home directory");
}

TEST(Text, AsciiTrimAndLossyUtf8) {
    // Only ASCII white space goes: the no-break space, bytes C2 A0, stays at both ends. The
    // literals are split before "a" because a hex escape would otherwise take that letter as one
    // more digit.
    const std::pair<std::string_view, std::string_view> trims[] = {
        {" \t\n\v\f\rword  x\r\n", "word  x"}, {"   ", ""}, {"", ""}, {"\xC2\xA0" "a\xC2\xA0", "\xC2\xA0" "a\xC2\xA0"}};
    for (const auto& [text, trimmed] : trims) EXPECT_EQ(trim_ascii_space(text), trimmed) << text;
    // A caller's own set replaces the default one. Trimming stops at "x" on the left and at the
    // carriage return on the right, which is not in the set, so "x\r" remains.
    EXPECT_EQ(trim_ascii_space(" \tx\r\t ", " \t"), "x\r");

    // EF BF BD is U+FFFD, the replacement character. Valid text passes unchanged, including a NUL,
    // whose row gives its length of 2 because a plain literal would end at the NUL.
    const std::pair<std::string_view, std::string_view> lossy[] = {
        {"plain \xC3\xA9\xF0\x9F\x99\x82", "plain \xC3\xA9\xF0\x9F\x99\x82"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence: one replacement a byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {std::string_view("\0x", 2), std::string_view("\0x", 2)},
    };
    for (const auto& [bytes, text] : lossy) EXPECT_EQ(lossy_utf8(bytes), text) << bytes;
}

TEST(Text, WriteAllReachesTheEndOrSaysWhy) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // Nothing reads until write_all returns, so the text has to fit in the pipe. Linux pipes hold
    // 65536 bytes by default; a much larger string would block this single thread for good.
    std::string big(60000, 'x');
    ASSERT_TRUE(write_all(write_end.get(), big));
    std::string got(big.size(), '\0');
    std::size_t have = 0;
    // One read may return fewer bytes than asked, so the loop counts up to the full size. The
    // check on n ends the test on an error or an early end of file.
    while (have < got.size()) {
        ssize_t n = ::read(read_end.get(), got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, big);
    // -1 is never an open descriptor, so the write fails at once and the error carries the errno
    // value.
    auto closed = write_all(-1, "x");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), EBADF);
}

TEST(Token, SixtyFourLowerCaseHexDigitsAndFresh) {
    // A set drops duplicates, so eight entries at the end mean that all eight tokens differed.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto t = generate_hex_token();
        EXPECT_EQ(t.size(), 64u);
        // npos means no character lies outside the set; an upper-case hex digit would be found and
        // fail the test.
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(KeyFormat, Table) {
    const std::string p(key_prefix());
    // The shortest key accepted has 20 bytes in all: the prefix takes 3, so 16 more give 19 and
    // fail, while 17 more pass. After the prefix, letters, digits, "_" and "-" are accepted; a
    // space, a dot or a non-ASCII byte is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {p + std::string(16, 'a'), false},            // 19 bytes
        {p + std::string(17, 'a'), true},             // 20 bytes
        {p + "AZaz09_-" + std::string(200, 'x'), true},  // no upper bound
        {"RV-" + std::string(17, 'a'), false},         // prefix is case-sensitive
        {p.substr(0, 2) + "_" + std::string(17, 'a'), false},
        {p + std::string(16, 'a') + " b", false},
        {p + std::string(16, 'a') + "\xC3\xA9", false},
        {p + std::string(16, 'a') + ".", false},
        {"", false},
    };
    for (const auto& [key, ok] : cases) EXPECT_EQ(check_key_format(key), ok) << key;
}

// How the reader splits a policy; what each side does with it is tested there.
TEST(PolicyReader, Table) {
    // policy is what parse must yield from text, and written is what write must make of that
    // result. The two differ from the input where the reader normalises it.
    struct Case {
        std::string_view text;
        csp::Policy policy;
        std::string written;
    } cases[] = {
        {"", {}, ""},
        {" ;; \t;", {}, ""},
        {"Script-SRC 'self'\t'SHA256-x'\n;img-src", {{"script-src", {"'self'", "'SHA256-x'"}}, {"img-src", {}}},
         "script-src 'self' 'SHA256-x'; img-src"},
        // A browser ignores a repeated directive, so it is gone here too.
        {"script-src 'self'; SCRIPT-SRC 'unsafe-inline'; style-src a", {{"script-src", {"'self'"}}, {"style-src", {"a"}}},
         "script-src 'self'; style-src a"},
    };
    // Directive names come out in lower case while sources keep theirs, as 'SHA256-x' shows. Empty
    // directives vanish, and one without sources is written as its bare name.
    for (const Case& c : cases) {
        auto policy = csp::parse(c.text);
        EXPECT_EQ(policy, c.policy) << c.text;
        EXPECT_EQ(csp::write(policy), c.written) << c.text;
    }
    // Sources compare without regard to case, but the quotes count: a missing closing quote makes
    // a different source.
    EXPECT_TRUE(csp::same_source("'SELF'", "'self'"));
    EXPECT_FALSE(csp::same_source("'self'", "'self"));
}

TEST(CoreErrorText, Table) {
    using K = CoreError::Kind;
    // The strings after the kind fill the error's fields in order. Drift uses all three, as path
    // and two hashes; the kinds with a single subject leave the other two empty.
    const std::vector<std::pair<CoreError, std::string>> cases = {
        {{K::InvalidApiKey, "", "", ""}, "invalid api key"},
        {CoreError::message("x"), "x"},
        {CoreError::config_parse("/p", "m"), "config parse error in /p: m"},
        {{K::Drift, "/c", "h1", "h2"}, "drift detected: managed section in /c hash h1 != h2"},
        {{K::ToolNotFound, "t", "", ""}, "tool not found: t"},
        {{K::BackupMissing, "t", "", ""}, "backup missing for t"},
        {{K::NotConfigured, "t", "", ""}, "not configured: t"},
        {{K::Upstream, "t", "", ""}, "upstream error: t"},
        {{K::Busy, "t", "", ""}, "resource busy: t"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(display_core_error(error), text);
    EXPECT_EQ(display_tool_id({"abc"}), "abc");
    // A tool id is written to JSON as a bare string, not as an object with a field.
    EXPECT_EQ(*json::write(ToolId{"abc"}), "\"abc\"");
}

TEST_F(HomeDir, ManifestLoading) {
    const fs::path path = home_ / "manifest.json";
    // One complete receipt, spliced into larger manifests further down to build repeated entries.
    const std::string receipt =
        R"({"tool":"codex","managed_hash":"h","config_path":"/c","backup_dir":"/b","proxy_base":"p","installed_at":"2026-01-01T00:00:00Z"})";
    // error is matched as a prefix, so a row can stop before the position or detail that follows.
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::string error;                   // empty: loads
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, ""},
        {"empty object", "{}", ""},
        {"empty file", "", "json: EOF while parsing a value"},
        {"white space only", " \n\n", "json: "},
        {"schema 0", R"({"schema":0})", ""},
        {"schema 3", R"({"schema":3})",
         "config parse error in " + path.string() +
             ": manifest schema 3 is newer than this binary supports (2). Upgrade Ravo to read it; refusing to overwrite to avoid data loss."},
        {"negative schema", R"({"schema":-1})", "json: invalid value"},
        {"fraction schema", R"({"schema":2.5})", "json: invalid type"},
        {"tools null", R"({"tools":null})", "json: invalid type: null"},
        {"overrides null", R"({"tool_tier_overrides":null})", ""},
        {"receipt without installed_at", R"({"tools":{"codex":{"tool":"codex","managed_hash":"h","config_path":"/c","backup_dir":"/b","proxy_base":"p"}}})",
         "json: missing field `installed_at`"},
        {"second value", "{} {}", "json: trailing characters"},
        {"eight elements", R"([2,"k",{},null,null,null,{},1])", "json: trailing characters"},
        {"unknown key", R"({"future":{"a":[1,2]},"default_tier":null})", ""},
    };
    for (const auto& c : cases) {
        // Clears what the previous row left; removing a missing file is no error. A row without
        // content then really runs with no file, which loads as well as "{}" does.
        fs::remove(path);
        if (c.content) write(path, *c.content);
        auto m = load_manifest(path);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a manifest that loaded.
            EXPECT_TRUE(m) << c.name << ": " << display_core_error(m.error());
        } else {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(display_core_error(m.error()).rfind(c.error, 0), 0u) << c.name << ": " << display_core_error(m.error());
        }
    }

    // Cutting the receipt's last character drops its closing brace, so a second managed_hash can
    // be appended inside the same object.
    write(path, R"({"cost_cap_daily_usd":5,"tools":{"codex":)" + receipt + R"(,"codex":)" +
                    receipt.substr(0, receipt.size() - 1) + R"(,"managed_hash":"h2"}},"default_tier":"ravo-fast"})");
    // the second "codex" entry carries managed_hash twice: duplicate field
    EXPECT_FALSE(load_manifest(path));

    // Here each entry is valid by itself and only the map key repeats. That is accepted, unlike a
    // repeated field within one receipt.
    write(path, R"({"cost_cap_daily_usd":5,"tools":{"codex":)" + receipt + R"(,"codex":)" +
                    R"({"tool":"codex","managed_hash":"h2","config_path":"/c","backup_dir":"/b","proxy_base":"p","installed_at":"2026-01-01T00:00:00Z"}}})");
    auto m = load_manifest(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cost_cap_daily_usd, 5.0);
    EXPECT_EQ(m->tools.at("codex").managed_hash, "h2") << "a tool given twice keeps the later entry";
    // The text names no schema, so the value is the default of 2.
    EXPECT_EQ(m->schema, 2u);

    // A manifest may also be an array, read by position: schema first, then the key. Elements left
    // off the end take their defaults.
    write(path, R"([2,"rv-key"])");
    m = load_manifest(path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->api_key, "rv-key");
    EXPECT_TRUE(m->tools.empty());
}

TEST_F(HomeDir, ManifestSizeCapAndIoErrors) {
    const fs::path path = home_ / "manifest.json";
    // "{}" plus padding comes to exactly the cap, and trailing spaces are valid JSON, so this file
    // loads. One more space puts it over.
    std::string exact = "{}" + std::string(manifest_max_bytes - 2, ' ');
    write(path, exact);
    EXPECT_TRUE(load_manifest(path));
    write(path, exact + " ");
    auto over = load_manifest(path);
    ASSERT_FALSE(over);
    EXPECT_EQ(display_core_error(over.error()),
              "config parse error in " + path.string() +
                  ": file exceeds the 8388608-byte cap; treating as corrupt rather than loading it whole");

    // A directory under the file's name must give an I/O error, not count as a missing manifest.
    // It is empty, so a plain remove clears the name again below.
    fs::remove(path);
    fs::create_directory(path);
    auto dir = load_manifest(path);
    ASSERT_FALSE(dir);
    EXPECT_EQ(display_core_error(dir.error()), "io: Is a directory");
    fs::remove(path);

    // Planted in place of the file: neither hangs the loader nor reads without end.
    const std::pair<ravo_test::Planted, std::string> planted[] = {
        {ravo_test::Planted::fifo, "io: not a regular file"},
        {ravo_test::Planted::link_to_dev_zero, "io: Too many levels of symbolic links"},
    };
    for (const auto& [what, error] : planted) {
        SCOPED_TRACE(error);
        ravo_test::plant(path, what);
        // The result has two layers: got is empty when the time limit passed, and *got is the
        // load's own outcome. The path is captured by copy, so the load does not lean on this
        // test's local variable.
        auto got = ravo_test::within(std::chrono::seconds(5), [path] { return load_manifest(path); });
        ASSERT_TRUE(got) << "the load did not return";
        ASSERT_FALSE(*got);
        EXPECT_EQ(display_core_error(got->error()), error);
    }
}

}  // namespace
