// UTC instants in RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravo_core {

struct Timestamp {
    std::int64_t unix_seconds = 0;
    std::uint32_t nanos = 0;  // 0 to 999'999'999

    auto operator<=>(const Timestamp&) const = default;

    static Timestamp now();
    static Timestamp from_unix(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }
};

// Reads a date-time leniently: 'T', 't' or a space between date and time; a
// fraction of any length (digits past nanoseconds are dropped); "Z", "z",
// "UTC" in any case, or a '+', '-' or U+2212 offset with optional colon.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "2026-12-21T15:04:05Z", with a 3, 6 or 9 digit fraction only when non-zero.
// RFC 3339 has four-digit years only: an instant outside 0000-01-01 to
// 9999-12-31 (or nanoseconds past 999'999'999) is refused with the reason,
// rather than written in a form that no reader takes back.
std::expected<std::string, std::string> format_rfc3339(Timestamp t);

inline constexpr std::int64_t rfc3339_min_seconds = -62'167'219'200;  // 0000-01-01T00:00:00Z
inline constexpr std::int64_t rfc3339_max_seconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

}  // namespace ravo_core
