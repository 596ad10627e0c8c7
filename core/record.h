// Records declared as field tables, read and written by one generic codec.
//
//   template <> struct ravo_core::json::Record<KeyStatus> {
//       static constexpr std::string_view name = "KeyStatus";
//       static constexpr auto fields = std::tuple{
//           field("configured", &KeyStatus::configured),
//           field("key_tail", &KeyStatus::key_tail)};
//   };
//
// std::optional members may be missing or null. A field made with
// `defaulted` may be missing (and may be left off the end of the array form)
// and then keeps the member's initial value.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/timestamp.h"

namespace ravo_core::json {

// The primary template has no body, so reading or writing a type without a specialisation stops
// the build. A specialisation's read returns false once it has left an error in the Reader; write
// returns nothing, so a write error stays in the Writer until take is called.
template <typename T>
struct Codec;

template <typename T>
struct Record;  // specialised per record type

template <typename T>
struct EnumNames;  // specialised per enumeration: `name` and `values`

// Record<T> stays incomplete for other types, which makes this false instead of an error. The
// specialisation has to be declared before the type is first read or written, or the record codec
// is not chosen for it.
template <typename T>
concept IsRecord = requires { Record<T>::fields; };

// An enumeration without an EnumNames specialisation fails this test and so gets no codec.
template <typename T>
concept IsEnum = std::is_enum_v<T> && requires { EnumNames<T>::values; };

// One row of a record's table, tying a JSON key to a member of R. Rows differ in type because M
// differs, which is why a table is a tuple and not an array.
template <typename R, typename M>
struct Field {
    // The view does not own its text, so keys have to outlive the table, as string literals do.
    std::string_view key;
    M R::*member;
    bool defaulted;
};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member, false};
}

// Only a missing key is forgiven. A null still goes to the member's codec, so `"schema": null` in
// a Manifest fails with "invalid type: null, expected u32", while an std::optional member takes
// null as empty.
template <typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return {key, member, true};
}

// An already encoded JSON value, kept as its text.
struct RawJson {
    // Written back without quoting or checking in the codec, so it has to hold one complete JSON
    // value.
    std::string text;
    bool operator==(const RawJson&) const = default;
};

