// The error value of the shell's services: tray, notifications, scheme registration.
#pragma once

#include <expected>
#include <string>

namespace shell {

struct ServiceError {
    enum class Kind {
        invalid_input,  // the caller's request cannot be carried out as given
        unavailable,    // a desktop facility is missing (no bus, no library)
        no_server,      // the bus has no owner for the service asked for
        remote,         // the peer answered with an error
        io,             // a file could not be read or written
        spawn,          // a helper program could not be started or failed
    };
    Kind kind;
    std::string message;  // complete display text

    bool operator==(const ServiceError&) const = default;
};

template <typename T = void>
using ServiceResult = std::expected<T, ServiceError>;

}  // namespace shell
