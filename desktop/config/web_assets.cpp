/*
 * Answers page requests from a static table of compressed files. A request path is cut, decoded
 * and turned into a short list of candidate keys; the first key in the table is decompressed and
 * returned with a content type, and HTML also gets a policy carrying its script hashes. Table
 * reads go through one hash probe and share no mutable state, so the only lock guards the record
 * of paths already warned about. A failed lookup ends in a logged warning and an error response.
 */
#include "desktop/config/web_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/csp.h"
#include "core/text.h"
#include "desktop/config/asset_key_hash.h"
#include "desktop/log/log.h"

namespace ravo_desktop::config {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// The size test comes first because substr would otherwise be given a wrapped-around start for a
// text shorter than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::uint8_t> text_body(std::string_view text) {
    return {text.begin(), text.end()};
}

// One warning per path: a page retrying a missing file must not flood the
// log, and the set stays small even when every request names a new path.
void log_missing_asset(const std::string& path, std::string_view reason) {
    constexpr std::size_t max_remembered = 256;
    static std::mutex mutex;
    static std::unordered_set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        // The size test runs before the insert, so once 256 distinct paths are held no further
        // path is added or logged. The lock ends with this block, which keeps the log write
        // outside it.
        if (logged.size() >= max_remembered || !logged.insert(path).second) return;
    }
    ravo_desktop::log::warn("ravo_desktop::assets", "asset not found", {{"path", path}, {"reason", reason}});
}

}  // namespace

// The decompressed size is not stored, so the buffer starts at the compressed size and doubles as
// needed: 100 stored bytes that expand to 350 go through buffers of 100, 200 and 400 before the
// final trim to 350.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
    Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.resize(stored.size());
    std::size_t avail_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t written = 0;
    for (;;) {
        // A resize may move the buffer, so next_out is computed again from `written` on each pass.
        // The floor of 64 matters for empty input, where doubling zero would never make room.
        if (written == out.size()) out.resize(out.size() < 64 ? 64 : out.size() * 2);
        std::size_t avail_out = out.size() - written;
        std::uint8_t* next_out = out.data() + written;
        BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                              &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // Trailing bytes after the stream mean the entry is not what was stored.
            if (avail_in != 0) return std::nullopt;
            out.resize(written);
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // error, or input ended inside the stream
    }
}

bool WebAssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

// The mask picks a slot only if the slot count is a power of two: with 8 slots, a hash of 29 gives
// 29 & 7 = 5. An unknown key can land on an occupied slot, so the full key comparison decides.
const WebAssetEntry* WebAssetTable::find(std::string_view key) const {
    if (data_->slots.empty()) return nullptr;
    std::uint64_t h = asset_key_hash(data_->seed, key);
    std::int32_t index = data_->slots[h & (data_->slots.size() - 1)];
    if (index < 0) return nullptr;
    const WebAssetEntry& entry = data_->entries[static_cast<std::size_t>(index)];
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> WebAssetTable::lookup(std::string_view key) const {
    const WebAssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    return brotli_decompress(entry->stored);
}

std::vector<std::string_view> WebAssetTable::page_hashes(std::string_view key) const {
    // The returned views point into the table's data, not into copies. An unknown key still yields
    // the global hashes, and duplicates are kept.
    std::vector<std::string_view> out(data_->global_hashes.begin(), data_->global_hashes.end());
    if (const WebAssetEntry* entry = find(key)) {
        out.insert(out.end(), entry->page_hashes.begin(), entry->page_hashes.end());
    }
    return out;
}

std::string page_policy(std::string_view text, std::span<const std::string_view> hashes) {
    namespace csp = ravo_core::csp;
    auto policy = csp::parse(text);
    auto* scripts = csp::find(policy, "script-src");
    // A policy without script-src gets one at the end, so the hashes always have a directive to
    // join. The pointer is taken from emplace_back, after any reallocation, and the list does not
    // grow again.
    if (!scripts) scripts = &policy.emplace_back(csp::Directive{"script-src", {}});
    auto& sources = scripts->sources;
    if (std::none_of(sources.begin(), sources.end(), [](const std::string& s) { return csp::same_source(s, "'self'"); }))
        sources.insert(sources.begin(), "'self'");
    sources.insert(sources.end(), hashes.begin(), hashes.end());
    return csp::write(policy);
}

std::string_view content_type_for(std::string_view key) {
    struct Row {
        std::string_view extension, type;
    };
    static constexpr Row rows[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},     {".webp", "image/webp"},    {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".json", "application/json"},
    };
    // The dot is part of each extension, so "a.mjs" does not match ".js" and row order does not
    // matter. The comparison is case-sensitive: "a.PNG" falls through to the default type.
    for (const Row& row : rows) {
        if (ends_with(key, row.extension)) return row.type;
    }
    return "application/octet-stream";
}

WebResponse serve_web_asset(const WebAssetTable& table, std::string_view policy,
                            std::string_view request_path) {
    // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path
    // instead of starting a query.
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = ravo_core::percent_decode(raw);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);

    auto as_key = [](std::string candidate) {
        return candidate.starts_with('/') ? candidate : "/" + candidate;
    };
    // Order is priority. "/shell/?x=1" becomes "shell" and tries "/shell", "/shell.html",
    // "/shell/index.html", then "/index.html"; a bare "/" becomes empty and reaches "/index.html"
    // third. The last candidate makes an unknown path answer with the root page when the table has
    // one.
    const std::string candidates[] = {
        as_key(path), as_key(path + ".html"), as_key(path + "/index.html"), as_key("index.html"),
    };
    auto found = std::find_if(std::begin(candidates), std::end(candidates),
                              [&table](const std::string& key) { return table.contains(key); });
    std::optional<std::vector<std::uint8_t>> bytes;
    // Only the first key found is decompressed. If its bytes are damaged, later candidates are not
    // tried, and `found` lets the warning tell the two failures apart.
    if (found != std::end(candidates)) bytes = table.lookup(*found);
    if (bytes) {
        const std::string& key = *found;
        WebResponse response;
        response.content_type = std::string(content_type_for(key));
        if (ends_with(key, ".html")) {
            std::vector<std::string_view> hashes = table.page_hashes(key);
            response.content_security_policy = page_policy(policy, hashes);
        }
        response.body = std::move(*bytes);
        return response;
    }
    log_missing_asset(path, found == std::end(candidates) ? "no such entry" : "stored bytes do not decompress");
    return WebResponse{500, "text/plain", std::nullopt, text_body("asset not found: " + path)};
}

}  // namespace ravo_desktop::config
