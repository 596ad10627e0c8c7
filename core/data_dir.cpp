/*
 * Finds the per-user directories, creates the private data directory, and makes and checks the
 * secrets that go with it. The path functions build on each other: home_directory feeds
 * ensure_data_dir, which runs before each of the entry paths is handed out. So asking for a path
 * can create the directory, and a failure there is passed on unchanged.
 */
#include "core/data_dir.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/bounded_file.h"
#include "core/json.h"
#include "core/text.h"

#ifndef RAVO_KEY_PREFIX
// A build may define another prefix, but check_key_format compares exactly three bytes with it, so
// a prefix of another length would make every key fail.
#define RAVO_KEY_PREFIX "rv-"
#endif

namespace ravo_core {

namespace fs = std::filesystem;

std::optional<Path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives a return of 0 and a null `found`, so both are tested. The
    // strings of `entry` lie in `buf`, which is why the result is copied out.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<Path> xdg_data_home() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return Path(data);
    auto home = home_directory();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".local" / "share";
}

std::expected<Path, std::error_code> running_executable() {
    std::error_code ec;
    Path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return path;
}

// A missing file, an oversized one, invalid UTF-8 and blank text all end as nothing; the caller
// cannot tell them apart.
std::optional<std::string> read_socket_token(const Path& token_file) {
    constexpr std::size_t max_token_bytes = 4096;
    auto text = read_bounded_file(token_file, max_token_bytes);
    if (!text || !json::valid_utf8(*text)) return std::nullopt;
    auto token = trim_unicode_space(*text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::expected<Path, CoreError> ensure_data_dir() {
    auto home = home_directory();
    if (!home) return std::unexpected(CoreError::message("no home directory"));
    Path dir = *home / ".ravo";
    // Every daemon request comes through here: a directory already private
    // costs one stat, not a create attempt and a mode write.
    struct stat st {};
    // The mask 07777 takes in the set-ID and sticky bits, so a mode such as 02700 goes the long
    // way and is set again.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) return dir;
    std::error_code ec;
    // An existing directory is no error here, so one with the wrong mode still reaches the chmod.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    ::chmod(dir.c_str(), 0700);  // a refusal (another owner) is not our failure
    return dir;
}

std::expected<Path, CoreError> socket_token_path() {
    auto dir = ensure_data_dir();
    if (!dir) return dir;
    return *dir / "socket-token";
}

std::expected<Path, CoreError> manifest_path() {
    auto dir = ensure_data_dir();
    if (!dir) return dir;
    return *dir / "manifest.json";
}

std::expected<Path, CoreError> backups_dir() {
    auto dir = ensure_data_dir();
    if (!dir) return dir;
    Path backups = *dir / "backups";
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) return std::unexpected(CoreError::io(ec));
    return backups;
}

std::string generate_hex_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues at
    // `got` until all 32 are filled. Any other error aborts the process, so no partly filled token
    // is returned.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "Error: %s\n", std::strerror(errno));
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", two characters for each of the 32 bytes.
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

std::string_view key_prefix() { return RAVO_KEY_PREFIX; }

bool check_key_format(std::string_view key) {
    // The 20 bytes include the prefix. The size test comes first, so a short key is refused before
    // its contents are looked at.
    if (key.size() < 20 || key.substr(0, 3) != key_prefix()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace ravo_core
