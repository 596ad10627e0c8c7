// The support bundle: the Downloads lookup and the masking as tables, then
// whole exports through the dispatcher against the stand-in daemon, each
// archive opened by Python's own zip reader.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/ipc.h"
#include "core/timestamp.h"
#include "desktop/commands/support_bundle.h"
#include "tests/support/files.h"

namespace {

// One archive entry as the Python reader sees it, parsed from the JSON that read_archive collects.
// The member names double as JSON keys through the Record below, so renaming one means changing
// what the script prints too.
struct ZipEntryReport {
    std::string name;
    std::uint32_t compress_type = 0;
    std::vector<std::uint32_t> date_time;
    std::uint64_t external_attr = 0;
    std::uint32_t create_system = 0;
    std::uint32_t flag_bits = 0;
    std::vector<std::uint32_t> extra_ids;
    std::string content;
};

// Both flags start at the value the tests reject. A report that could not be parsed is replaced by
// a default one, and that then fails the checks on intact and zip64_end_record instead of slipping
// through.
struct ZipReport {
    bool intact = false;
    bool zip64_end_record = true;
    std::vector<ZipEntryReport> entries;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses its template, which is why the
// unnamed namespace is closed before the two Records and reopened after them.
template <> struct ravo_core::json::Record<ZipEntryReport> {
    static constexpr std::string_view name = "ZipEntryReport";
    static constexpr auto fields = std::tuple{
        field("name", &ZipEntryReport::name), field("compress_type", &ZipEntryReport::compress_type),
        field("date_time", &ZipEntryReport::date_time), field("external_attr", &ZipEntryReport::external_attr),
        field("create_system", &ZipEntryReport::create_system), field("flag_bits", &ZipEntryReport::flag_bits),
        field("extra_ids", &ZipEntryReport::extra_ids), field("content", &ZipEntryReport::content)};
};

template <> struct ravo_core::json::Record<ZipReport> {
    static constexpr std::string_view name = "ZipReport";
    static constexpr auto fields = std::tuple{field("intact", &ZipReport::intact),
                                              field("zip64_end_record", &ZipReport::zip64_end_record),
                                              field("entries", &ZipReport::entries)};
};

namespace {

using namespace command_test;
using namespace ravo_desktop::commands;
namespace json = ravo_core::json;

// ---------------------------------------------------------------- pure parts

TEST(SupportBundleDownloads, UserDirsFile) {
    const fs::path home = "/home/u";
    // Each row pairs the whole text of a user-dirs file with the folder it must yield, nullopt
    // meaning that no line was acceptable. Paths compare element by element, so a trailing slash
    // counts: "$HOME/./Dl/./x/.." has to give "/home/u/Dl/", not "/home/u/Dl".
    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/srv/incoming\"", "/srv/incoming"},
        {" \tXDG_DOWNLOAD_DIR \t= \t\"$HOME/Down loads\" \t\n", "/home/u/Down loads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"\r\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"=x\n", std::nullopt},
        {"# XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"/docs\"\nno equals sign\n", std::nullopt},
        {"xdg_download_dir=\"/a\"\n", std::nullopt},
        // the last acceptable line wins; an unacceptable one changes nothing
        {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
        {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"relative\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/a"},
        // a backslash makes the next byte literal; one at the very end is dropped
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\\b\\$c\\\"d\"\n", "/home/u/a\\b$c\"d"},
        {"XDG_DOWNLOAD_DIR=\"/x\\\"\n", "/x"},
        // slashes after $HOME/, written or escaped, never leave the home
        {"XDG_DOWNLOAD_DIR=\"$HOME//x\"\n", "/home/u/x"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\\/x\"\n", "/home/u/x"},
        {"XDG_DOWNLOAD_DIR=\"$HOME///\"\n", std::nullopt},
        // "." and ".." after $HOME/ are resolved, and the result must stay below the home
        {"XDG_DOWNLOAD_DIR=\"$HOME/../../tmp\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/..\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/../v/Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads/../..\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a/..\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\\.\\./x\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/../u/Downloads\"\n", "/home/u/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a/../Downloads\"\n", "/home/u/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/./Dl/./x/..\"\n", "/home/u/Dl/"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/..Downloads\"\n", "/home/u/..Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads/\"\n", "/home/u/Downloads/"},
        {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/../../tmp\"\n", "/a"},
        // an absolute path is the user's own choice, taken as written
        {"XDG_DOWNLOAD_DIR=\"/tmp/../srv/dl\"\n", "/tmp/../srv/dl"},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(downloads_dir_from_user_dirs(text, home), want) << text;
    // A home written with a trailing slash or a dot is the same home.
    for (const fs::path other : {"/home/u/", "/home/./u"}) {
        // The entry climbs to /home and comes back down into u, so it is still below the home. The
        // check has to work on resolved paths: the raw text "/home/./u" is no prefix of
        // "/home/u/Dl".
        EXPECT_EQ(downloads_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/../u/Dl\"\n", other), "/home/u/Dl") << other;
        EXPECT_EQ(downloads_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/..\"\n", other), std::nullopt) << other;
    }

