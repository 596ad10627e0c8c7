/*
 * Filters log events by target and level, formats them as single escaped lines and writes them to
 * one descriptor. The filter comes from an environment variable as comma-separated directives,
 * with a default and an explanatory note when the text is not understood. The resulting settings
 * are installed once into a process-wide sink; until then events are dropped. After that each
 * event is checked against the filter, formatted without a lock and written under the sink's
 * mutex. Escaping happens during formatting, so the colour codes added there are the only raw
 * control sequences in a line.
 */
#include "desktop/log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravo_desktop::log {

namespace {

struct LevelRow {
    LevelFilter filter;
    std::string_view name;         // as directives spell it, any case
    std::string_view label;        // padded for the console
    std::string_view colour;       // SGR code
};

// Rows must stay in the numeric order of the levels, because a level is used directly as an index
// here and compared as a number in the filter. Rows further down are more verbose.
constexpr LevelRow level_rows[] = {
    {LevelFilter::Off, "off", "", ""},
    {LevelFilter::Error, "error", "ERROR", "\x1b[31m"},
    {LevelFilter::Warn, "warn", " WARN", "\x1b[33m"},
    {LevelFilter::Info, "info", " INFO", "\x1b[32m"},
    {LevelFilter::Debug, "debug", "DEBUG", "\x1b[34m"},
    {LevelFilter::Trace, "trace", "TRACE", "\x1b[35m"},
};

const LevelRow& row(Level level) { return level_rows[static_cast<std::size_t>(level)]; }

constexpr std::string_view ansi_dim = "\x1b[2m";
constexpr std::string_view ansi_italic = "\x1b[3m";
constexpr std::string_view ansi_reset = "\x1b[0m";

// Folds only A to Z and ignores the locale, so directive names parse the same everywhere.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Linear search over the table, so "WARN" and "warn" both match, while any other word, such as
// "warning", gives nothing and may then be read as a target.
std::optional<LevelFilter> parse_level(std::string_view text) {
    for (const auto& r : level_rows)
        if (ascii_iequal(text, r.name)) return r.filter;
    return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Module paths: a letter or '_' first, then letters, digits, '_', '-' and ':'.
bool valid_target(std::string_view text) {
    if (text.empty() || !(is_alpha(text[0]) || text[0] == '_')) return false;
    for (char c : text)
        if (!(is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == ':')) return false;
    return true;
}

// A lone word is tried as a level first, so "info" sets the level for all targets and can never
// name a target. A lone target such as "a::b" enables everything below it at Trace. With "=", both
// sides must be valid: "=info" fails on its empty target, and "a=b=info" fails because the split
// is at the first "=".
std::optional<Directive> parse_directive(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(text)) return Directive{"", *level};
        if (valid_target(text)) return Directive{std::string(text), LevelFilter::Trace};
        return std::nullopt;
    }
    auto target = ravo_core::trim_ascii_space(text.substr(0, eq));
    auto level = parse_level(ravo_core::trim_ascii_space(text.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    return Directive{std::string(target), *level};
}

// Matches whole path segments, not bare prefixes: "a::b" covers "a::b" and "a::b::c" but not
// "a::bc". An empty directive covers every target.
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

void append_escaped_char(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%02x}", c);
            out += buf;
        }
    }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms, and
    // continuation bytes give 0 as well. 0xe2 gives 3, so the euro sign E2 82 AC is taken as one
    // unit.
    std::size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    // The length check must come before the loops that read ahead, or a sequence cut off at the
    // end of the text would be read past its end.
    if (n == 0 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xe0 && byte(i + 1) < 0xa0) || (c == 0xed && byte(i + 1) > 0x9f) || (c == 0xf0 && byte(i + 1) < 0x90) ||
        (c == 0xf4 && byte(i + 1) > 0x8f))
        return 0;
    return n;
}