namespace detail {

// "invalid type: string, expected u32": what the reader found, never the
// contents of a string.
inline bool type_error(Reader& r, std::string_view expected) {
    std::string found;
    std::size_t at = r.offset();
    switch (r.peek()) {
        case Token::null: found = "null"; break;
        // The offset sits on the token after peek, so its first letter tells true from false
        // without consuming it.
        case Token::boolean: found = r.text().substr(r.offset(), 1) == "t" ? "boolean `true`" : "boolean `false`"; break;
        case Token::number: {
            // Saved before read_number moves past the token, so the error points at the start of
            // the number.
            at = r.offset();
            NumberToken n;
            if (!r.read_number(n)) return false;
            found = std::string(n.integral ? "integer `" : "floating point `") + std::string(n.text) + "`";
            break;
        }
        case Token::string: found = "string"; break;
        case Token::array: found = "sequence"; break;
        case Token::object: found = "map"; break;
        case Token::end: return r.fail("EOF while parsing a value");
        default: return r.fail("expected value");
    }
    return r.fail_at(at, "invalid type: " + found + ", expected " + std::string(expected));
}

// Parses into 64 bits and narrows only after the range check, so one body serves the three widths.
// For u16, 70000 gives v = 70000, which is above 65535 and is refused; a bare cast would have
// stored 4464.
template <typename T>
bool read_unsigned(Reader& r, T& out, std::string_view name) {
    if (r.peek() != Token::number) return type_error(r, name);
    std::size_t at = r.offset();
    NumberToken n;
    if (!r.read_number(n)) return false;
    if (!n.integral) return r.fail_at(at, "invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(name));
    std::uint64_t v = 0;
    auto res = std::from_chars(n.text.data() + (n.negative ? 1 : 0), n.text.data() + n.text.size(), v);
    // A minus sign is refused even on zero. A number too large for 64 bits leaves v at 0, so v
    // alone would look valid and res.ec has to be tested too.
    if (n.negative || res.ec != std::errc{} || v > std::numeric_limits<T>::max())
        return r.fail_at(at, "invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(name));
    out = static_cast<T>(v);
    return true;
}

}  // namespace detail

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static bool read(Reader& r, bool& out) {
        if (r.peek() != Token::boolean) return detail::type_error(r, expected);
        return r.read_bool(out);
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

// TYPE sets the upper limit through numeric_limits and NAME is the text shown in errors, so the
// two arguments have to agree.
#define RAVO_UNSIGNED_CODEC(TYPE, NAME)                                                    \
    template <>                                                                            \
    struct Codec<TYPE> {                                                                   \
        static constexpr std::string_view expected = NAME;                                 \
        static bool read(Reader& r, TYPE& out) { return detail::read_unsigned(r, out, NAME); } \
        static void write(Writer& w, TYPE v) { w.integer(v); }                             \
    };
RAVO_UNSIGNED_CODEC(std::uint16_t, "u16")
RAVO_UNSIGNED_CODEC(std::uint32_t, "u32")
RAVO_UNSIGNED_CODEC(std::uint64_t, "u64")
#undef RAVO_UNSIGNED_CODEC

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    static bool read(Reader& r, double& out) {
        if (r.peek() != Token::number) return detail::type_error(r, expected);
        std::size_t at = r.offset();
        NumberToken n;
        if (!r.read_number(n)) return false;
        // from_chars ignores the locale, so the decimal point is a dot whatever the user's
        // settings. On an out-of-range result it leaves `out` unchanged, which is why the branch
        // below assigns zero itself.
        auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
        if (res.ec == std::errc::result_out_of_range) {
            // a magnitude below the smallest double reads as zero, one above the largest fails
            auto e = n.text.find_first_of("eE");
            // For 1e-400 the text after the e begins with a minus, so zero is stored, and -1e-400
            // keeps its sign as -0.0. For 1e400 there is no minus and the read fails.
            bool underflow = e != std::string_view::npos && n.text.substr(e + 1, 1) == "-";
            if (!underflow) return r.fail_at(at, "number out of range");
            out = n.negative ? -0.0 : 0.0;
        } else if (res.ec != std::errc{}) {
            return r.fail_at(at, "number out of range");
        }
        return true;
    }
    static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static bool read(Reader& r, std::string& out) {
        if (r.peek() != Token::string) return detail::type_error(r, expected);
        std::string scratch;
        std::string_view v;
        if (!r.read_string(v, scratch)) return false;
        // v may point into scratch, which ends with this call, so the characters are copied out.
        out.assign(v);
        return true;
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::filesystem::path> {
    static constexpr std::string_view expected = "path string";
    static bool read(Reader& r, std::filesystem::path& out) {
        std::string s;
        // Tested here as well as in the string codec so that the error says "path string" and not
        // "a string".
        if (r.peek() != Token::string) return detail::type_error(r, expected);
        if (!Codec<std::string>::read(r, s)) return false;
        out = std::move(s);
        return true;
    }
    static void write(Writer& w, const std::filesystem::path& v) { w.utf8_string(v.native()); }
};

template <>
struct Codec<Timestamp> {
    static constexpr std::string_view expected = "an RFC 3339 date and time";
    static bool read(Reader& r, Timestamp& out) {
        if (r.peek() != Token::string) return detail::type_error(r, expected);
        // Saved before the string is consumed, so a malformed date is reported where its string
        // starts.
        std::size_t at = r.offset();
        std::string scratch;
        std::string_view v;
        if (!r.read_string(v, scratch)) return false;
        auto t = parse_rfc3339(v);
        if (!t) return r.fail_at(at, "invalid value: string, expected an RFC 3339 date and time");
        out = *t;
        return true;
    }
    static void write(Writer& w, const Timestamp& v) {
        auto text = format_rfc3339(v);
        if (text) w.string(*text);
        else w.fail(text.error());
    }
};

template <>
struct Codec<RawJson> {
    static constexpr std::string_view expected = "any value";
    static bool read(Reader& r, RawJson& out) {
        // Moves past leading white space so that `start` falls on the value itself. The text from
        // there to the end of the value is kept byte for byte, inner spacing and key order
        // included.
        r.peek();
        std::size_t start = r.offset();
        if (!r.skip_value()) return false;
        out.text.assign(r.text().substr(start, r.offset() - start));
        return true;
    }
    static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
};

template <typename T>
struct Codec<std::optional<T>> {
    // Record and enum codecs have no `expected` member. Optionals of those types still compile
    // because this initialiser is instantiated only when something uses it.
    static constexpr std::string_view expected = Codec<T>::expected;
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.peek() == Token::null) {
            out.reset();
            return r.read_null();
        }
        // Decoding goes through a temporary, so a failed read leaves `out` as it was.
        T v{};
        if (!Codec<T>::read(r, v)) return false;
        out = std::move(v);
        return true;
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    static bool read(Reader& r, std::vector<T>& out) {
        if (r.peek() != Token::array) return detail::type_error(r, expected);
        if (!r.begin_array()) return false;
        out.clear();
        // next_element returns false both at the closing bracket and on an error, so the final
        // result has to come from r.ok(). Elements are decoded in place, and a failure leaves the
        // earlier ones in `out`.
        while (r.next_element()) {
            if (!Codec<T>::read(r, out.emplace_back())) return false;
        }
        return r.ok();
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
};

// An object keyed by text; a key given twice keeps the later value.
template <typename T>
struct Codec<std::map<std::string, T>> {
    static constexpr std::string_view expected = "a map";
    static bool read(Reader& r, std::map<std::string, T>& out) {
        if (r.peek() != Token::object) return detail::type_error(r, expected);
        if (!r.begin_object()) return false;
        out.clear();
        std::string scratch;
        std::string_view key;
        while (r.next_member(key, scratch)) {
            T v{};
            // The key is copied before the value is read, because the entry is stored only after
            // the value has decoded and must own its key.
            std::string k(key);
            if (!Codec<T>::read(r, v)) return false;
            out.insert_or_assign(std::move(k), std::move(v));
        }
        return r.ok();
    }
    static void write(Writer& w, const std::map<std::string, T>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
};

// Enumerations: the plain string, or an object whose one key is the name and
// whose value is null. Values are 0..N-1 in declaration order.
template <IsEnum E>
struct Codec<E> {
    static constexpr auto& names = EnumNames<E>::values;

    static std::string expected_text() { return "enum " + std::string(EnumNames<E>::name); }

    static bool unknown(Reader& r, std::size_t at) {
        std::string msg = "unknown variant, expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) msg += ", ";
            msg += "`" + std::string(names[i]) + "`";
        }
        return r.fail_at(at, msg);
    }

    // The index in names becomes the enumerator's value: with names "low" and "high", the text
    // "high" matches at i = 1 and yields static_cast<E>(1). Reordering the names without the
    // enumerators would change what existing text means.
    static bool lookup(Reader& r, std::string_view s, std::size_t at, E& out) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return unknown(r, at);
    }

    // Both accepted forms, such as "high" and {"high": null}, end in lookup. `at` is taken once at
    // the start of the value, so an unknown name inside an object is reported at the object's
    // start and not at the key.
    static bool read(Reader& r, E& out) {
        std::string scratch;
        std::string_view s;
        Token t = r.peek();
        std::size_t at = r.offset();
        if (t == Token::string) {
            if (!r.read_string(s, scratch)) return false;
            return lookup(r, s, at, out);
        }
        if (t != Token::object) return detail::type_error(r, expected_text());
        if (!r.begin_object()) return false;
        if (!r.next_member(s, scratch)) {
            // An empty object ends without an error of its own, so one is recorded here; if the
            // reader has already failed, its own error is kept.
            if (r.ok()) r.fail_at(at, "invalid type: map, expected " + expected_text());
            return false;
        }
        if (!lookup(r, s, at, out)) return false;
        if (r.peek() != Token::null) return detail::type_error(r, "unit");
        if (!r.read_null()) return false;
        std::string_view extra;
        // Asking for another member also lets the reader reach the closing brace. A second key is
        // refused, since one value cannot have two names.
        if (r.next_member(extra, scratch)) return r.fail_at(at, "invalid type: map, expected " + expected_text());
        return r.ok();
    }

    // v has to be one of the declared enumerators, because the index is not checked against the
    // size of names.
    static void write(Writer& w, E v) { w.string(names[static_cast<std::size_t>(v)]); }
};

template <IsRecord T>
struct Codec<T> {
    static constexpr auto& fields = Record<T>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
    // read_object tracks the fields it has met as one bit each in a 64-bit mask.
    static_assert(count <= 64);

    static std::string expected_text() { return "struct " + std::string(Record<T>::name); }

    // Calls fn(field, index) for each field until fn returns false.
    template <typename Fn>
    static bool each(Fn&& fn) {
        // The fold runs left to right and stops at the first false, so index i is the same for a
        // field in every pass. The mask bits and the array positions both depend on that. An empty
        // table yields true.
        return std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                return (fn(f, i++) && ...);
            },
            fields);
    }

    // Looks up each key in the table, so members may come in any order and unknown keys are
    // skipped. Values go straight into `out`, so a failed read can leave it partly filled.
    static bool read_object(Reader& r, T& out) {
        if (!r.begin_object()) return false;
        std::uint64_t seen = 0;
        std::string scratch;
        std::string_view key;
        while (r.next_member(key, scratch)) {
            std::size_t key_at = r.offset();
            bool matched = false;
            bool ok = each([&](const auto& f, std::size_t i) {
                if (f.key != key) return true;
                matched = true;
                // A second "schema" in a Manifest finds bit 0 already set and fails. This is
                // stricter than the map codec, where the later value wins.
                if (seen & (std::uint64_t{1} << i))
                    return r.fail_at(key_at, "duplicate field `" + std::string(f.key) + "`");
                seen |= std::uint64_t{1} << i;
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                // The trailing false ends the search after a match, even when the value was read
                // well.
                return Codec<M>::read(r, out.*(f.member)) && false;  // stop looking
            });
            // After a match `ok` is false on success and failure alike, so only the reader's state
            // tells them apart.
            if (!r.ok()) return false;
            (void)ok;
            if (!matched && !r.skip_value()) return false;
        }
        if (!r.ok()) return false;
        // Missing keys are known only once the object has ended, so this second pass comes after
        // the loop.
        return each([&](const auto& f, std::size_t i) {
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            // Decided by shape at compile time: a member type that offers has_value() and reset()
            // counts as optional.
            constexpr bool optional = requires(M m) { m.has_value(); m.reset(); };
            if ((seen & (std::uint64_t{1} << i)) || f.defaulted || optional) return true;
            return r.fail("missing field `" + std::string(f.key) + "`");
        });
    }

    // Here a field's position in the table is its position in the array, so reordering the table
    // breaks this form. An std::optional field not marked defaulted still needs an element, null
    // when empty. With three fields of which the last is defaulted, two elements are accepted and
    // one fails with "invalid length 1".
    static bool read_array(Reader& r, T& out) {
        if (!r.begin_array()) return false;
        bool closed = false;
        bool ok = each([&](const auto& f, std::size_t i) {
            // Once the array has ended, later fields no longer ask for elements; they only pass if
            // defaulted.
            if (closed) {
                if (f.defaulted) return true;
                return r.fail("invalid length " + std::to_string(i) + ", expected " + expected_text() + " with " +
                              std::to_string(count) + (count == 1 ? " element" : " elements"));
            }
            if (!r.next_element()) {
                if (!r.ok()) return false;
                closed = true;
                if (f.defaulted) return true;
                return r.fail("invalid length " + std::to_string(i) + ", expected " + expected_text() + " with " +
                              std::to_string(count) + (count == 1 ? " element" : " elements"));
            }
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            return Codec<M>::read(r, out.*(f.member));
        });
        if (!ok) return false;
        if (closed) return true;
        // With all fields filled, one more call is needed to reach the closing bracket, and an
        // extra element is an error.
        if (r.next_element()) return r.fail("trailing characters");
        return r.ok();
    }

    static bool read(Reader& r, T& out) {
        switch (r.peek()) {
            case Token::object: return read_object(r, out);
            case Token::array: return read_array(r, out);
            default: return detail::type_error(r, expected_text());
        }
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        // Writes the fields in table order and leaves none out: an empty optional becomes null,
        // and a defaulted field is written even when it holds its initial value.
        each([&](const auto& f, std::size_t) {
            w.key(f.key);
            using M = std::remove_cvref_t<decltype(v.*(f.member))>;
            Codec<M>::write(w, v.*(f.member));
            return true;
        });
        w.end_object();
    }
};

// One whole document: exactly one value, white space around it allowed.
template <typename T>
Result<T> read(std::string_view text) {
    Reader r(text);
    // Defaulted fields that are missing from the text keep what this initialisation gives them,
    // such as schema 2 in a Manifest.
    T value{};
    if (r.peek() == Token::end) {
        r.fail("EOF while parsing a value");
        return std::unexpected(r.error());
    }
    // finish runs only after a good read and rejects text left after the value, so a valid value
    // followed by a second one yields an error.
    if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(r.error());
    return value;
}

// Codecs report nothing themselves, so a failure such as an unwritable timestamp reaches the
// caller through take.
template <typename T>
Result<std::string> write(const T& value) {
    Writer w(false);
    Codec<T>::write(w, value);
    return w.take();
}

template <typename T>
Result<std::string> write_pretty(const T& value) {
    Writer w(true);
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace ravo_core::json