    // Only an absolute value is taken. A null pointer or a relative path falls back to .config
    // below the home.
    EXPECT_EQ(user_config_dir(nullptr, home), "/home/u/.config");
    EXPECT_EQ(user_config_dir("", home), "/home/u/.config");
    EXPECT_EQ(user_config_dir("relative/cfg", home), "/home/u/.config");
    EXPECT_EQ(user_config_dir("/etc/cfg", home), "/etc/cfg");
}

TEST(SupportBundleNames, OneSecondResolutionAndASuffixAfterThatInUtcWhateverTheZone) {
    // The pointer from getenv may go stale once setenv runs, so the text is copied first and the
    // pointer later serves only to tell a set TZ from an unset one. In the TZ strings below the
    // sign is reversed from everyday use: "-5:30" lies east of UTC and "10" west.
    const char* before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    // The fraction is cut off, not rounded: 10.999 seconds must appear as 10 in the name, never as
    // 11.
    auto at = *ravo_core::parse_rfc3339("2026-12-15T09:19:10.999Z");
    // Zones without a database: UTC, five and a half hours east, ten west.
    for (const char* zone : {"UTC0", "RST-5:30", "RWT10"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        // The second argument is the number of the attempt. The first one carries no suffix, and
        // later ones append their own number.
        EXPECT_EQ(bundle_file_name(at, 1), "ravo-support-20261215T091910Z.zip");
        EXPECT_EQ(bundle_file_name(at, 2), "ravo-support-20261215T091910Z-2.zip");
        EXPECT_EQ(bundle_file_name(at, 12), "ravo-support-20261215T091910Z-12.zip");
    }
    // The zone belongs to the whole process, so later tests would inherit the last one tried. A
    // variable that was unset is unset again, since an empty TZ is not the same thing.
    if (before) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// The name an export writes, at the hours and dates where a clock goes
// wrong (a 12-hour clock, a rounded second, a local date), in zones whose
// local date differs from UTC's around midnight.
TEST(SupportBundleNames, WrittenAtTheHoursAndDatesThatMatterInEveryZone) {
    // The stamp must repeat the UTC digits in every zone. At 20:00 UTC on 31 December it is
    // already 01:30 on 1 January at 5:30 east, and at 03:00 UTC on 1 January it is still 17:00 on
    // 31 December ten hours west, so a local date would show up in either row.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-15T00:00:00Z", "20261215T000000Z"},
        {"2026-12-15T00:59:59Z", "20261215T005959Z"},
        {"2026-12-15T11:59:59Z", "20261215T115959Z"},
        {"2026-12-15T12:00:00Z", "20261215T120000Z"},
        {"2026-12-15T12:59:59Z", "20261215T125959Z"},
        {"2026-12-15T13:00:00Z", "20261215T130000Z"},
        {"2026-12-15T23:59:59Z", "20261215T235959Z"},
        {"2026-12-15T23:59:59.999999999Z", "20261215T235959Z"},
        {"2026-12-16T00:00:00Z", "20261216T000000Z"},
        {"2026-01-31T23:59:59Z", "20260131T235959Z"},
        {"2026-02-01T00:00:00Z", "20260201T000000Z"},
        {"2026-12-31T23:59:59Z", "20261231T235959Z"},
        {"2027-01-01T00:00:00Z", "20270101T000000Z"},
        {"2028-02-29T12:00:00Z", "20280229T120000Z"},
        {"2026-12-31T20:00:00Z", "20261231T200000Z"},
        {"2027-01-01T03:00:00Z", "20270101T030000Z"},
    };
    const char* before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    ravo_test::TempDir dir("ravo-bundle-names");
    // UTC; 5:30 east (local 1 January at 20:00 UTC on 31 December); ten and
    // fourteen hours west and east (local dates a day off at most hours).
    for (const char* zone : {"UTC0", "RST-5:30", "RWT10", "RLT-14"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (const auto& [utc, stamp] : cases) {
            SCOPED_TRACE(std::string(zone) + " " + utc);
            auto at = ravo_core::parse_rfc3339(utc);
            ASSERT_TRUE(at);
            // The time is passed in, so the name depends on the table and not on the clock at the
            // moment of the run.
            auto path = write_bundle(dir.path(), {{"logs.json", "{}"}}, *at);
            ASSERT_TRUE(path) << path.error().message;
            EXPECT_EQ(path->filename(), "ravo-support-" + std::string(stamp) + ".zip");
            // Every zone expects the same name for the same row. A file left over from the
            // previous zone would push the next one to the "-2" suffix and fail the comparison.
            fs::remove(*path);
        }
    }
    if (before) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(SupportBundleArchive, AnEntryTheArchiveRefusesNamesTheZipStep) {
    zip_error_t error;
    zip_error_init(&error);
    // An archive held in memory is enough here, as nothing is ever written out. Once
    // zip_open_from_source succeeds, the archive owns the buffer, so there is no separate free for
    // it.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    ASSERT_NE(buffer, nullptr);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    EXPECT_TRUE(add_zip_entry(archive, "logs.json", "{}", ZipEntryOptions{}));
    // libzip refuses a second entry of the same name unless told to overwrite. The error must
    // carry the step that failed, "zip start_file", in front of libzip's own text.
    auto again = add_zip_entry(archive, "logs.json", "{}", ZipEntryOptions{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), IpcError::internal("zip start_file: File already exists"));
    // Discarding closes the archive without writing it and releases the buffer along with it.
    zip_discard(archive);
    zip_error_fini(&error);
}

TEST(SupportBundleMasking, ManifestAndSecrets) {
    // Twenty characters follow the prefix, comfortably over the length at which a string counts as
    // a key. The table below pins that limit: 16 characters after "rv-" stay as they are, 17 are
    // masked.
    const std::string key = "rv-" + std::string(20, 'Q');
    const std::string token = "0a1b2c3d4e5f0a1b2c3d4e5f0a1b2c3d";
    const std::string masked = "rv-\u2026REDACTED\u2026";
    ASSERT_EQ(key_placeholder(), masked);
    // Counted in bytes of UTF-8: 3 for "rv-", 3 for each of the two ellipses and 8 for the word
    // make 17.
    ASSERT_EQ(masked.size(), 17u);
    // Two rules meet here. The top-level api_key is masked whatever its value, even null, a number
    // or an object, while a nested one is masked only if its text looks like a key, so "nested"
    // survives. Numbers keep their spelling, such as 1.50e3 and -0, and byte order puts "Z" before
    // "_" before "a". In the plain text row the hyphen and underscore of "-more_" belong to the
    // key and vanish with it.
    const std::pair<std::string, std::string> cases[] = {
        // the top-level key masked, members in byte order at every level
        {R"({"tools":{"b":{"z":1,"a":[]},"api_key":"nested"},"schema":2,"api_key":")" + key + R"("})",
         "{\n  \"api_key\": \"" + masked + "\",\n  \"schema\": 2,\n  \"tools\": {\n    \"api_key\": \"nested\",\n    \"b\": {\n"
         "      \"a\": [],\n      \"z\": 1\n    }\n  }\n}"},
        {R"({"api_key":null})", "{\n  \"api_key\": \"" + masked + "\"\n}"},
        {R"({"api_key":{"v":1}})", "{\n  \"api_key\": \"" + masked + "\"\n}"},
        {R"({"api_key":12})", "{\n  \"api_key\": \"" + masked + "\"\n}"},
        {R"({"Z":1,"a":1.50e3,"_":-0})", "{\n  \"Z\": 1,\n  \"_\": -0,\n  \"a\": 1.50e3\n}"},
        {R"([{"b":1,"a":"x"},{}] )", "[\n  {\n    \"a\": \"x\",\n    \"b\": 1\n  },\n  {}\n]"},
        // keys and the token are taken out wherever they stand
        {R"({"tools":{"codex":{"api_key":")" + key + R"("}}})",
         "{\n  \"tools\": {\n    \"codex\": {\n      \"api_key\": \"" + masked + "\"\n    }\n  }\n}"},
        {R"({"note":"Bearer )" + token + R"("})", "{\n  \"note\": \"Bearer \u2026REDACTED\u2026\"\n}"},
        // not a JSON document: the bytes as read, secrets replaced
        {R"({"api_key":")" + key + R"(",})", R"({"api_key":")" + masked + R"(",})"},
        {"key=" + key + "-more_" + " and rv-" + std::string(16, 'x') + " and rv-" + std::string(17, 'x'),
         "key=" + masked + " and rv-" + std::string(16, 'x') + " and " + masked},
        {"", ""},
        {"\xff\xfe not text", "\xff\xfe not text"},
    };
    for (const auto& [manifest, want] : cases) EXPECT_EQ(mask_manifest(manifest, token), want) << manifest;
    // Each occurrence gets its own placeholder, even when two tokens touch.
    EXPECT_EQ(redact_secrets("a " + token + token + " b", token), "a \u2026REDACTED\u2026\u2026REDACTED\u2026 b");
    EXPECT_EQ(redact_secrets("nothing to hide", ""), "nothing to hide");
}

// ---------------------------------------------------------------- whole exports

ZipReport read_archive(const fs::path& path) {
    // RAVO_ZIP_REPORT is a macro that expands to a string literal, so the compiler joins it to the
    // literals on either side.
    std::string command = "/usr/bin/python3 " RAVO_ZIP_REPORT " '" + path.string() + "'";
    std::string out;
    // Reads until the script closes its output. The exit status is not looked at: a script that
    // failed shows up as output that does not parse, and that output is printed with the failed
    // expectation.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    auto report = json::read<ZipReport>(out);
    EXPECT_TRUE(report) << out;
    // A failed parse does not stop the calling test, which gets a report without entries. Callers
    // therefore check the number of entries before they index.
    return report.value_or(ZipReport{});
}

// Keeps the order of the archive, so comparing the result also checks the order in which entries
// were written.
std::vector<std::string> names(const ZipReport& report) {
    std::vector<std::string> out;
    for (const auto& e : report.entries) out.push_back(e.name);
    return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to make them comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// One daemon serves the whole suite, while the application, the desktop and the dispatcher are
// built anew for each test. Whatever a test leaves in the daemon or in its home directory has to
// be reset by SetUp or TearDown.
class SupportBundleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon = new StandInDaemon();
        daemon->poke("/__test/demo", R"({"ticking":false})");
        daemon->poke("/__test/traffic", R"({"requests":20})");
    }
    static void TearDownTestSuite() { delete daemon; }

    void SetUp() override {
        ASSERT_GT(daemon->port(), 0);
        app.state().manage(std::make_shared<app::AppState>(app::AppState{client::IpcClient(daemon->base_url())}));
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The home outlives a single test, so bundles from an earlier one are cleared away. The
        // tests count the files in this folder exactly.
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        ravo_test::put(manifest, R"({"schema":2,"tools":{},"api_key":")" + key + R"("})");
        // Forgets what was recorded so far, so that a test which compares the list of requests
        // sees only those of its own export.
        daemon->take_requests();
    }
    // Scripted answers sit in the shared daemon and would otherwise reach the next test.
    void TearDown() override { daemon->clear_scripts(); }

    void user_dirs(const std::string& text) { ravo_test::put(config / "user-dirs.dirs", text); }

    Reply export_bundle() { return invoke(dispatcher, "export_support_bundle"); }
    // A rejected reply holds an error object rather than a JSON string, and gives an empty path.
    static fs::path path_of(const Reply& reply) { return json::read<std::string>(reply.json).value_or(""); }

    static StandInDaemon* daemon;
    // Read while the fixture is being constructed, which happens after SetUpTestSuite has started
    // the daemon. The paths below are built from this one, so it must stay declared before them.
    const fs::path home = daemon->home();
    const fs::path config = home / "cfg";
    const fs::path downloads = home / "Downloads";
    const fs::path manifest = home / ".ravo" / "manifest.json";
    // Four groups of five make 20 characters after the prefix, enough to be recognised as a key,
    // with an underscore among them.
    const std::string key = "rv-" + std::string("Zq9_x") + "Zq9_x" + "Zq9_x" + "Zq9_x";
    shell::Application app{shell::ApplicationOptions{}};
    FakeDesktop desktop;
    // Captures the fixture and uses app and desktop. Both are declared earlier and so are
    // destroyed after the dispatcher.
    shell::Dispatcher dispatcher = [this](shell::Invocation i) { return invoke_handler(app, std::move(i), desktop.actions); };
};
StandInDaemon* SupportBundleTest::daemon = nullptr;

TEST_F(SupportBundleTest, ArchiveAsAnotherReaderSeesIt) {
    // A log line that quotes the key and the socket token.
    daemon->script("GET", "/api/logs/tail", 200,
                   R"({"lines":[{"ts":"2026-01-01T00:00:00Z","level":"INFO","message":"pushed )" + key + " with Bearer " +
                       daemon->token() + R"("}],"truncated":false})");
    auto reply = export_bundle();
    ASSERT_TRUE(reply.resolved) << reply.json;
    fs::path path = path_of(reply);
    EXPECT_EQ(path.parent_path(), downloads);
    EXPECT_TRUE(path.filename().string().starts_with("ravo-support-")) << path;
    // The bundle must be the only file there, so a temporary one left beside it would fail the
    // test as well.
    EXPECT_EQ(files_in(downloads), std::vector<std::string>{path.filename().string()});
    // Pins the number of requests, their order and their limits. The manifest is absent because it
    // is read from disk, not asked of the daemon.
    EXPECT_EQ(daemon->take_requests(),
              (std::vector<std::string>{"GET /api/logs/tail?lines=500", "GET /api/activity?limit=100", "POST /api/diagnostics/test"}));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // This is the mode of the archive itself. The entries inside are marked 0644, which is checked
    // separately below.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds logs";

    auto report = read_archive(path);
    EXPECT_TRUE(report.intact);
    EXPECT_FALSE(report.zip64_end_record);
    EXPECT_EQ(names(report), (std::vector<std::string>{"manifest.json", "logs.json", "activity.json", "diagnostics.json"}));
    for (const auto& e : report.entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.compress_type, 8u);  // deflate
        // The earliest date a ZIP entry can hold. The entries thus say nothing about when the
        // export was made.
        EXPECT_EQ(e.date_time, (std::vector<std::uint32_t>{1980, 1, 1, 0, 0, 0}));
        EXPECT_EQ(e.create_system, 3u);  // Unix
        // For entries made on Unix the upper 16 bits hold the file mode: 0100000 for a regular
        // file plus permissions 0644.
        EXPECT_EQ(e.external_attr >> 16, 0100644u);
        EXPECT_EQ(e.flag_bits & 1u, 0u);  // not encrypted
        // Header ID 1 is the one ZIP reserves for its ZIP64 field.
        EXPECT_EQ(std::count(e.extra_ids.begin(), e.extra_ids.end(), 1u), 0);  // no ZIP64 extra field
        EXPECT_EQ(e.content.find(key), std::string::npos);
        EXPECT_EQ(e.content.find(daemon->token()), std::string::npos);
    }
    // The comparison of names above does not stop the test, so the count is made certain before
    // entries are indexed.
    ASSERT_EQ(report.entries.size(), 4u);
    EXPECT_EQ(report.entries[0].content,
              "{\n  \"api_key\": \"rv-\u2026REDACTED\u2026\",\n  \"schema\": 2,\n  \"tools\": {}\n}");
    // Unlike the manifest, the log entry keeps its members in their own order: ts comes first,
    // though sorting would put it last. The key inside the sentence becomes the "rv-" placeholder
    // and the token the bare one.
    EXPECT_EQ(report.entries[1].content,
              "{\n  \"lines\": [\n    {\n      \"ts\": \"2026-01-01T00:00:00Z\",\n      \"level\": \"INFO\",\n"
              "      \"message\": \"pushed rv-\u2026REDACTED\u2026 with Bearer \u2026REDACTED\u2026\"\n    }\n  ],\n"
              "  \"truncated\": false\n}");
    auto activity = json::read<std::vector<ravo_core::ActivityEntry>>(report.entries[2].content);
    ASSERT_TRUE(activity);
    EXPECT_GE(activity->size(), 30u);
    EXPECT_TRUE(json::read<ravo_core::DiagnosticsReport>(report.entries[3].content));

    // The entries are compressed, so the checks on their content above cover what was packed. This
    // one covers the file as it lies on disk, headers included.
    auto bytes = ravo_test::slurp(path).value_or("");
    EXPECT_EQ(bytes.find(key), std::string::npos);
    EXPECT_EQ(bytes.find(daemon->token()), std::string::npos);
}

