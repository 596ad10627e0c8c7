/*
 * Turns JSON text into records and back, in three layers. Reader walks the input once with a
 * single position, and its first recorded error makes every later step return false, so callers
 * can chain calls and look at the error at the end. Writer appends to one string and tracks commas
 * and indentation with a depth and two flags, so its calls must come in document order.
 * write_sorted joins the two: it parses into a tree of Node values, lets an editor drop or replace
 * members on the way in, and writes the tree back with sorted keys.
 */
#include "core/json.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace ravo_core::json {

std::string Error::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------- Reader

Reader::Reader(std::string_view text) : text_(text) {}

bool Reader::fail_at(std::size_t offset, std::string message) {
    // A later failure is usually a consequence of the first one, so the first message and position
    // stay.
    if (failed_) return false;
    failed_ = true;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error_ = Error{std::move(message), line, offset - line_start + 1};
    return false;
}

bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

// Judges by one byte and consumes only white space. A result of null or boolean therefore promises
// just the first letter; the read functions check the rest. They all call this first, which leaves
// pos_ on the first byte of the value and makes their errors point there.
Token Reader::peek() {
    if (failed_) return Token::invalid;
    skip_ws();
    if (pos_ >= text_.size()) return Token::end;
    switch (text_[pos_]) {
        case 'n': return Token::null;
        case 't':
        case 'f': return Token::boolean;
        case '"': return Token::string;
        case '[': return Token::array;
        case '{': return Token::object;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Token::number;
        default: return Token::invalid;
    }
}

// Moves pos only on a full match. substr clips at the end of the input, so a cut-off `nul` simply
// compares unequal.
static bool literal(std::string_view text, std::size_t& pos, std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
}

bool Reader::read_null() {
    if (peek() != Token::null) return fail("expected null");
    if (!literal(text_, pos_, "null")) return fail("expected ident");
    return true;
}

bool Reader::read_bool(bool& out) {
    if (peek() != Token::boolean) return fail("expected boolean");
    if (literal(text_, pos_, "true")) out = true;
    else if (literal(text_, pos_, "false")) out = false;
    else return fail("expected ident");
    return true;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the JSON number grammar by hand and converts nothing, so no digits are lost and no value
// can overflow here. Scanning stops at the first byte that cannot belong to the number; whatever
// follows is left for the next call to judge.
bool Reader::read_number(NumberToken& out) {
    if (peek() != Token::number) return fail("expected number");
    std::size_t start = pos_;
    // The flags below are only ever switched away from their defaults, so a token reused by the
    // caller must be reset first.
    out = NumberToken{};
    if (text_[pos_] == '-') {
        out.negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: `0` and `0.5` pass, `01` and `-01` fail.
        if (pos_ < text_.size() && is_digit(text_[pos_])) return fail("invalid number");
    } else if (is_digit(text_[pos_])) {
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
        return fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        // An exponent or fraction clears the flag by form, not by value: `1.0` and `1e3` both
        // count as non-integral.
        out.integral = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        out.integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // A view into the input, sign included, so it lives only as long as the text given to the
    // Reader.
    out.text = text_.substr(start, pos_ - start);
    return true;
}

// Encodes one code point in one to four bytes. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80
// | 0x02, 0x80 | 0x2C, giving E2 82 AC. Surrogates are not checked here; parse_string refuses or
// combines them before calling.
static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

static std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    return utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(p), left));
}

