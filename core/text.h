// Small text helpers shared by the whole tree.
#pragma once

#include <string>
#include <string_view>

namespace ravo_core {

// Removes characters with the Unicode White_Space property (space, tab,
// CR, LF, U+0085, U+00A0, U+3000, ...) from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Whether two secrets are equal: equal length, then every byte compared with
// no early exit, so the time taken tells nothing of where they differ.
bool same_secret(std::string_view a, std::string_view b);

// Removes ASCII white space (space, tab, LF, VT, FF, CR), or only the bytes
// of `space` when given, from both ends.
std::string_view trim_ascii_space(std::string_view text, std::string_view space = " \t\n\v\f\r");

// The text with every byte that starts no well-formed UTF-8 sequence
// replaced by U+FFFD, one replacement a byte.
std::string lossy_utf8(std::string_view bytes);

// The byte length of the well-formed UTF-8 sequence that starts `text`, or 0
// when none does (a stray continuation byte, an overlong form, a surrogate).
std::size_t utf8_sequence_length(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Decodes %XX escapes; a '%' that starts no valid escape stays as it is.
std::string percent_decode(std::string_view text);

// The host of "scheme://[user@]host[:port]..." exactly as written, escapes
// and letter case kept; "" when the URL has no "//" authority.
std::string_view written_url_host(std::string_view url);

}  // namespace ravo_core
