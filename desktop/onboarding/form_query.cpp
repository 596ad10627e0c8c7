/*
 * Turns a query string into name and value pairs. The raw text is cut at its separators before
 * either half is decoded, so an escaped %26 or %3D ends up inside a value instead of splitting it.
 */
#include "desktop/onboarding/form_query.h"

#include "core/text.h"

namespace ravo_desktop::onboarding {

namespace {

std::string decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && ravo_core::hex_digit_value(text[i + 1]) >= 0 && ravo_core::hex_digit_value(text[i + 2]) >= 0) {
            // For %41 this is 4 * 16 + 1 = 65, the letter A.
            bytes += static_cast<char>(ravo_core::hex_digit_value(text[i + 1]) * 16 +
                                       ravo_core::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            // A % without two hex digits after it, as in "%4" or "%zz", stays as it is.
            bytes += c;
        }
    }
    // Repaired only once the bytes are complete, since one character can span several escapes, as
    // in %C3%A9.
    return ravo_core::lossy_utf8(bytes);
}

}  // namespace

FormPairs form_decode(std::string_view query) {
    FormPairs pairs;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(decode_component(name), decode_component(value));
    }
    return pairs;
}

std::optional<std::string> last_value(const FormPairs& pairs, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : pairs)
        if (n == name) found = v;
    return found;
}

}  // namespace ravo_desktop::onboarding
