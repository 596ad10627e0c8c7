/*
 * Converts between RFC 3339 text and a count of seconds since the Unix epoch plus nanoseconds.
 * Parsing moves a cursor through the text from left to right, then checks the calendar date,
 * subtracts the zone offset and tests the result against the same limits that formatting enforces.
 * Nanoseconds are counted forward from the second, also before 1970, so both the clock reading and
 * the formatter round down and not towards zero.
 */
#include "core/timestamp.h"

#include <chrono>
#include <cstdio>

namespace ravo_core {

using namespace std::chrono;

Timestamp Timestamp::now() {
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    auto secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    // Division truncates towards zero, so -1 ns gives 0 s and -1; the adjustment turns that into
    // -1 s and 999,999,999 ns.
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return {secs, static_cast<std::uint32_t>(rem)};
}

namespace {

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    // Reads exactly n digits. On failure the position stays put, but `out` may already have been
    // overwritten, so callers use it only after success.
    bool digits(int n, int& out) {
        if (i + static_cast<std::size_t>(n) > s.size()) return false;
        out = 0;
        for (int k = 0; k < n; ++k) {
            char c = s[i + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += static_cast<std::size_t>(n);
        return true;
    }
    bool take(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool take(std::string_view word) {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
};

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char x = a[k], y = b[k];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
    Cursor c{text};
    int year, month, day, hour, minute, second;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day))
        return std::nullopt;
    if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
    if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') || !c.digits(2, second))
        return std::nullopt;
    std::uint32_t nanos = 0;
    if (c.take('.')) {
        int n = 0;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            // Digits past the ninth are counted and skipped but not added, which also keeps nanos
            // from overflowing.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[c.i] - '0');
            ++n;
            ++c.i;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up: ".5" gives nanos = 5 and n = 1, and eight multiplications
        // make 500,000,000.
        for (int k = n; k < 9; ++k) nanos *= 10;
    }
    int offset_minutes = 0;
    if (c.take('Z') || c.take('z')) {
    } else if (equals_ignore_case(text.substr(c.i, 3), "UTC")) {
        c.i += 3;
    } else {
        int sign;
        if (c.take('+')) sign = 1;
        else if (c.take('-') || c.take("\xE2\x88\x92")) sign = -1;
        else return std::nullopt;
        int oh, om;
        if (!c.digits(2, oh)) return std::nullopt;
        // The result is ignored because the colon is optional: "+0200" and "+02:00" both give 120
        // minutes.
        c.take(':');
        if (!c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    }
    if (c.i != text.size()) return std::nullopt;

    year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}};
    // digits checks only for digits, so ranges are tested here, and February 29 passes only in
    // leap years. Second 60 is let in for leap seconds and rolls over: 23:59:60 becomes 00:00:00
    // of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::int64_t days = sys_days{date}.time_since_epoch().count();
    // Local time minus offset gives UTC, so 12:00 at +02:00 is stored as 10:00.
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    // An offset can carry an edge year past what the writer can give back.
    if (secs < rfc3339_min_seconds || secs > rfc3339_max_seconds) return std::nullopt;
    return Timestamp{secs, nanos};
}

std::expected<std::string, std::string> format_rfc3339(Timestamp t) {
    if (t.unix_seconds < rfc3339_min_seconds || t.unix_seconds > rfc3339_max_seconds)
        return std::unexpected("timestamp " + std::to_string(t.unix_seconds) +
                               " s from the epoch falls outside the years 0000 to 9999 that RFC 3339 can write");
    if (t.nanos > 999'999'999)
        return std::unexpected("timestamp nanoseconds " + std::to_string(t.nanos) + " exceed 999999999");
    std::int64_t days = t.unix_seconds / 86400;
    std::int64_t rem = t.unix_seconds % 86400;
    // Keeps the time of day non-negative: -1 s becomes day -1 with 86399 s, which prints as
    // 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    year_month_day date{sys_days{std::chrono::days{days}}};
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (t.nanos != 0) {
        // Picks the shortest of three widths that loses nothing: 120,000,000 gives ".120",
        // 1,500,000 gives ".001500" and 1,500 gives ".000001500".
        if (t.nanos % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
        else n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return out;
}

}  // namespace ravo_core
