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

TEST(LogFilter, ParsesDirectives) {
    struct Case {
        const char* text;
        std::vector<Directive> want;
    };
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
        ASSERT_TRUE(filter) << c.text;
        EXPECT_EQ(filter->directives(), c.want) << c.text;
    }
}

TEST(LogFilter, RejectsMalformedDirectives) {
    struct Case {
        const char* text;
        const char* bad;
    };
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
    auto default_filter = ravo_desktop::log::parse_filter(ravo_desktop::log::kDefaultFilter);
    ASSERT_TRUE(default_filter) << "the default filter must parse strictly";
    struct Case {
        const char* raw;
        std::vector<Directive> want;
    };
    const Case cases[] = {
        {nullptr, default_filter->directives()},
        {"", {}},
        {"debug", {{"", LevelFilter::Debug}}},
        {"info,ravo_desktop=loud", default_filter->directives()},
        {"\xff\xfe", default_filter->directives()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ravo_desktop::log::select_filter(c.raw).directives(), c.want) << (c.raw ? c.raw : "(unset)");
}

TEST(LogFilter, NoColorTurnsColourOffOnlyWhenNonEmpty) {
    struct Case {
        const char* raw;
        bool colour;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"\xff", true}};
    for (const auto& c : cases) EXPECT_EQ(ravo_desktop::log::colour_enabled(c.raw), c.colour) << (c.raw ? c.raw : "(unset)");
}

std::chrono::system_clock::time_point sample_time() {
    // 2026-05-01T12:34:56.007008Z
    return std::chrono::system_clock::time_point(std::chrono::seconds(1777638896) + std::chrono::microseconds(7008));
}

TEST(LogFormat, PlainLine) {
    std::vector<ravo_desktop::log::Field> fields = {{"error", "connection refused"}, {"count", 3}, {"no_key", true}, {"ms", 1.5}};
    ravo_desktop::log::Event event{Level::Warn, "ravo_desktop::tray", "menu fetch failed", fields};
    EXPECT_EQ(ravo_desktop::log::format_line(event, sample_time(), false),
              "2026-05-01T12:34:56.007008Z  WARN ravo_desktop::tray: menu fetch failed "
              "error=\"connection refused\" count=3 no_key=true ms=1.5\n");
    ravo_desktop::log::Event bare{Level::Error, "ravo_desktop", "boom", {}};
    EXPECT_EQ(ravo_desktop::log::format_line(bare, sample_time(), false), "2026-05-01T12:34:56.007008Z ERROR ravo_desktop: boom\n");
}

TEST(LogFormat, ColouredLine) {
    std::vector<ravo_desktop::log::Field> fields = {{"k", "v"}};
    ravo_desktop::log::Event event{Level::Info, "ravo_desktop", "hi", fields};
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
    ASSERT_TRUE(ravo_desktop::log::install({ravo_desktop::log::select_filter(nullptr), false, fd}));
    EXPECT_FALSE(ravo_desktop::log::install({ravo_desktop::log::select_filter("trace"), false, STDERR_FILENO}));

    EXPECT_TRUE(ravo_desktop::log::enabled(Level::Info, "ravo_desktop::tray"));
    EXPECT_FALSE(ravo_desktop::log::enabled(Level::Debug, "ravo_desktop::tray"));
    ravo_desktop::log::debug("ravo_desktop::tray", "hidden");
    ravo_desktop::log::info("other", "hidden");

    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                ravo_desktop::log::info("ravo_desktop::tray", "tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        });
    for (auto& th : threads) th.join();

    std::string content;
    char buf[65536];
    for (off_t off = 0;;) {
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
    const std::string tail = " pad=" + std::string(300, 'x');
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_NE(line.find(" INFO ravo_desktop::tray: tick thread="), std::string::npos) << line;
        ASSERT_TRUE(line.ends_with(tail)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
    close(fd);
}

}  // namespace
