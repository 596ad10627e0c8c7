// The web pages built into the executable and the rules that serve them.
//
// The table itself is generated at build time by `ravo_embed_assets` (see
// embed_assets.cmake): a collision-free hash table, so a lookup costs one hash
// and one key comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravo_desktop::config {

// One stored file: its key ("/shell/index.html"), its Brotli-compressed bytes
// and, for an HTML page, the hash sources of its inline scripts.
struct WebAssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> stored;
    std::span<const std::string_view> page_hashes;
};

// The generated static data; slots hold an index into `entries` or -1.
struct WebAssetData {
    std::uint64_t seed = 0;
    std::span<const std::int32_t> slots;
    std::span<const WebAssetEntry> entries;  // sorted by key
    std::span<const std::string_view> global_hashes;
};

// A cheap handle on generated static data; safe to share between threads.
class WebAssetTable {
public:
    explicit WebAssetTable(const WebAssetData& data) : data_(&data) {}

    // The plain bytes of the entry with exactly this key, decompressed afresh;
    // nothing when there is no such key or the stored bytes are damaged.
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

    bool contains(std::string_view key) const;

    // The global script hashes, then the page's own when the key is stored.
    std::vector<std::string_view> page_hashes(std::string_view key) const;

    std::span<const WebAssetEntry> entries() const { return data_->entries; }
    std::span<const std::string_view> global_hashes() const { return data_->global_hashes; }

    bool operator==(const WebAssetTable& other) const { return data_ == other.data_; }

private:
    const WebAssetEntry* find(std::string_view key) const;

    const WebAssetData* data_;
};

// Brotli-decompresses `stored`; nothing when the stream is damaged or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

struct WebResponse {
    int status = 200;
    std::string content_type;
    std::optional<std::string> content_security_policy;
    std::vector<std::uint8_t> body;

    bool operator==(const WebResponse&) const = default;
};

// Answers one request of the application scheme. `request_path` is the path
// of the request URI and may still carry a query or a fragment.
WebResponse serve_web_asset(const WebAssetTable& table, std::string_view policy,
                            std::string_view request_path);

// The configured policy with 'self' ensured in script-src and `hashes`
// appended to it; directives joined by "; ".
std::string page_policy(std::string_view policy, std::span<const std::string_view> hashes);

// By extension; "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view key);

// The table of the application's own pages (src/), in the ravo_app_assets library.
namespace embedded {
WebAssetTable app_web_assets();
}

}  // namespace ravo_desktop::config
