/*
 * Checks the logger in four stages: filter text parsed into directives, the filter's answer for a
 * target and level, the text of one formatted line, and the bytes that reach a descriptor. The
 * parsing, filtering and formatting tests are mostly tables of input and expected result, with the
 * time and the colour choice passed in so that lines compare exactly. Two tests change
 * process-wide state: one points standard error at a temporary file and sets RAVO_LOG, the other
 * installs the logger. Installing succeeds once per process, so the sink test needs a process in
 * which nothing has installed a logger before it.
 */
#include "desktop/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ravo_desktop::log::Directive;
using ravo_desktop::log::Level;
using ravo_desktop::log::LevelFilter;

// Parsing splits on commas, and the directives come back in the order they were written. A bare
// level becomes a directive with an empty target, which applies to every module.
TEST(LogFilter, ParsesDirectives) {
    struct Case {
        const char* text;
        std::vector<Directive> want;
    };
    // Blank pieces and surrounding spaces are dropped, so " , ,info ," gives one directive, and
    // level names ignore case. A repeated target keeps its first place but takes the last level:
    // "a=info,b=error,a=debug" gives a=debug, then b=error. A target with no level is enabled down
    // to trace.
    const Case cases[] = {
        {"ravo_desktop=info,warn", {{"ravo_desktop", LevelFilter::Info}, {"", LevelFilter::Warn}}},
        {"debug", {{"", LevelFilter::Debug}}},
        {"", {}},
        {" , ,info ,", {{"", LevelFilter::Info}}},
        {"ravo_desktop::tray=TRACE,Off", {{"ravo_desktop::tray", LevelFilter::Trace}, {"", LevelFilter::Off}}},
        {"a = warn", {{"a", LevelFilter::Warn}}},
        {"a=info,b=error,a=debug", {{"a", LevelFilter::Debug}, {"b", LevelFilter::Error}}},
        {"ravo_desktop", {{"ravo_desktop", LevelFilter::Trace}}},
    };
    for (const auto& c : cases) {
        auto filter = ravo_desktop::log::parse_filter(c.text);
        // The next line dereferences the result, so a failed parse has to end the test here.
        ASSERT_TRUE(filter) << c.text;
        EXPECT_EQ(filter->directives(), c.want) << c.text;
    }
}

TEST(LogFilter, RejectsMalformedDirectives) {
    struct Case {
        const char* text;
        const char* bad;
    };
    // One bad piece rejects the whole text, even when a valid directive stands before it, as in
    // "info,=debug". Span and field syntax in brackets or braces is refused, as are a space inside
    // a target, a second equals sign, an empty side and a bare number.
    const Case cases[] = {
        {"ravo_desktop=loud", "ravo_desktop=loud"},
        {"info,=debug", "=debug"},
        {"foo=", "foo="},
        {"a=b=c", "a=b=c"},
        {"warn,app[span]=info", "app[span]=info"},
        {"app{field}", "app{field}"},
        {"ravo desktop=info", "ravo desktop=info"},
        {"9", "9"},
    };
    for (const auto& c : cases) {
        auto filter = ravo_desktop::log::parse_filter(c.text);
        ASSERT_FALSE(filter) << c.text;
        // The error carries only the offending piece and not the whole filter text, so a message
        // built from it can point at the part to correct.
        EXPECT_EQ(filter.error().directive, c.bad);
    }
}

