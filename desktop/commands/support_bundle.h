// The support bundle: a zip in the user's Downloads directory with the
// daemon's log tail, recent activity, a fresh diagnostics report and the
// install manifest, with account keys and the socket token taken out.
// The pure pieces (directory lookup, masking, names) are here for testing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"
#include "core/timestamp.h"
#include "desktop/client/ipc_client.h"

typedef struct zip zip_t;

namespace ravo_desktop::commands {

using ravo_core::IpcError;
using Path = std::filesystem::path;

// ---------------------------------------------------------------- where it goes

// The configuration directory of the user-directories file: XDG_CONFIG_HOME
// when it is absolute, else ~/.config. `xdg_config_home` may be null.
Path user_config_dir(const char* xdg_config_home, const Path& home);

// The Downloads directory named by the text of a user-dirs.dirs file: the
// last acceptable XDG_DOWNLOAD_DIR line, "$HOME/..." or an absolute path in
// double quotes, a backslash making the next byte literal. A "$HOME/" path
// is taken with its "." and ".." resolved and only while it stays below the
// home (extra slashes included); an absolute path is taken as written.
// Relative values and unquoted values are not acceptable.
std::optional<Path> downloads_dir_from_user_dirs(std::string_view text, const Path& home);

// "ravo-support-20261215T091910Z.zip"; from the second attempt on "-2", "-3"...
// before ".zip", so two exports in one second never share a file.
std::string bundle_file_name(ravo_core::Timestamp at, unsigned attempt);

// The path as text for the user: every byte that is not part of valid UTF-8 becomes U+FFFD.
std::string display_path(const Path& path);

// ---------------------------------------------------------------- what goes in

// The key prefix, then "…REDACTED…": 17 bytes, whatever the key was.
std::string key_placeholder();

// Every run of the key form (the key prefix followed by 17 or more of
// [A-Za-z0-9_-]) becomes the key placeholder, and every occurrence of the
// socket token (when not empty) becomes "…REDACTED…". Keys hidden behind
// JSON escapes are not found; the entries we write never escape those bytes.
std::string redact_secrets(std::string_view text, std::string_view socket_token);

// The manifest entry: a JSON document has its top-level "api_key" value
// replaced by the placeholder and is written indented with every object's
// members in byte order of their keys; bytes that are no JSON document stay
// as they are. Either way redact_secrets runs over the result.
std::string mask_manifest(std::string_view bytes, std::string_view socket_token);

// ---------------------------------------------------------------- the archive

// The options every bundle entry is written with.
struct ZipEntryOptions {
    std::int32_t compression_method = 8;  // deflate
    std::uint32_t compression_level = 6;
    std::uint16_t dos_time = 0x0000;  // 00:00:00
    std::uint16_t dos_date = 0x0021;  // 1980-01-01
    std::uint32_t external_attributes = 0100644u << 16;  // a regular file, mode 0644, as Unix records it
};

// Starts the entry `name` and gives it `content`; "zip start_file: ..." or
// "zip write: ..." on failure. The archive is neither opened nor finished here.
std::expected<void, IpcError> add_zip_entry(zip_t* archive, std::string_view name, std::string_view content,
                                            const ZipEntryOptions& options);

struct BundleEntry {
    std::string name;
    std::string content;
};

// Writes the entries, in order, into a new zip in `directory`, named for
// `at`. The file appears under its name only once it is complete; a failure
// leaves nothing behind. Result: the path written.
std::expected<Path, IpcError> write_bundle(const Path& directory, const std::vector<BundleEntry>& entries,
                                           ravo_core::Timestamp at);

// The whole export: three best-effort daemon fetches, the masked manifest,
// the Downloads directory, the archive. Blocking; runs on a worker.
std::expected<Path, IpcError> export_support_bundle(const client::IpcClient& client);

}  // namespace ravo_desktop::commands