TEST_F(SupportBundleTest, FailedFetchesAndAMissingManifestLeaveEntriesEmptyOrOut) {
    // Three different ways to fail: a server error without a body, a refusal with a proper error
    // body, and a success whose body lacks what a report needs. Each costs only its own entry and
    // the export still resolves.
    daemon->script("GET", "/api/logs/tail", 500, "");
    daemon->script("GET", "/api/activity", 401, R"({"code":"unauthorized","message":"no"})");
    daemon->script("POST", "/api/diagnostics/test", 200, "{}");
    fs::remove(manifest);
    auto reply = export_bundle();
    ASSERT_TRUE(reply.resolved) << reply.json;
    auto report = read_archive(path_of(reply));
    EXPECT_EQ(names(report), std::vector<std::string>{"manifest.json"});
    ASSERT_EQ(report.entries.size(), 1u);
    // A missing manifest differs from a failed fetch: its entry is still there, only empty.
    EXPECT_EQ(report.entries[0].content, "");
}

TEST_F(SupportBundleTest, ACorruptManifestGoesInRedactedNotRaw) {
    // The comma before the closing brace makes this invalid JSON, so it cannot be parsed and
    // masked by member. The text is kept as it stands, with only the key replaced.
    ravo_test::put(manifest, R"({"api_key":")" + key + R"(", "tools": {},})");
    auto reply = export_bundle();
    ASSERT_TRUE(reply.resolved) << reply.json;
    auto report = read_archive(path_of(reply));
    ASSERT_FALSE(report.entries.empty());
    EXPECT_EQ(report.entries[0].content, R"({"api_key":"rv-…REDACTED…", "tools": {},})");
}

