// The one error value of the shell: a kind a caller can branch on and the
// complete text to show or log.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace shell {

struct Error {
    enum class Kind {
        invalid_input,  // the request cannot be carried out as given
        gone,           // the window it names no longer exists
        unavailable,    // a facility is missing: no bus, no library, not running
        no_server,      // the bus has no owner for the service asked for
        remote,         // the peer answered with an error
        io,             // a file could not be read or written
        spawn,          // a helper program could not be started or failed
        failed,         // application code reported a failure
    };
    Kind kind = Kind::failed;
    std::string message;

    bool operator==(const Error&) const = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failure(Error::Kind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace shell