// Messages and values may carry daemon text: a newline, an escape sequence,
// a C1 control (U+0080 to U+009F) or a stray byte such as a raw 0x9B (CSI on
// 8-bit terminals) must not forge a line or drive the terminal. `special`
// marks further ASCII characters to escape with a backslash.
template <typename Special>
void append_escaped(std::string& out, std::string_view text, Special special) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // An invalid byte is escaped alone and the scan moves on by one, so a valid character
        // right after it is still recognised. For instance, 0x9b followed by "A" becomes
        // "\x{9b}A".
        std::size_t n = utf8_length(text, i);
        char buf[12];
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
            out += buf;
            ++i;
            continue;
        }
        if (n == 1 && is_control(c)) {
            append_escaped_char(out, c);
        } else if (n == 1 && special(c)) {
            out += '\\';
            // Only single-byte characters reach `special`, so the predicate never sees part of a
            // longer sequence.
            out += static_cast<char>(c);
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned char>(text[i + 1]));
            out += buf;
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
}

// Backslashes and quotes pass through unchanged here; callers that put the text in quotes and need
// those escaped use append_value.
void append_message(std::string& out, std::string_view text) {
    append_escaped(out, text, [](unsigned char) { return false; });
}

void append_value(std::string& out, std::string_view value) {
    std::string escaped;
    append_message(escaped, value);
    // Every escape is longer than what it replaces, so equal sizes prove that nothing was escaped.
    // An empty value is quoted so that the field still shows a value after its "=".
    bool quote = value.empty() || escaped.size() != value.size();
    for (unsigned char c : value)
        if (c == ' ' || c == '"' || c == '=' || c == '\\') quote = true;
    if (!quote) {
        out += value;
        return;
    }
    out += '"';
    // Escapes again from the original value, since the trial text above leaves quotes and
    // backslashes alone. The value a"b comes out as "a\"b", while plain abc stays unquoted.
    append_escaped(out, value, [](unsigned char c) { return c == '"' || c == '\\'; });
    out += '"';
}

void append_time(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    // Rounds down instead of toward zero, so the fraction is never negative: a time 0.25 s before
    // the epoch gives second -1 and 750000 microseconds.
    auto secs = floor<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // The re-entrant form is used because lines are formatted outside the lock and several threads
    // may be here at once.
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    out += buf;
}

// The settings are read without a lock, so they must not change once the sink is published. The
// mutex covers only the writing.
struct Sink {
    Settings settings;
    std::mutex write_mutex;
};

// Never freed: events may still arrive while the process is exiting.
std::atomic<Sink*> g_sink{nullptr};

}  // namespace

// %g keeps six significant digits: 0.5 is stored as "0.5" and 1234567 as "1.23457e+06".
Field::Field(std::string_view k, double v) : key(k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    value = buf;
}

std::string_view level_name(Level level) { return ravo_core::trim_ascii_space(row(level).label); }

// Keeps one entry per target, the last level given winning in the place of the first:
// "info,a=warn,debug" becomes debug for all targets plus a=warn. The lookup relies on this, as no
// two matching entries can then have the same length.
Filter::Filter(std::vector<Directive> directives) {
    for (auto& d : directives) {
        bool replaced = false;
        for (auto& kept : directives_)
            if (kept.target == d.target) {
                kept.level = d.level;
                replaced = true;
            }
        if (!replaced) directives_.push_back(std::move(d));
    }
}