// An existing bundle is never replaced: the next free suffix is taken.
TEST_F(SupportBundleTest, ExportsInOneSecondGetTheirOwnFiles) {
    // The plain names of this second and the next two are occupied beforehand. An export that
    // starts a little later, when the clock has moved on, still runs into a taken name.
    auto now = ravo_core::Timestamp::now();
    std::vector<std::string> taken;
    for (int s = 0; s < 3; ++s) {
        taken.push_back(bundle_file_name(ravo_core::Timestamp::from_unix(now.unix_seconds + s), 1));
        ravo_test::put(downloads / taken.back(), "earlier bundle");
    }
    // Two at once as well, racing for the same names.
    own_gui_context();
    // A slot stays empty until its answer arrives. The callbacks hold references into this vector,
    // so it must not grow while they are pending.
    std::vector<std::optional<Reply>> replies(2);
    for (auto& slot : replies)
        shell::dispatch_invocation(dispatcher, "export_support_bundle", "{}", false, "main",
                                   [&slot](bool resolved, std::string text) { slot = Reply{resolved, std::move(text)}; });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // The iteration does not block, so the deadline is looked at again even when no event comes.
    // When nothing was ready, a sleep of one millisecond keeps the loop from spinning.
    while ((!replies[0] || !replies[1]) && Clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(replies[0] && replies[1]);

    std::set<fs::path> written;
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply->resolved) << reply->json;
        fs::path path = path_of(*reply);
        EXPECT_TRUE(written.insert(path).second) << path;
        EXPECT_EQ(std::find(taken.begin(), taken.end(), path.filename().string()), taken.end()) << path;
        // Within one second the two exports get "-2" and "-3". If the second ticks over between
        // them, each can get "-2" with a different stamp, so either ending is accepted.
        EXPECT_TRUE(path.filename().string().ends_with("-2.zip") || path.filename().string().ends_with("-3.zip")) << path;
        EXPECT_TRUE(read_archive(path).intact) << path;
    }
    for (const auto& name : taken) EXPECT_EQ(ravo_test::slurp(downloads / name), "earlier bundle") << name;
    // Three earlier bundles and two new ones make five, with no leftovers from the race.
    EXPECT_EQ(files_in(downloads).size(), taken.size() + 2);
}

