#include "desktop/client/listen_owner.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace ravo_desktop::client::listen_owner {

namespace {

constexpr std::string_view listen_state = "0A";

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

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address with %08X in host byte
// order, so copying the parsed words back into memory restores the bytes.
bool parse_table_address(std::string_view hex, bool ipv6, Address& out) {
    std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    unsigned char bytes[16]{};
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!parse_number(hex.substr(i * 8, 8), word, 16)) return false;
        std::memcpy(bytes + i * 4, &word, 4);
    }
    out = {};
    if (ipv6) {
        std::memcpy(out.data(), bytes, 16);
    } else {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, bytes, 4);
    }
    return true;
}

std::vector<std::string_view> split_fields(std::string_view line, std::size_t max_fields) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < max_fields) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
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

std::vector<std::uint32_t> listener_uids(std::string_view table, bool ipv6_table, const Address& dest,
                                         std::uint16_t port) {
    std::vector<std::uint32_t> uids;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
    while (!table.empty()) {
        std::size_t nl = table.find('\n');
        std::string_view line = table.substr(0, nl);
        table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);

        auto f = split_fields(line, 8);
        if (f.size() < 8 || f[3] != listen_state) continue;
        std::size_t colon = f[1].find(':');
        if (colon == std::string_view::npos) continue;
        Address local{};
        std::uint16_t local_port = 0;
        std::uint32_t uid = 0;
        if (!parse_table_address(f[1].substr(0, colon), ipv6_table, local) ||
            !parse_number(f[1].substr(colon + 1), local_port, 16) || !parse_number(f[7], uid, 10))
            continue;
        if (local_port != port) continue;

        bool wildcard = ipv6_table ? all_zero(local.data(), 16) : all_zero(local.data() + 12, 4);
        bool reaches = local == dest || (wildcard && (ipv6_table || is_v4_mapped(dest)));
        if (reaches) uids.push_back(uid);
    }
    return uids;
}

Verdict check(const Address& dest, std::uint16_t port, std::uint32_t uid) {
    auto v4 = read_file("/proc/net/tcp");
    if (!v4) return Verdict::unreadable;
    // Without IPv6 in the kernel there is no tcp6 table and nothing to find in it.
    auto v6 = read_file("/proc/net/tcp6").value_or(std::string{});
    auto uids = listener_uids(*v4, false, dest, port);
    auto more = listener_uids(v6, true, dest, port);
    uids.insert(uids.end(), more.begin(), more.end());
    if (uids.empty()) return Verdict::not_found;
    for (auto u : uids)
        if (u != uid) return Verdict::foreign;
    return Verdict::owned;
}

}  // namespace ravo_desktop::client::listen_owner
