// Who owns the socket listening on a loopback port: the client sends its
// bearer token only to a daemon run by the same user.
// Own parser of /proc/net/tcp{,6}: no Debian library reads these tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ravo_desktop::client::listen_owner {

// An IP address as 16 bytes; IPv4 in its IPv4-mapped form (::ffff:a.b.c.d).
using Address = std::array<unsigned char, 16>;

// "127.0.0.1" or "::1"; nullopt for anything else.
std::optional<Address> parse_address(std::string_view text);

// The uids of the LISTEN sockets in one table of /proc/net/tcp or
// /proc/net/tcp6 that can accept a connection to `dest` on `port`: bound to
// that address or to the wildcard. Lines that do not parse are skipped.
std::vector<std::uint32_t> listener_uids(std::string_view table, bool ipv6_table, const Address& dest,
                                         std::uint16_t port);

enum class Verdict {
    owned,        // every such listener belongs to the uid
    foreign,      // at least one belongs to another user
    not_found,    // no listener on that address and port
    unreadable,   // the kernel's socket tables could not be read
};

// Reads this network namespace's socket tables.
Verdict check(const Address& dest, std::uint16_t port, std::uint32_t uid);

}  // namespace ravo_desktop::client::listen_owner
