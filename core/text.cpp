/*
 * Works on text as raw bytes: trims it, checks and repairs UTF-8, decodes percent escapes, cuts
 * the host out of a URL and compares secrets. Trimming and host cutting copy nothing; they return
 * views into the caller's bytes, which must outlive the result. UTF-8 is read in two ways: a
 * strict check drives the repair, while the Unicode trim uses a plain decoder that takes
 * well-formed input for granted. No state is kept between calls.
 */
#include "core/text.h"

#include <cstdint>

namespace ravo_core {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at text[i]; `length` receives its byte count.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, and the shifted mask strips its marker bits. E2 80 83
    // has length 3 and mask 0x0F, and decodes to U+2003.
    length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view text, std::string_view space) {
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = utf8_sequence_length(bytes);
        out.append(length ? bytes.substr(0, length) : std::string_view("\xEF\xBF\xBD"));
        // A bad byte is replaced alone and the scan resumes at the next, so "a" followed by E2 82
        // becomes "a" and two U+FFFD.
        bytes.remove_prefix(length ? length : 1);
    }
    return out;
}

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t min;
    if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
    else return 0;
    if (text.size() < n) return 0;
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // min refuses overlong forms: C0 AF would decode to 0x2F, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && is_white_space(decode_at(text, 0, length))) text.remove_prefix(length);
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead byte, so a trailing U+3000 (E3 80 80)
        // goes as one 3-byte unit.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode_at(text, start, length))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A malformed or cut-off escape is copied as it stands: "a%20b%2" gives "a b%2". Decoding
        // is done once, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view written_url_host(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos || url.substr(0, start).find_first_of("/?#") != std::string_view::npos)
        return {};
    std::string_view authority = url.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Colons inside brackets belong to the address: "[::1]:80" yields "[::1]". Without a ']' the
    // result is empty, since npos + 1 is 0.
    if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.rfind(':'));
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // No early exit, so the time does not depend on where the first difference lies; only unequal
    // sizes return at once.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return diff == 0;
}

}  // namespace ravo_core