// Steps over ASCII byte by byte and over longer sequences whole; a sequence length of 0 means the
// bytes are not valid. Empty text is valid.
bool valid_utf8(std::string_view text) {
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        if (p[i] < 0x80) { ++i; continue; }
        std::size_t n = utf8_sequence(p + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Expects pos_ on the opening quote, which both callers have checked. Plain strings are returned
// without copying; the copy into scratch starts at the first escape. Since scratch is overwritten
// by the next escaped string, a caller that reuses it must copy an earlier result it still needs.
bool Reader::parse_string(std::string_view& out, std::string& scratch) {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    bool escaped = false;
    // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and
    // fall under the control character test below.
    auto p = reinterpret_cast<const unsigned char*>(text_.data());
    while (true) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        unsigned char c = p[pos_];
        if (c == '"') break;
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c == '\\') {
            if (!escaped) {
                // The first escape copies everything read so far. assign also discards what an
                // earlier string left in scratch.
                scratch.assign(text_.data() + start, pos_ - start);
                escaped = true;
            }
            ++pos_;
            if (pos_ >= text_.size()) return fail("EOF while parsing a string");
            char e = text_[pos_++];
            switch (e) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    // Reads four hex digits into v and advances past them only when all four are
                    // good, so a failure is reported at the first digit position.
                    auto hex4 = [&](std::uint32_t& v) {
                        if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
                        v = 0;
                        for (int i = 0; i < 4; ++i) {
                            int h = hex_digit_value(text_[pos_ + i]);
                            if (h < 0) return fail("invalid escape");
                            v = (v << 4) | static_cast<std::uint32_t>(h);
                        }
                        pos_ += 4;
                        return true;
                    };
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    // A high surrogate is only half a character and must be followed at once by a
                    // second escape holding the low half. For D83D and DE00 the sum is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(scratch, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
            continue;
        }
        // Multi-byte sequences are checked and taken whole, so invalid UTF-8 in the input is an
        // error and never reaches the caller.
        std::size_t n = c < 0x80 ? 1 : utf8_sequence(p + pos_, text_.size() - pos_);
        if (n == 0) return fail("invalid unicode code point");
        if (escaped) scratch.append(text_.data() + pos_, n);
        pos_ += n;
    }
    out = escaped ? std::string_view(scratch) : text_.substr(start, pos_ - start);
    ++pos_;  // closing quote
    return true;
}

bool Reader::read_string(std::string_view& out, std::string& scratch) {
    if (peek() != Token::string) return fail("expected string");
    return parse_string(out, scratch);
}

// Shared by objects and arrays; the caller has checked the bracket. The counter starts at 128 and
// fails on reaching 0, so 127 open containers are accepted and the 128th is refused. This bounds
// the recursion of skip_value and parse_node. Each closing bracket gives its level back in
// next_member or next_element.
bool Reader::enter() {
    if (--depth_left_ == 0) return fail("recursion limit exceeded");
    ++pos_;
    first_ = true;
    return true;
}

bool Reader::begin_object() {
    if (peek() != Token::object) return fail("expected object");
    return enter();
}

bool Reader::begin_array() {
    if (peek() != Token::array) return fail("expected array");
    return enter();
}

// Reads up to and including the colon, so the caller must then consume exactly one value before
// calling again. Repeated keys are handed out like any others; noticing them is up to the caller.
bool Reader::next_member(std::string_view& key, std::string& scratch) {
    if (failed_) return false;
    bool first = first_;
    // One flag serves all nesting levels. Entering a nested container sets it to true, and the
    // call that closes that container leaves it false, which is right for the outer one, as it has
    // delivered a member by then.
    first_ = false;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] == '}') {
        ++pos_;
        ++depth_left_;
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',') return fail("expected `,` or `}`");
        ++pos_;
        skip_ws();
        // Checked here to give a clearer message than the missing key would. In `{"a":1,}` the
        // error points at the brace.
        if (pos_ < text_.size() && text_[pos_] == '}') return fail("trailing comma");
    }
    if (pos_ >= text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] != '"') return fail("key must be a string");
    if (!parse_string(key, scratch)) return false;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing an object");
    if (text_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    return true;
}

// Consumes only the separator, not the element. After a comma at the end of the input it still
// returns true, and the read that follows reports the missing value.
bool Reader::next_element() {
    if (failed_) return false;
    bool first = first_;
    first_ = false;
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a list");
    if (text_[pos_] == ']') {
        ++pos_;
        ++depth_left_;
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',') return fail("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') return fail("trailing comma");
    }
    return true;
}

// Goes through the normal read functions, so a skipped value is still checked in full and
// malformed content inside it fails the document.
bool Reader::skip_value() {
    std::string scratch;
    std::string_view sv;
    switch (peek()) {
        case Token::null: return read_null();
        case Token::boolean: { bool b; return read_bool(b); }
        case Token::number: { NumberToken n; return read_number(n); }
        case Token::string: return read_string(sv, scratch);
        case Token::array:
            if (!begin_array()) return false;
            while (next_element())
                if (!skip_value()) return false;
            // The loop ends both on the closing bracket and on an error; only ok() tells them
            // apart.
            return ok();
        case Token::object:
            if (!begin_object()) return false;
            while (next_member(sv, scratch))
                if (!skip_value()) return false;
            return ok();
        case Token::end: return fail("EOF while parsing a value");
        default: return fail("expected value");
    }
}