// The answer is only shown to the user: a name that is not UTF-8 comes back readable.
TEST_F(SupportBundleTest, ANameThatIsNotUtf8ComesBackWithReplacementCharacters) {
    // The byte 0xff never occurs in valid UTF-8, yet Linux accepts it in a file name.
    fs::create_directories(home / "dl\xff");
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/dl\xff\"\n");
    auto reply = export_bundle();
    ASSERT_TRUE(reply.resolved) << reply.json;
    auto shown = path_of(reply).string();
    EXPECT_TRUE(shown.starts_with((home / "dl\uFFFD").string() + "/ravo-support-")) << shown;
    // The path in the reply has been altered for display and no longer names the file, so the real
    // folder is looked at instead.
    EXPECT_EQ(files_in(home / "dl\xff").size(), 1u);
}

// No entry in a user-dirs file, or no file at all: the home's own Downloads
// when it is a directory, and only then the error.
TEST_F(SupportBundleTest, WithoutAUserDirsEntryTheHomesDownloadsFolderIsUsed) {
    struct Case {
        const char* name;
        // The value "@" stands for an entry that can only be built once the name of the outside
        // folder is known. The loop swaps it in.
        std::optional<std::string> user_dirs;  // none: no file
        bool downloads_exists;
    };
    const Case cases[] = {
        {"no user-dirs file", std::nullopt, true},
        {"a file without the entry", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", true},
        {"no user-dirs file, no folder", std::nullopt, false},
        {"a file without the entry, no folder", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", false},
        // An entry that climbs out of the home, to a folder beside it, counts as none.
        {"an entry above the home", "@", true},
        {"an entry above the home, no folder", "@", false},
    };
    // A sibling of the home, named after it so that "$HOME/../" and this name lead there. It has
    // to exist, or a bundle aimed at it would fail for want of a folder and prove nothing.
    const fs::path outside = home.parent_path() / (home.filename().string() + "-outside");
    // The folder is removed with all its contents at the end, so the test refuses to start on one
    // it did not create.
    ASSERT_FALSE(fs::exists(outside)) << outside;
    fs::create_directories(outside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(config / "user-dirs.dirs");
        // An optional without a value never equals "@", so the cases without a file pass both
        // branches and leave none behind.
        if (c.user_dirs == "@") user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/../" + outside.filename().string() + "\"\n");
        else if (c.user_dirs) user_dirs(*c.user_dirs);
        fs::remove_all(downloads);
        if (c.downloads_exists) fs::create_directories(downloads);
        auto reply = export_bundle();
        if (c.downloads_exists) {
            ASSERT_TRUE(reply.resolved) << reply.json;
            EXPECT_EQ(path_of(reply).parent_path(), downloads);
            EXPECT_EQ(files_in(downloads).size(), 1u);
        } else {
            EXPECT_EQ(reply, internal("no Downloads directory on this platform"));
            EXPECT_FALSE(fs::exists(downloads)) << "it is never created";
        }
        EXPECT_TRUE(fs::is_empty(outside)) << "a bundle was written above the home";
    }
    fs::remove_all(outside);
}

// The reply is JSON even when the path in its message is not UTF-8.
TEST_F(SupportBundleTest, AFailureNamingAPathThatIsNotUtf8ReachesThePage) {
    // The folder is never created, so the export gets as far as opening its file there and the
    // error message has to quote the path.
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/gone\xff\"\n");
    auto reply = export_bundle();
    EXPECT_FALSE(reply.resolved);
    EXPECT_TRUE(json::valid_utf8(reply.json)) << reply.json;
    auto error = json::read<IpcError>(reply.json);
    ASSERT_TRUE(error) << reply.json;
    EXPECT_EQ(error->code, ravo_core::ErrorCode::internal);
    // Only the start is compared, because the rest of the file name depends on the time of the
    // export.
    EXPECT_TRUE(error->message.starts_with("create " + (home / "gone\uFFFD" / "ravo-support-").string()))
        << error->message;
}

