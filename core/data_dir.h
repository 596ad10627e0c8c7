// The per-user data directory ~/.ravo and the entries this application uses,
// the XDG data home and the running executable. Nothing is cached: every
// call looks them up again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace ravo_core {

using Path = std::filesystem::path;

// HOME when set and not empty, else the password database's home of the
// real user; nothing when neither gives one.
std::optional<Path> home_directory();

// XDG_DATA_HOME when it is absolute (a relative one is invalid and ignored),
// else ~/.local/share of an absolute home; nothing when neither is there.
std::optional<Path> xdg_data_home();

// The path of the running executable, from /proc/self/exe.
std::expected<Path, std::error_code> running_executable();

// Finds the home directory, creates ~/.ravo when missing and sets its mode
// to 0700 (a refused mode change is ignored).
std::expected<Path, CoreError> ensure_data_dir();
std::expected<Path, CoreError> socket_token_path();
std::expected<Path, CoreError> manifest_path();
// The daemon's bearer token in `token_file` (socket_token_path()), read
// afresh: only a regular file of at most 4 KiB, never through a symbolic
// link, never blocking on a FIFO; UTF-8, trimmed of White_Space. Nothing when
// there is no usable token.
std::optional<std::string> read_socket_token(const Path& token_file);

// ~/.ravo/backups, created with missing parents; its mode is left alone.
std::expected<Path, CoreError> backups_dir();

// 32 bytes of the kernel's random source as 64 lower-case hex characters.
std::string generate_hex_token();

// Whether `key` looks like an account API key: at least 20 bytes, the
// account service's prefix, then only ASCII letters, digits, '_' and '-'.
bool check_key_format(std::string_view key);

// The two letters and '-' that every account key starts with.
std::string_view key_prefix();

}  // namespace ravo_core