TEST(LogFilter, MostSpecificModulePrefixDecides) {
    struct Case {
        const char* filter;
        const char* target;
        Level level;
        bool want;
    };
    // The longest matching target decides, whatever the order in the text. A target matches itself
    // and the modules below it after "::", so "ravo_desktop" covers "ravo_desktop::tray" but not
    // "ravo_desktopx", which falls to the bare warn. Where nothing matches, even errors are
    // disabled: "ravo_desktop::tray=debug" silences "other". An off on the longer target beats a
    // looser bare level.
    const Case cases[] = {
        {"ravo_desktop=info,warn", "ravo_desktop", Level::Info, true},
        {"ravo_desktop=info,warn", "ravo_desktop::tray", Level::Info, true},
        {"ravo_desktop=info,warn", "ravo_desktop::tray", Level::Debug, false},
        {"ravo_desktop=info,warn", "ravo_desktopx", Level::Info, false},
        {"ravo_desktop=info,warn", "ravo_desktopx", Level::Warn, true},
        {"ravo_desktop=info,warn", "hyper::client", Level::Warn, true},
        {"ravo_desktop=info,warn", "hyper::client", Level::Info, false},
        {"ravo_desktop=warn,ravo_desktop::tray=debug", "ravo_desktop::tray::menu", Level::Debug, true},
        {"ravo_desktop=warn,ravo_desktop::tray=debug", "ravo_desktop::tray", Level::Trace, false},
        {"ravo_desktop=warn,ravo_desktop::tray=debug", "ravo_desktop::first_run", Level::Info, false},
        {"ravo_desktop::tray=debug", "other", Level::Error, false},
        {"", "ravo_desktop", Level::Error, false},
        {"off", "ravo_desktop", Level::Error, false},
        {"ravo_desktop=off,info", "ravo_desktop::keychain", Level::Error, false},
        {"ravo_desktop=off,info", "other", Level::Info, true},
        {"debug", "anything", Level::Debug, true},
        {"debug", "anything", Level::Trace, false},
    };
    for (const auto& c : cases) {
        auto filter = ravo_desktop::log::parse_filter(c.filter);
        ASSERT_TRUE(filter) << c.filter;
        EXPECT_EQ(filter->enabled(c.target, c.level), c.want)
            << c.filter << " / " << c.target << " / " << ravo_desktop::log::level_name(c.level);
    }
}

TEST(LogFilter, EnvironmentValueSelectsFilter) {
    // Parsed here so that the rows below compare against the directives of the real default and
    // need no second copy of them.
    auto default_filter = ravo_desktop::log::parse_filter(ravo_desktop::log::default_filter_text);
    ASSERT_TRUE(default_filter) << "the default filter must parse strictly";
    struct Case {
        const char* raw;
        std::vector<Directive> want;
        std::string note;  // empty: none
    };
    const std::string uses_default = "; using the default filter \"ravo_desktop=info,warn\"";
    // Unset and empty differ: unset means the default filter, while an empty value is a valid
    // filter with no directives, which logs nothing. A value that is only partly wrong is dropped
    // whole, so "info,ravo_desktop=loud" does not keep its info. The choice is also stricter than
    // the parser: "warning" would parse as a target name, but it is neither a level nor under
    // ravo_desktop, so it is refused with a note.
    const Case cases[] = {
        {nullptr, default_filter->directives(), ""},
        {"", {}, ""},
        {"debug", {{"", LevelFilter::Debug}}, ""},
        {"ravo_desktop::tray=trace,warn", {{"ravo_desktop::tray", LevelFilter::Trace}, {"", LevelFilter::Warn}}, ""},
        {"info,ravo_desktop=loud", default_filter->directives(),
         "RAVO_LOG=\"info,ravo_desktop=loud\" not understood (\"ravo_desktop=loud\" is not a directive)" + uses_default},
        {"warning", default_filter->directives(),
         "RAVO_LOG=\"warning\" not understood (\"warning\" is neither a level (off, error, warn, info, debug, "
         "trace) nor a target under ravo_desktop)" + uses_default},
        {"ravo_desktopx=debug", default_filter->directives(),
         "RAVO_LOG=\"ravo_desktopx=debug\" not understood (\"ravo_desktopx\" is neither a level (off, error, warn, "
         "info, debug, trace) nor a target under ravo_desktop)" + uses_default},
        {"\xff\xfe", default_filter->directives(),
         "RAVO_LOG=\"\\x{ff}\\x{fe}\" not understood (it is not UTF-8)" + uses_default},
    };
    for (const auto& c : cases) {
        // The null row needs a substitute text, because a null pointer cannot be used as a C
        // string in the trace.
        SCOPED_TRACE(c.raw ? c.raw : "(unset)");
        auto choice = ravo_desktop::log::choose_filter(c.raw);
        EXPECT_EQ(choice.filter.directives(), c.want);
        EXPECT_EQ(choice.note.value_or(""), c.note);
        // The shorter entry point has to pick the same filter, since other tests install the
        // logger through it.
        EXPECT_EQ(ravo_desktop::log::select_filter(c.raw).directives(), c.want);
    }
}

