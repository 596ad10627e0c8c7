// Structured console logging: a filter parsed from RAVO_LOG, a line formatter
// and one process-wide sink. Filter and formatter are pure; only the sink writes.
// Own code: the directive grammar and line format are this application's, and
// no Debian library speaks them.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace ravo_desktop::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };
// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR" .. "TRACE"

// One named field of an event, rendered as key=value.
struct Field {
    std::string_view key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
    // Declared so a double does not silently turn into "true".
    Field(std::string_view k, double v);
};
using Fields = std::initializer_list<Field>;

struct Event {
    Level level;
    std::string_view target;   // module path, e.g. "ravo_desktop::tray"
    std::string_view message;
    std::span<const Field> fields;
};

// `target=level`, a bare `level` (every target) or a bare `target` (all levels).
struct Directive {
    std::string target;  // empty: applies to every target
    LevelFilter level;
    bool operator==(const Directive&) const = default;
};

class Filter {
public:
    Filter() = default;  // no directives: nothing passes
    explicit Filter(std::vector<Directive> directives);

    // The directive with the longest target that equals `target` or is one of
    // its `::` module prefixes decides; a bare level is the fallback.
    bool enabled(std::string_view target, Level level) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;  // one per target, later text wins
};

inline constexpr std::string_view default_filter_text = "ravo_desktop=info,warn";
inline constexpr const char* filter_variable = "RAVO_LOG";

struct FilterError {
    std::string directive;  // the offending directive as written
    bool operator==(const FilterError&) const = default;
};

// Comma-separated directives; empty items are skipped. Strict: one bad
// directive fails the whole text.
std::expected<Filter, FilterError> parse_filter(std::string_view text);

// Every target of this application is this module or one of its submodules.
inline constexpr std::string_view target_root = "ravo_desktop";

// The filter for a raw RAVO_LOG value (nullptr when unset). Unset, not UTF-8,
// not parsable or naming a target outside target_root (such as "warning"):
// the default filter, with a one-line note saying so for the last three.
// Empty: nothing passes.
struct FilterChoice {
    Filter filter;
    std::optional<std::string> note;
};
FilterChoice choose_filter(const char* raw_value);
Filter select_filter(const char* raw_value);
// Colour only on a terminal, and there unless NO_COLOR holds a non-empty
// UTF-8 value: a pipe or a file gets plain lines.
bool colour_enabled(const char* raw_no_color, bool terminal);

// One console line, '\n' included: time (UTC, microseconds), level, target,
// message, fields. Control characters are escaped so an event stays one line.
std::string format_line(const Event& event, std::chrono::system_clock::time_point when, bool colour);

struct Settings {
    Filter filter;
    bool colour = true;
    int fd = STDOUT_FILENO;  // one line per event on standard output; not owned
};
// RAVO_LOG, NO_COLOR and whether standard output is a terminal, as start-up
// reads them; a RAVO_LOG that was not understood gets its note on standard
// error here.
Settings settings_from_environment();

// Any thread. Installs the process-wide logger; false (and the settings
// dropped) when one is installed already. Before that, events go nowhere.
bool install(Settings settings);

// Any thread. Whether an event would be written, to skip costly fields.
bool enabled(Level level, std::string_view target);
// Any thread. One write per line; lines of concurrent callers never mix.
void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
inline void log(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
    log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    log(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    log(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    log(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    log(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    log(Level::Trace, target, message, fields);
}

}  // namespace ravo_desktop::log
