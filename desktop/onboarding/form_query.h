// Reading application/x-www-form-urlencoded as the URL Standard does (the
// writer is client::form_encode), and lossy UTF-8 for bytes off the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo_desktop::onboarding {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Split at '&' (empty pieces skipped), each piece at its first '=' (none: an
// empty value); '+' is a space, %XX that byte; invalid UTF-8 becomes U+FFFD.
FormPairs form_decode(std::string_view query);

// The value of the last pair called `name`, if any.
std::optional<std::string> last_value(const FormPairs& pairs, std::string_view name);

}  // namespace ravo_desktop::onboarding