// The note reaches standard error once, when start-up reads the environment.
TEST(LogFilter, AValueNotUnderstoodIsNotedOnStandardError) {
    char path[] = "/tmp/ravo-log-note-XXXXXX";
    int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    // With the name removed at once, the open descriptor keeps the file alive and nothing is left
    // behind if the test stops early.
    unlink(path);
    // Keeps a second descriptor for the real standard error, because dup2 closes the one it
    // replaces.
    int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    setenv("RAVO_LOG", "warning", 1);
    auto settings = ravo_desktop::log::settings_from_environment();
    // The second read below runs with the variable unset and must add nothing, so the comparison
    // further down also shows that the note was written exactly once.
    unsetenv("RAVO_LOG");
    (void)ravo_desktop::log::settings_from_environment();
    // Standard error is put back before the first expectation, otherwise a failure message would
    // land in the capture file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buf[1024] = {};
    // Reads from offset 0 explicitly, because the writes have moved the file position that the
    // duplicated descriptors share. One byte of the buffer stays unused as a terminator.
    ssize_t n = pread(capture, buf, sizeof buf - 1, 0);
    close(capture);
    std::string noted(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(noted, std::string("RAVO_LOG=\"warning\" not understood (\"warning\" is neither a level (off, error, "
                                 "warn, info, debug, trace) nor a target under ravo_desktop); using the default "
                                 "filter \"ravo_desktop=info,warn\"\n"));
    // The rejected value still leaves working settings: the default filter allows info under
    // ravo_desktop.
    EXPECT_TRUE(settings.filter.enabled("ravo_desktop::tray", Level::Info));
}

TEST(LogFilter, ColourOnlyOnATerminalWhereNoColorIsUnsetOrEmpty) {
    struct Case {
        const char* raw;
        bool terminal;
        bool colour;
    };
    // Any non-empty readable value turns colour off, "0" included. A value that is not UTF-8
    // counts as unset, so colour stays on. Without a terminal there is no colour, whatever the
    // variable holds.
    const Case cases[] = {{nullptr, true, true}, {"", true, true},      {"1", true, false}, {"0", true, false},
                          {"\xff", true, true},  {nullptr, false, false}, {"", false, false}, {"1", false, false}};
    for (const auto& c : cases)
        EXPECT_EQ(ravo_desktop::log::colour_enabled(c.raw, c.terminal), c.colour)
            << (c.raw ? c.raw : "(unset)") << (c.terminal ? " on a terminal" : " on a pipe");
}

// A fixed time whose microseconds are 7008, so the expected ".007008" also shows that the fraction
// is padded with zeros to six digits.
std::chrono::system_clock::time_point sample_time() {
    // 2026-05-01T12:34:56.007008Z
    return std::chrono::system_clock::time_point(std::chrono::seconds(1777638896) + std::chrono::microseconds(7008));
}

TEST(LogFormat, PlainLine) {
    // One field of each kind: text, integer, boolean and floating point. Only the text is quoted
    // here, because it contains a space.
    std::vector<ravo_desktop::log::Field> fields = {{"error", "connection refused"}, {"count", 3}, {"no_key", true}, {"ms", 1.5}};
    ravo_desktop::log::Event event{Level::Warn, "ravo_desktop::tray", "menu fetch failed", fields};
    EXPECT_EQ(ravo_desktop::log::format_line(event, sample_time(), false),
              "2026-05-01T12:34:56.007008Z  WARN ravo_desktop::tray: menu fetch failed "
              "error=\"connection refused\" count=3 no_key=true ms=1.5\n");
    // Without fields the line ends right after the message, with no trailing space. ERROR fills
    // the five-character level column that WARN has to be padded into.
    ravo_desktop::log::Event bare{Level::Error, "ravo_desktop", "boom", {}};
    EXPECT_EQ(ravo_desktop::log::format_line(bare, sample_time(), false), "2026-05-01T12:34:56.007008Z ERROR ravo_desktop: boom\n");
}

TEST(LogFormat, ColouredLine) {
    std::vector<ravo_desktop::log::Field> fields = {{"k", "v"}};
    ravo_desktop::log::Event event{Level::Info, "ravo_desktop", "hi", fields};
    // The padding space of " INFO" lies inside the green sequence, and each coloured part is reset
    // before the next begins. The message and the field's value carry no colour.
    EXPECT_EQ(ravo_desktop::log::format_line(event, sample_time(), true),
              "\x1b[2m2026-05-01T12:34:56.007008Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mravo_desktop:\x1b[0m hi "
              "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
}

TEST(LogFormat, EscapesSoEveryEventIsOneLine) {
    struct Case {
        std::string message;
        std::string value;
        std::string want_tail;  // after "target: "
    };
    const Case cases[] = {
        {"two\nlines", "plain", "two\\nlines k=plain\n"},
        {"tab\there", "", "tab\\there k=\"\"\n"},
        {"esc \x1b[31mred", "a\"b\\c", "esc \\u{1b}[31mred k=\"a\\\"b\\\\c\"\n"},
        {"ok", "x=y", "ok k=\"x=y\"\n"},
        {"ok", "cr\rlf\n", "ok k=\"cr\\rlf\\n\"\n"},
        {"naïve — ok", "ünïcode", "naïve — ok k=ünïcode\n"},
        {"c1 \xc2\x9b" "2J next\xc2\x85", "\xc2\x9b" "31m", "c1 \\u{9b}2J next\\u{85} k=\"\\u{9b}31m\"\n"},
        {"raw \x9b" "2J", "\x9b", "raw \\x{9b}2J k=\"\\x{9b}\"\n"},
        {"stray \xff\xc2 \xe2\x82", "nbsp\xc2\xa0ok", "stray \\x{ff}\\x{c2} \\x{e2}\\x{82} k=nbsp\xc2\xa0ok\n"},
        {"overlong \xc0\xaf \xed\xa0\x80", "\xf4\x90\x80\x80", "overlong \\x{c0}\\x{af} \\x{ed}\\x{a0}\\x{80} k=\"\\x{f4}\\x{90}\\x{80}\\x{80}\"\n"},
    };
    for (const auto& c : cases) {
        std::vector<ravo_desktop::log::Field> fields = {{"k", c.value}};
        ravo_desktop::log::Event event{Level::Info, "t", c.message, fields};
        std::string line = ravo_desktop::log::format_line(event, sample_time(), false);
        EXPECT_EQ(line, "2026-05-01T12:34:56.007008Z  INFO t: " + c.want_tail);
    }
}

TEST(LogSink, WritesWholeFilteredLinesOnce) {
    char path[] = "/tmp/ravo-log-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    // This has to be the first installation in the process. The one after it must be refused and
    // must not replace the filter, which the debug check below confirms.
    ASSERT_TRUE(ravo_desktop::log::install({ravo_desktop::log::select_filter(nullptr), false, fd}));
    EXPECT_FALSE(ravo_desktop::log::install({ravo_desktop::log::select_filter("trace"), false, STDERR_FILENO}));

    EXPECT_TRUE(ravo_desktop::log::enabled(Level::Info, "ravo_desktop::tray"));
    EXPECT_FALSE(ravo_desktop::log::enabled(Level::Debug, "ravo_desktop::tray"));
    // Both events fall below the default filter: debug under ravo_desktop, and info for a target
    // that only the bare warn covers.
    ravo_desktop::log::debug("ravo_desktop::tray", "hidden");
    ravo_desktop::log::info("other", "hidden");

    // Eight threads with 200 lines each make 1600 lines. The 300-character pad makes every line
    // long, so a line written in several pieces would very likely be cut by another thread's
    // output.
    constexpr int thread_count = 8, lines_each = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i)
                ravo_desktop::log::info("ravo_desktop::tray", "tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        });
    // Joined before reading, so that every line has been written by then.
    for (auto& th : threads) th.join();

    std::string content;
    char buf[65536];
    for (off_t off = 0;;) {
        // Reading by offset leaves the position of the descriptor alone, which the logger is
        // writing through.
        ssize_t n = pread(fd, buf, sizeof buf, off);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    EXPECT_EQ(content.find("hidden"), std::string::npos);
    std::istringstream lines(content);
    std::string line;
    int count = 0;
    // The pad is the last field and needs no quotes, so a complete line ends in exactly this text.
    const std::string tail = " pad=" + std::string(300, 'x');
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_NE(line.find(" INFO ravo_desktop::tray: tick thread="), std::string::npos) << line;
        ASSERT_TRUE(line.ends_with(tail)) << line;
    }
    // The count catches lost and doubled lines, and the two checks in the loop catch torn ones.
    EXPECT_EQ(count, thread_count * lines_each);
    close(fd);
}

}  // namespace
