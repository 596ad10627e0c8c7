/*
 * Finds out which users own the TCP sockets that would accept a connection to a given address and
 * port, and compares them with an expected uid. check asks the kernel through listeners_on_port,
 * which runs an IPv4 and then an IPv6 dump over one netlink socket and gathers both in one list.
 * listener_uids narrows that list to the sockets reaching the destination, and check turns their
 * uids into a verdict. Addresses of both families are held as 16 bytes, so they can be compared
 * directly.
 */
#include "desktop/client/listen_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/unique_fd.h"

namespace ravo_desktop::client::listen_owner {

namespace {

bool is_v4_mapped(const Address& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff;
}

bool all_zero(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// done means the end marker arrived; unsupported means the kernel has no handler for the family.
// After failed, the output list may hold part of an answer, so the caller drops it.
enum class Dump { done, unsupported, failed };

// One SOCK_DIAG_BY_FAMILY dump of the TCP listeners of `family` on `port`.
// The kernel filters by state and source port itself; both are checked again
// here, since older kernels may ignore the port.
Dump dump_listeners(int fd, std::uint8_t family, std::uint16_t port, std::uint32_t sequence,
                    std::vector<Listener>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask indexed by state number, hence the shift.
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return Dump::failed;

    alignas(nlmsghdr) char buffer[32768];
    // An answer can span several datagrams, so reading goes on until the end marker, an error
    // message or a failed receive.
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Dump::failed;
        std::size_t left = static_cast<std::size_t>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // The two dumps share a socket and use sequences 1 and 2, so leftovers of one are not
            // taken for the other's.
            if (h->nlmsg_seq != sequence) continue;
            if (h->nlmsg_type == NLMSG_DONE) return Dump::done;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Dump::failed;
                // Netlink reports errno values negated: -2 becomes 2, ENOENT.
                int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                // A kernel without IPv6 has no handler for that family.
                return error == ENOENT || error == EAFNOSUPPORT ? Dump::unsupported : Dump::failed;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
            Listener listener;
            listener.ipv6 = socket->idiag_family == AF_INET6;
            if (listener.ipv6) {
                std::memcpy(listener.local.data(), socket->id.idiag_src, 16);
            } else {
                listener.local[10] = listener.local[11] = 0xff;
                std::memcpy(listener.local.data() + 12, socket->id.idiag_src, 4);
            }
            listener.port = port;
            listener.uid = socket->idiag_uid;
            out.push_back(listener);
        }
    }
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise. Any numeric
    // address of either family parses; a host name such as localhost gives nullopt.
    std::string s(text);
    Address a{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a[10] = a[11] = 0xff;
        std::memcpy(a.data() + 12, &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(a.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> listener_uids(std::span<const Listener> listeners, const Address& dest,
                                         std::uint16_t port) {
    std::vector<std::uint32_t> uids;
    for (const Listener& l : listeners) {
        if (l.port != port) continue;
        // An IPv6 wildcard socket also takes IPv4 unless it is v6-only, which
        // the kernel does not report: it counts as reaching every address.
        bool wildcard = l.ipv6 ? all_zero(l.local.data(), 16) : all_zero(l.local.data() + 12, 4);
        bool reaches = l.local == dest || (wildcard && (l.ipv6 || is_v4_mapped(dest)));
        if (reaches) uids.push_back(l.uid);
    }
    return uids;
}

std::optional<std::vector<Listener>> listeners_on_port(std::uint16_t port) {
    ravo_core::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    std::vector<Listener> listeners;
    if (dump_listeners(fd.get(), AF_INET, port, 1, listeners) != Dump::done) return std::nullopt;
    // A kernel without IPv6 is accepted here and the IPv4 listeners stand alone, while the IPv4
    // dump above has to complete.
    if (dump_listeners(fd.get(), AF_INET6, port, 2, listeners) == Dump::failed) return std::nullopt;
    return listeners;
}

Verdict check(const Address& dest, std::uint16_t port, std::uint32_t uid) {
    auto listeners = listeners_on_port(port);
    if (!listeners) return Verdict::unreadable;
    auto uids = listener_uids(*listeners, dest, port);
    // Must come before the loop, which would call an empty list owned.
    if (uids.empty()) return Verdict::not_found;
    for (auto u : uids)
        if (u != uid) return Verdict::foreign;
    return Verdict::owned;
}

}  // namespace ravo_desktop::client::listen_owner
