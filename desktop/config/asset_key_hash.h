// The key hash shared by the asset-table generator and the run-time lookup;
// both sides must agree on it bit for bit, so it lives in one place.
// Own code rather than gperf: every table is plain data read by one lookup
// function, where gperf would emit a separate function per table.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravo_desktop::config {

// Seeded FNV-1a with a final avalanche, so that the low bits used as the
// slot index depend on every byte of the key.
constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace ravo_desktop::config