TEST_F(SupportBundleTest, AFailedExportLeavesNothingBehind) {
    // No Downloads directory named at all, and none in the home.
    user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    fs::remove_all(downloads);
    EXPECT_EQ(export_bundle(), internal("no Downloads directory on this platform"));
    fs::create_directories(downloads);

    // Named but missing: it is not created.
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
    auto missing = export_bundle();
    auto message = json::read<IpcError>(missing.json);
    ASSERT_TRUE(message) << missing.json;
    EXPECT_TRUE(message->message.starts_with("create " + (home / "Gone" / "ravo-support-").string())) << missing.json;
    EXPECT_TRUE(message->message.ends_with(".zip: No such file or directory")) << missing.json;
    EXPECT_FALSE(fs::exists(home / "Gone"));

    // The disk refuses the bytes half way: no file, not even a partial one.
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that the export can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, to fewer bytes than the bundle needs. With the hard limit
    // untouched, a process without privileges can raise it again afterwards.
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The reply is kept and judged only after the limit and the handler are back, since both apply
    // to the whole process, including anything the test itself writes to a file.
    auto refused = export_bundle();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(refused, internal("zip write: File too large"));
    // The message is put together only when the check fails, and then the list has at least one
    // name, so front() has something to return.
    EXPECT_TRUE(files_in(downloads).empty()) << files_in(downloads).front();
}

}  // namespace
