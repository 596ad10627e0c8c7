#include "tools/asset_embedder.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <system_error>

#include "desktop/config/asset_key_hash.h"
#include "tools/html_scripts.h"

namespace ravo_tools {

namespace fs = std::filesystem;

namespace {

constexpr int brotli_quality = 11;
constexpr int brotli_window = 22;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(path.string() + ": cannot be read");
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected(path.string() + ": cannot be read");
    return bytes;
}

// Every byte outside plain printable ASCII as an octal escape, which never
// runs into the next character the way a hex escape can.
std::string cpp_string(std::string_view text) {
    static constexpr char digits[] = "01234567";
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(ch);
        } else {
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        }
    }
    return out + "\"";
}

}  // namespace

std::string script_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    std::vector<std::uint8_t> out(size == 0 ? plain.size() + 1024 : size);
    std::size_t out_size = out.size();
    BrotliEncoderCompress(brotli_quality, brotli_window, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                          &out_size, out.data());
    out.resize(out_size);
    return out;
}

std::expected<AssetSet, std::string> collect_assets(const fs::path& dir, bool optional) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (optional) return AssetSet{};
        return std::unexpected(dir.string() + ": no such directory");
    }
    if (!fs::is_directory(dir, ec)) return std::unexpected(dir.string() + ": not a directory");

    std::vector<std::pair<std::string, fs::path>> found;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        found.emplace_back("/" + fs::relative(it->path(), dir, ec).generic_string(), it->path());
    }
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    std::sort(found.begin(), found.end());

    AssetSet set;
    for (const auto& [key, path] : found) {
        auto bytes = read_file(path);
        if (!bytes) return std::unexpected(bytes.error());
        AssetFile file{key, {}, {}};
        if (ends_with(key, ".html")) {
            auto scripts = inline_scripts(*bytes);
            if (!scripts) return std::unexpected(path.string() + ": " + scripts.error().message);
            for (std::string_view script : *scripts) file.page_hashes.push_back(script_hash(normalize_newlines(script)));
        }
        if (ends_with(key, ".js")) set.global_hashes.push_back(script_hash(*bytes));
        auto plain = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        file.stored = brotli_compress(plain);
        set.files.push_back(std::move(file));
    }
    return set;
}

SlotLayout layout_slots(const std::vector<std::string_view>& keys) {
    // Twice as many slots as keys keeps the seed search short; the search is
    // deterministic, so the same keys always give the same layout.
    std::size_t size = std::bit_ceil(std::max<std::size_t>(1, keys.size() * 2));
    for (;; size *= 2) {
        std::vector<std::int32_t> slots(size);
        for (std::uint64_t seed = 0; seed < 100000; ++seed) {
            std::fill(slots.begin(), slots.end(), -1);
            bool clash = false;
            for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
                std::int32_t& slot = slots[ravo_desktop::config::asset_key_hash(seed, keys[i]) & (size - 1)];
                clash = slot >= 0;
                slot = static_cast<std::int32_t>(i);
            }
            if (!clash) return {seed, std::move(slots)};
        }
    }
}

std::string render_table_source(const AssetSet& set, std::string_view function) {
    std::vector<std::string_view> keys;
    for (const AssetFile& f : set.files) keys.push_back(f.key);
    SlotLayout layout = layout_slots(keys);

    std::string out;
    out += "// Generated by ravo-embed-assets; do not edit.\n";
    out += "#include <array>\n#include <cstdint>\n#include <string_view>\n\n";
    out += "#include \"desktop/config/web_assets.h\"\n\n";
    out += "namespace {\n\nusing ravo_desktop::config::WebAssetEntry;\n\n";
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        const AssetFile& f = set.files[i];
        out += "// " + std::to_string(i) + ": " + cpp_string(f.key) + "\n";
        out += "constexpr std::array<std::uint8_t, " + std::to_string(f.stored.size()) + "> stored_" +
               std::to_string(i) + " = {";
        for (std::size_t b = 0; b < f.stored.size(); ++b) {
            out += (b % 24 == 0) ? "\n    " : " ";
            out += std::to_string(f.stored[b]) + ",";
        }
        out += "\n};\n";
        out += "constexpr std::array<std::string_view, " + std::to_string(f.page_hashes.size()) + "> page_hashes_" +
               std::to_string(i) + " = {";
        for (const std::string& h : f.page_hashes) out += "\n    " + cpp_string(h) + ",";
        out += "\n};\n\n";
    }
    out += "constexpr std::array<WebAssetEntry, " + std::to_string(set.files.size()) + "> entries = {{";
    for (std::size_t i = 0; i < set.files.size(); ++i) {
        std::string n = std::to_string(i);
        out += "\n    {" + cpp_string(set.files[i].key) + ", stored_" + n + ", page_hashes_" + n + "},";
    }
    out += "\n}};\n\n";
    out += "constexpr std::array<std::string_view, " + std::to_string(set.global_hashes.size()) + "> global_hashes = {";
    for (const std::string& h : set.global_hashes) out += "\n    " + cpp_string(h) + ",";
    out += "\n};\n\n";
    out += "constexpr std::array<std::int32_t, " + std::to_string(layout.slots.size()) + "> slots = {";
    for (std::size_t i = 0; i < layout.slots.size(); ++i) {
        out += (i % 16 == 0) ? "\n    " : " ";
        out += std::to_string(layout.slots[i]) + ",";
    }
    out += "\n};\n\n";
    out += "constexpr ravo_desktop::config::WebAssetData data{" + std::to_string(layout.seed) +
           "u, slots, entries, global_hashes};\n\n";
    out += "}  // namespace\n\n";
    out += "namespace ravo_desktop::config::embedded {\n";
    out += "WebAssetTable " + std::string(function) + "();\n";
    out += "WebAssetTable " + std::string(function) + "() { return WebAssetTable(data); }\n";
    out += "}  // namespace ravo_desktop::config::embedded\n";
    return out;
}

}  // namespace ravo_tools
