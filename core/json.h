// Strict JSON reader and writer for the daemon API records.
// Own code because no Debian JSON library reports duplicate keys, the lexical
// form of numbers and line/column positions while reading straight into records.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ravo_core::json {

// A reader or writer failure. The text never quotes string contents from the
// input, so a secret that lands in the wrong field cannot reach a log.
struct Error {
    std::string message;
    std::size_t line = 0;    // 1-based; 0 when the error has no position
    std::size_t column = 0;

    // "message at line L column C", or the bare message without a position.
    std::string text() const;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// The lexical form of a number token, kept so that integer fields can refuse
// fractions and exponents.
struct NumberToken {
    std::string_view text;
    bool negative = false;
    bool integral = true;  // no fraction and no exponent
};

enum class Token { end, null, boolean, number, string, array, object, invalid };

// Pull reader over one complete document. Every read function returns false
// after recording the first error; later calls keep that error.
class Reader {
public:
    explicit Reader(std::string_view text);

    // The kind of the next value, after skipping white space.
    Token peek();

    bool read_null();
    bool read_bool(bool& out);
    bool read_number(NumberToken& out);
    // Reads a string. The view points into the input when the string has no
    // escapes, otherwise into `scratch`.
    bool read_string(std::string_view& out, std::string& scratch);
    bool skip_value();

    // Objects: begin_object, then next_member until it yields false with
    // ok() still true, which means the closing brace was read.
    bool begin_object();
    bool next_member(std::string_view& key, std::string& scratch);
    // Arrays: begin_array, then next_element until false with ok() true.
    bool begin_array();
    bool next_element();

    // Everything after the value must be white space.
    bool finish();

    bool ok() const { return !failed_; }
    bool fail(std::string message);           // at the current position
    bool fail_at(std::size_t offset, std::string message);
    std::size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }
    const Error& error() const { return error_; }

private:
    bool enter();
    void skip_ws();
    bool parse_string(std::string_view& out, std::string& scratch);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = 128;
    bool first_ = true;  // no member or element read yet in the current container
    bool failed_ = false;
    Error error_;
};

// Compact or two-space indented writer; its output is always UTF-8. Paths that
// are not UTF-8 make the whole write fail; everything else always succeeds.
class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    void null();
    void boolean(bool value);
    void integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void number(double value);  // shortest round-trip form; non-finite as null
    void string(std::string_view value);  // bytes that are not UTF-8 written as U+FFFD
    void utf8_string(std::string_view value);  // checks UTF-8, fails otherwise
    void raw(std::string_view json);  // an already encoded value

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    void fail(std::string message);
    Result<std::string> take();

private:
    void before_value();
    void newline_indent();
    void escape(std::string_view value);

    std::string out_;
    bool pretty_;
    int depth_ = 0;
    bool empty_ = true;     // current container has no member yet
    bool after_key_ = false;
    bool failed_ = false;
    std::string error_;
};

// Shortest text that reads back to the same double: "3.0", "0.001", "1e-7".
std::string format_double(double value);

bool valid_utf8(std::string_view text);

// What becomes of one object member on its way through write_sorted, by its
// dotted path ("status.uptime_secs"; an array's items add "[]").
struct MemberEdit {
    bool drop = false;
    std::optional<std::string> string_value{};  // written as this string instead
};
using MemberEditor = std::function<MemberEdit(std::string_view path)>;

// The document written again, compact or indented, with every object's
// members sorted by key bytes (repeated keys keep their order) and numbers as
// they were written: one text for equal content, whatever the member order.
Result<std::string> write_sorted(std::string_view text, bool pretty = false, const MemberEditor& edit = {});

}  // namespace ravo_core::json
