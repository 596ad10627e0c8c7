// Finds the inline scripts of an HTML page, for their policy hashes.
// Own code: the hashes must cover the script text byte for byte as stored,
// and Debian's HTML parsers normalise or re-serialise what they read.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ravo_tools {

struct ScanError {
    std::string message;  // "unterminated script element starting at line 3"
    bool operator==(const ScanError&) const = default;
};

// The contents of every script element that has inline content and no src
// attribute, in document order, as views into `page`. Comments, markup
// declarations, attribute values and raw-text elements (style, textarea, ...)
// are skipped as a browser would; a page whose script element, comment or
// tag never ends cannot be delimited and is an error.
std::expected<std::vector<std::string_view>, ScanError> inline_scripts(std::string_view page);

// CR LF and lone CR become LF, as a browser's input stream does before the
// script text is hashed.
std::string normalize_newlines(std::string_view text);

}  // namespace ravo_tools
