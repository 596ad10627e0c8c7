/*
 * Turns the manifest file into a Manifest by reading it under a size cap, decoding the JSON
 * through the record codec and then checking the schema number; each failure comes back as a
 * CoreError.
 */
#include "core/manifest.h"

#include "core/bounded_file.h"

namespace ravo_core {

std::expected<Manifest, CoreError> load_manifest(const Path& path) {
    auto bytes = read_bounded_file(path, manifest_max_bytes);
    if (!bytes) {
        switch (bytes.error().kind) {
            case FileReadError::Kind::missing: return Manifest{};
            case FileReadError::Kind::too_large:
                return std::unexpected(CoreError::config_parse(
                    path.string(), "file exceeds the " + std::to_string(manifest_max_bytes) +
                                       "-byte cap; treating as corrupt rather than loading it whole"));
            case FileReadError::Kind::not_regular:
            case FileReadError::Kind::io: break;
        }
        return std::unexpected(CoreError{CoreError::Kind::Io, bytes.error().text(), {}, {}});
    }
    auto manifest = json::read<Manifest>(*bytes);
    if (!manifest) return std::unexpected(CoreError::json(manifest.error()));
    // A file without a schema key keeps the default of 2 and passes, as does an older 1, while 3
    // is refused even though its fields decoded without error.
    if (manifest->schema > manifest_schema) {
        return std::unexpected(CoreError::config_parse(
            path.string(), "manifest schema " + std::to_string(manifest->schema) +
                               " is newer than this binary supports (" + std::to_string(manifest_schema) +
                               "). Upgrade Ravo to read it; refusing to overwrite to avoid data loss."));
    }
    // The returned expression is not a plain local name, so without the move the tools map would
    // be copied.
    return std::move(*manifest);
}

}  // namespace ravo_core