bool Reader::finish() {
    if (failed_) return false;
    skip_ws();
    if (pos_ != text_.size()) return fail("trailing characters");
    return true;
}

// ---------------------------------------------------------------- Writer

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

// Every value passes through here first, containers included, to get its separator. After a key
// nothing is due, since key() already wrote the comma, the indentation and the colon. At depth 0
// there is no container to separate in. What remains is an array element.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    // an array element
    if (!empty_) out_ += ',';
    if (pretty_) newline_indent();
    empty_ = false;
}

void Writer::null() { before_value(); out_ += "null"; }
void Writer::boolean(bool value) { before_value(); out_ += value ? "true" : "false"; }

void Writer::integer(std::uint64_t value) {
    before_value();
    // Large enough for any 64-bit integer: the longest takes 20 characters. to_chars writes no
    // terminator, so r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
}

void Writer::number(double value) {
    before_value();
    // JSON has no notation for infinity or NaN, and format_double depends on finding an exponent
    // in the digits.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    out_ += format_double(value);
}

void Writer::string(std::string_view value) {
    before_value();
    escape(value);
}

// Copies unchanged stretches in one go: run is the start of the bytes not yet written, and it is
// flushed whenever a byte needs replacing. For `a"b` the quote at index 1 flushes `a`, sets run to
// 2 and writes the escape; the final append writes `b`.
void Writer::escape(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            // Whatever the caller passed, the output stays UTF-8: a byte that
            // starts no valid sequence becomes U+FFFD.
            std::size_t n = utf8_sequence_length(value.substr(i));
            if (n > 0) {
                // One less than the length, because the loop adds the last step. The sequence
                // stays part of the current run.
                i += n - 1;
                continue;
            }
            out_.append(value.data() + run, i - run);
            run = i + 1;
            out_ += "\uFFFD";
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(value.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\t': out_ += "\\t"; break;
            case '\n': out_ += "\\n"; break;
            case '\f': out_ += "\\f"; break;
            case '\r': out_ += "\\r"; break;
            default:
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xF];
        }
    }
    out_.append(value.data() + run, value.size() - run);
    out_ += '"';
}

void Writer::utf8_string(std::string_view value) {
    if (!valid_utf8(value)) {
        // The failure is only recorded. A null still takes the value's place, so the separators
        // stay consistent and the caller can go on writing; take() then returns the error instead
        // of the text.
        fail("path contains invalid UTF-8 characters");
        before_value();
        out_ += "null";
        return;
    }
    string(value);
}

// The text goes in unchecked, so the caller answers for its being one complete JSON value.
// write_node uses it for numbers that read_number has accepted.
void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    ++depth_;
    empty_ = true;
}

// Does the separator work itself and sets after_key_, so exactly one value must follow. Without
// that value, the next element or member would be punctuated wrongly.
void Writer::key(std::string_view name) {
    if (!empty_) out_ += ',';
    if (pretty_) newline_indent();
    empty_ = false;
    escape(name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    --depth_;
    // An empty container stays on one line as `{}`, even when indenting.
    if (!empty_ && pretty_) newline_indent();
    out_ += '}';
    // The flag now speaks for the enclosing container again, which holds at least the object just
    // closed. begin_object had overwritten it, and no stack is kept.
    empty_ = false;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    ++depth_;
    empty_ = true;
}

void Writer::end_array() {
    --depth_;
    if (!empty_ && pretty_) newline_indent();
    out_ += ']';
    empty_ = false;
}

void Writer::fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(message);
}

// Moves the text out, so call it once, after the last container is closed.
Result<std::string> Writer::take() {
    if (failed_) return std::unexpected(Error{error_});
    return std::move(out_);
}

// ---------------------------------------------------------------- numbers

