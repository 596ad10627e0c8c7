#include "core/manifest.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ravo_core {

std::expected<Manifest, CoreError> load_manifest(const Path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Manifest{};
        return std::unexpected(CoreError::io(std::error_code(errno, std::generic_category())));
    }
    std::string bytes;
    bytes.resize(kManifestMaxBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return std::unexpected(CoreError::io(std::error_code(err, std::generic_category())));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (got > kManifestMaxBytes) {
        return std::unexpected(CoreError::config_parse(
            path.string(), "file exceeds the " + std::to_string(kManifestMaxBytes) +
                               "-byte cap; treating as corrupt rather than loading it whole"));
    }
    auto manifest = json::read<Manifest>(bytes);
    if (!manifest) return std::unexpected(CoreError::json(manifest.error()));
    if (manifest->schema > kManifestSchema) {
        return std::unexpected(CoreError::config_parse(
            path.string(), "manifest schema " + std::to_string(manifest->schema) +
                               " is newer than this binary supports (" + std::to_string(kManifestSchema) +
                               "). Upgrade Ravo to read it; refusing to overwrite to avoid data loss."));
    }
    return std::move(*manifest);
}

}  // namespace ravo_core
