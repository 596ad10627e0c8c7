// File helpers of the stand-in daemon: an owned descriptor, atomic
// replacement of a file, and the bearer-token file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace ravo_daemon {

using ravo_core::UniqueFd;

// Writes `content` to a fresh 0600 file beside `path` and renames it over
// `path`, so readers see the old file or the new one, never a torn one.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content);

// Reads the token at `path`, trimmed of white space. A missing file is created
// (mode 0600, never through a symbolic link) with a fresh 64-hex token, and
// one holding only white space is replaced by one. Errors say what failed.
std::expected<std::string, std::string> ensure_socket_token(const std::filesystem::path& path);

}  // namespace ravo_daemon
