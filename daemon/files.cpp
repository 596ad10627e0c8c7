/*
 * Replaces files atomically and settles one token that processes starting together can share. Both
 * public functions first write and sync a complete temp file in the target's directory. Renaming
 * it overwrites the target, which suits replacement; hard-linking it fails if the name is taken,
 * which suits first creation. Error text comes from errno, so it is built, or errno saved, before
 * unlink can change it.
 */
#include "daemon/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/data_dir.h"

namespace ravo_daemon {

namespace {

std::string errno_text(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// One write may take only part of the data: if 40 of 64 bytes go out, the loop retries with the
// last 24. A result of 0 counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A new 0600 file beside `path`, already holding `content` and synced.
std::expected<std::string, std::string> write_temp_beside(const std::filesystem::path& path, std::string_view content) {
    // mkostemp fills in the X's in place, so `temp` then holds the real name. Staying in the same
    // directory matters because rename and link cannot cross file systems.
    std::string temp = path.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (!fd) return std::unexpected(errno_text("cannot create a file beside", path));
    if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
        std::string error = errno_text("cannot write", temp);
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    return temp;
}

// Best effort: the new name is already in place, so a failure here is not reported.
void sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

enum class ReadOutcome { ok, missing, failed };

// Appends to `out`. A symbolic link fails to open with ELOOP, so it counts as failed, not missing.
// 65536 bytes still pass; one more fails with EFBIG.
ReadOutcome read_small_file(const std::filesystem::path& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadOutcome::failed;
        if (n == 0) return ReadOutcome::ok;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 65536) {
            errno = EFBIG;
            return ReadOutcome::failed;
        }
    }
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content) {
    auto temp = write_temp_beside(path, content);
    if (!temp) return std::unexpected(temp.error());
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        std::string error = errno_text("cannot replace", path);
        ::unlink(temp->c_str());
        return std::unexpected(error);
    }
    sync_directory(path.parent_path());
    return {};
}

std::expected<std::string, std::string> ensure_socket_token(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string text;
        switch (read_small_file(path, text)) {
            case ReadOutcome::failed: return std::unexpected(errno_text("cannot read", path));
            case ReadOutcome::ok: {
                std::string token = trim(text);
                if (!token.empty()) return token;
                // The blank file already holds the name, so link would fail with EEXIST; this case
                // needs the rename.
                auto fresh = ravo_core::generate_hex_token();
                if (auto r = replace_file(path, fresh); !r) return std::unexpected(r.error());
                return fresh;
            }
            // Leaves only the switch; creation follows below.
            case ReadOutcome::missing: break;
        }
        // Linking a complete temp file into place never clobbers a token that
        // another starting daemon wrote first, and never shows a half-written one.
        auto fresh = ravo_core::generate_hex_token();
        auto temp = write_temp_beside(path, fresh);
        if (!temp) return std::unexpected(temp.error());
        int linked = ::link(temp->c_str(), path.c_str());
        // The unlink runs on success too: the token then lives on under its second name, `path`.
        int link_errno = errno;
        ::unlink(temp->c_str());
        if (linked == 0) {
            sync_directory(path.parent_path());
            return fresh;
        }
        // On EEXIST another process created the file first, so the next pass reads it.
        if (link_errno != EEXIST) {
            errno = link_errno;
            return std::unexpected(errno_text("cannot create", path));
        }
    }
    return std::unexpected("cannot settle the token file " + path.string());
}

}  // namespace ravo_daemon