// The longest matching target decides, even when it is stricter than a shorter one. With
// "debug,a::b=warn", an info event for "a::b::c" is dropped and one for "a" passes. No match means
// disabled.
bool Filter::enabled(std::string_view target, Level level) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target_matches(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    return best && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

std::expected<Filter, FilterError> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        auto comma = text.find(',');
        auto item = ravo_core::trim_ascii_space(text.substr(0, comma));
        // Blank items are skipped, so "info,,a=warn" and a trailing comma are accepted. An empty
        // text gives a filter without directives, which enables nothing.
        if (!item.empty()) {
            auto directive = parse_directive(item);
            // One bad item rejects the whole text and is returned for the note; earlier directives
            // are not kept.
            if (!directive) return std::unexpected(FilterError{std::string(item)});
            directives.push_back(std::move(*directive));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return Filter(std::move(directives));
}

FilterChoice choose_filter(const char* raw_value) {
    // The default is a constant that a test proves parsable.
    FilterChoice choice{parse_filter(default_filter_text).value_or(Filter{}), std::nullopt};
    if (!raw_value) return choice;
    // Returns the choice with the default filter still in place, since the parsed filter is moved
    // in only after all checks pass. The raw value is escaped because the note goes to the
    // terminal.
    auto not_understood = [&choice, raw_value](std::string why) {
        std::string note = std::string(filter_variable) + "=\"";
        append_message(note, raw_value);
        note += "\" not understood (" + why + "); using the default filter \"" + std::string(default_filter_text) + "\"";
        choice.note = std::move(note);
        return choice;
    };
    if (!ravo_core::json::valid_utf8(raw_value)) return not_understood("it is not UTF-8");
    auto parsed = parse_filter(raw_value);
    if (!parsed) {
        std::string why = "\"";
        append_message(why, parsed.error().directive);
        return not_understood(why + "\" is not a directive");
    }
    for (const auto& d : parsed->directives()) {
        // Catches misspelt levels: "inof" is a well-formed target, so it parses as one at Trace
        // and is refused only here for lying outside the root. Bare levels have an empty target
        // and are exempt.
        if (d.target.empty() || target_matches(target_root, d.target)) continue;
        std::string why = "\"";
        append_message(why, d.target);
        return not_understood(why + "\" is neither a level (off, error, warn, info, debug, trace) nor a target under " +
                              std::string(target_root));
    }
    choice.filter = std::move(*parsed);
    return choice;
}

Filter select_filter(const char* raw_value) { return choose_filter(raw_value).filter; }

bool colour_enabled(const char* raw_no_color, bool terminal) {
    // An empty or non-UTF-8 variable counts as unset, so it does not switch colour off.
    return terminal && !(raw_no_color && *raw_no_color && ravo_core::json::valid_utf8(raw_no_color));
}

// Without colour a line reads as time, level, "target: message", then key=value pairs, for example
// " WARN net: lost tries=3". Each style is reset before the next begins, so none carries over into
// the message or the following line.
std::string format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour) {
    const auto& level = row(event.level);
    std::string out;
    out.reserve(96 + event.message.size());
    if (colour) out += ansi_dim;
    append_time(out, when);
    if (colour) out += ansi_reset;
    out += ' ';
    if (colour) out += level.colour;
    out += level.label;
    if (colour) out += ansi_reset;
    out += ' ';
    if (colour) out += ansi_dim;
    append_message(out, event.target);
    out += ':';
    if (colour) out += ansi_reset;
    out += ' ';
    append_message(out, event.message);
    for (const auto& field : event.fields) {
        out += ' ';
        if (colour) out += ansi_italic;
        append_message(out, field.key);
        if (colour) {
            out += ansi_reset;
            out += ansi_dim;
        }
        out += '=';
        if (colour) out += ansi_reset;
        append_value(out, field.value);
    }
    out += '\n';
    return out;
}

Settings settings_from_environment() {
    auto choice = choose_filter(std::getenv(filter_variable));
    if (choice.note) {
        // Written straight to standard error because the settings being built here are not yet
        // installed, so the logger could not be relied on to show the note.
        std::string line = *choice.note + "\n";
        (void)ravo_core::write_all(STDERR_FILENO, line);
    }
    Settings settings{std::move(choice.filter)};
    settings.colour = colour_enabled(std::getenv("NO_COLOR"), ::isatty(settings.fd) == 1);
    return settings;
}

bool install(Settings settings) {
    auto* sink = new Sink{std::move(settings), {}};
    Sink* none = nullptr;
    // Only the first caller succeeds. Release ordering on the exchange pairs with the acquire
    // loads in the readers, so a thread that sees the pointer also sees complete settings. A later
    // caller's sink was never visible to others and can be deleted.
    if (g_sink.compare_exchange_strong(none, sink, std::memory_order_acq_rel)) return true;
    delete sink;
    return false;
}

// Lets a caller skip building costly fields; it gives false before installation, just as log drops
// events then.
bool enabled(Level level, std::string_view target) {
    const Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink && sink->settings.filter.enabled(target, level);
}

void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    // The filter is checked before formatting, so a disabled event costs no string work.
    if (!sink || !sink->settings.filter.enabled(target, level)) return;
    Event event{level, target, message, fields};
    std::string line = format_line(event, std::chrono::system_clock::now(), sink->settings.colour);
    // Taken only after the line is complete, so threads wait for the write alone and their lines
    // do not mix. The event merely borrows the caller's message and fields, which is enough
    // because formatting ends before this call returns.
    std::lock_guard lock(sink->write_mutex);
    // A log line that cannot be written has nowhere else to go.
    (void)ravo_core::write_all(sink->settings.fd, line);
}

}  // namespace ravo_desktop::log