std::string format_double(double value) {
    // Zero is handled apart because it has no leading digit to scale; signbit is needed since -0.0
    // compares equal to 0.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars yields the fewest digits that read back to the same double.
    // The rest only moves the decimal point.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // sci is "[-]d[.ddd]e(+|-)XX": split into sign, digits and exponent
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // value = 0.digits * 10^kk
    int length = static_cast<int>(digits.size());
    // kk is where the decimal point falls, counted from the front of the digits. 12.5 arrives as
    // `1.25e+01`: digits `125`, exponent 1, kk 2.
    int kk = exp10 + 1;
    // Whole numbers: 1500 has digits `15` and kk 4, so two zeros are added, giving `1500.0`. The
    // limit of 16 makes 1e15 print in full and 1e16 as `1e16`.
    if (length <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // Small fractions: 0.001 has digits `1` and kk -2, so two zeros go after the point. At kk
        // -5 the exponent form takes over, so 0.00001 is written out but 0.000001 becomes `1e-6`.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// A parsed value: a number's lexical form or a string's value in `text`.
struct Node {
    Token kind = Token::null;
    bool flag = false;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

// Builds the tree by recursion, extending the path as it descends: members of objects in the array
// `items` are seen by the editor as `items[].name`. The root value itself is never offered to the
// editor. On false, the error is in the Reader and `out` may be half filled.
bool parse_node(Reader& r, Node& out, const std::string& path, const MemberEditor& edit) {
    out.kind = r.peek();
    std::string scratch;
    switch (out.kind) {
        case Token::null: return r.read_null();
        case Token::boolean: return r.read_bool(out.flag);
        case Token::number: {
            NumberToken n;
            if (!r.read_number(n)) return false;
            out.text = n.text;
            return true;
        }
        case Token::string: {
            std::string_view value;
            if (!r.read_string(value, scratch)) return false;
            out.text = value;
            return true;
        }
        case Token::array:
            if (!r.begin_array()) return false;
            while (r.next_element())
                if (!parse_node(r, out.items.emplace_back(), path + "[]", edit)) return false;
            return r.ok();
        case Token::object: {
            if (!r.begin_object()) return false;
            std::string_view key;
            while (r.next_member(key, scratch)) {
                // Copied at once, because the key may point into scratch, which the next member
                // overwrites.
                std::string name(key);
                std::string member_path = path.empty() ? name : path + "." + name;
                // An empty editor is a valid argument and means that each member is kept.
                MemberEdit change = edit ? edit(member_path) : MemberEdit{};
                if (change.drop || change.string_value) {
                    // The original value must be consumed either way, or the reader would stand on
                    // it when the next member is due. Its inner members are not offered to the
                    // editor. When both drop and string_value are set, the string wins.
                    if (!r.skip_value()) return false;
                    if (change.string_value)
                        out.members.emplace_back(std::move(name), Node{Token::string, false, *change.string_value, {}, {}});
                    continue;
                }
                // The reference stays valid during the recursion, which adds only to the child and
                // not to this vector.
                auto& member = out.members.emplace_back(std::move(name), Node{});
                if (!parse_node(r, member.second, member_path, edit)) return false;
            }
            return r.ok();
        }
        default: return r.fail("unexpected token");
    }
}

// Sorts the members in place just before writing them, which is why the node is not const.
void write_node(Writer& w, Node& node) {
    switch (node.kind) {
        case Token::boolean: w.boolean(node.flag); break;
        case Token::number: w.raw(node.text); break;
        case Token::string: w.string(node.text); break;
        case Token::array:
            w.begin_array();
            for (auto& item : node.items) write_node(w, item);
            w.end_array();
            break;
        case Token::object:
            // Stable, so repeated keys come out in their input order and the result stays the same
            // from run to run.
            std::stable_sort(node.members.begin(), node.members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            w.begin_object();
            for (auto& [key, value] : node.members) {
                w.key(key);
                write_node(w, value);
            }
            w.end_object();
            break;
        default: w.null(); break;
    }
}

}  // namespace

Result<std::string> write_sorted(std::string_view text, bool pretty, const MemberEditor& edit) {
    Reader r(text);
    Node root;
    // finish() runs only after a successful parse and refuses anything but white space after the
    // root value. Nothing is written until the whole input has been accepted.
    if (!parse_node(r, root, "", edit) || !r.finish()) return std::unexpected(r.error());
    Writer w(pretty);
    write_node(w, root);
    return w.take();
}

}  // namespace ravo_core::json
