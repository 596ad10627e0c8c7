// Reason phrases of HTTP status codes, for the client's fallback error text.
// Our own table: libcurl keeps none, and the texts here are fixed by callers.
#pragma once

#include <string_view>

namespace ravo_desktop::client {

// The registered phrase of `status` ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

}  // namespace ravo_desktop::client
