// Helpers shared by the configuration tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config/web_assets.h"

namespace ravo_desktop::config::embedded {
WebAssetTable fixture_web_assets();
}

namespace config_test {

inline const std::filesystem::path fixture_dir = RAVO_FIXTURE_DIR;

// Reads raw bytes without line end conversion. A path that cannot be opened gives an empty string,
// not an error, so it shows up as a mismatch in the caller's comparison.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Computed here with OpenSSL directly, independent of the generator's code.
inline std::string sha256_source(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 32-byte digest becomes 44 base64 characters and EVP_EncodeBlock adds a NUL after them,
    // so 64 bytes are enough. n is 44 and leaves the NUL out.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace config_test
