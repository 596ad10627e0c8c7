// Small text helpers shared by the daemon client and the key store.
#pragma once

#include <string_view>

namespace ravo_core {

// Removes characters with the Unicode White_Space property (space, tab,
// CR, LF, U+0085, U+00A0, U+3000, ...) from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ravo_core
