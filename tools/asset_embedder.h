// Build-time half of the embedded web-asset table: reads a page directory,
// compresses every file and renders the C++ source of the static table.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravo_tools {

struct AssetFile {
    std::string key;  // "/" + path relative to the directory, '/' separated
    std::vector<std::uint8_t> stored;  // Brotli-compressed bytes
    std::vector<std::string> page_hashes;  // HTML only: its inline scripts
};

struct AssetSet {
    std::vector<AssetFile> files;  // sorted by key
    std::vector<std::string> global_hashes;  // one per ".js" file, in key order
};

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string script_hash(std::string_view bytes);

// At a fixed quality and window, so equal input gives equal bytes.
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> plain);

// Every regular file under `dir`. Fails naming the file when a page cannot be
// delimited or a file cannot be read. A missing directory is an empty set
// only when `optional` is set.
std::expected<AssetSet, std::string> collect_assets(const std::filesystem::path& dir, bool optional);

// Source text defining ravo_desktop::config::embedded::<function>() over `set`.
// The same set always renders to the same bytes.
std::string render_table_source(const AssetSet& set, std::string_view function);

// Slot count (a power of two) and seed for which every key has its own slot.
struct SlotLayout {
    std::uint64_t seed = 0;
    std::vector<std::int32_t> slots;
};
SlotLayout layout_slots(const std::vector<std::string_view>& keys);

}  // namespace ravo_tools
