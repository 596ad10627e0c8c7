// Who owns the socket listening on a loopback port: the client sends its
// bearer token only to a daemon run by the same user. The kernel is asked for
// the listeners on that one port (sock_diag over netlink); the rules that pick
// the ones a connection can reach are a pure function over its answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ravo_desktop::client::listen_owner {

// An IP address as 16 bytes; IPv4 in its IPv4-mapped form (::ffff:a.b.c.d).
using Address = std::array<unsigned char, 16>;

// "127.0.0.1" or "::1"; nullopt for anything else.
std::optional<Address> parse_address(std::string_view text);

// One TCP socket in the LISTEN state, as the kernel reports it.
struct Listener {
    bool ipv6 = false;  // an AF_INET6 socket (its address may be IPv4-mapped)
    Address local{};    // IPv4 sockets in the mapped form
    std::uint16_t port = 0;
    std::uint32_t uid = 0;
};

// The uids of the listeners that can accept a connection to `dest` on
// `port`: bound to that address or to the wildcard of a family that reaches it.
std::vector<std::uint32_t> listener_uids(std::span<const Listener> listeners, const Address& dest,
                                         std::uint16_t port);

// This network namespace's TCP listeners on `port`, IPv4 and IPv6; nothing
// when the kernel could not be asked.
std::optional<std::vector<Listener>> listeners_on_port(std::uint16_t port);

enum class Verdict {
    owned,        // every such listener belongs to the uid
    foreign,      // at least one belongs to another user
    not_found,    // no listener on that address and port
    unreadable,   // the kernel's socket tables could not be read
};

Verdict check(const Address& dest, std::uint16_t port, std::uint32_t uid);

}  // namespace ravo_desktop::client::listen_owner
