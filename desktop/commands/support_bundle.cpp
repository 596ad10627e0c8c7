/*
 * Collects the manifest and the daemon's logs, activity and diagnostics into a zip in the user's
 * Downloads folder. `export_support_bundle` fetches the data, reads the socket token and has each
 * text masked before it becomes an entry; `build_archive` stores entries as they come, so masking
 * cannot wait until later. `write_bundle` builds the archive in memory, writes it to a temporary
 * file in the target folder and renames that to the first free name. A failed fetch costs one
 * entry, while a failure to find the folder or write the file ends the export with an `IpcError`.
 */
#include "desktop/commands/support_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "desktop/commands/commands.h"

namespace ravo_desktop::commands {

namespace json = ravo_core::json;
using ravo_core::Timestamp;

// The zip format's method number for deflate; the build stops if libzip's constant differs.
static_assert(ZIP_CM_DEFLATE == 8);

namespace {

constexpr std::string_view redacted_mark = "\u2026REDACTED\u2026";
// Counted after the prefix: 16 body bytes leave the text alone, 17 make it a key to mask.
constexpr std::size_t key_body_min = 17;
constexpr std::uint32_t bundle_log_lines = 500;
constexpr std::uint64_t bundle_activity_limit = 100;

std::string os_text(int err) { return std::strerror(err); }

// ---------------------------------------------------------------- files

// A regular file's bytes; nothing for a missing, unreadable or special file
// (O_NONBLOCK: a FIFO in its place must not hang the export).
std::optional<std::string> read_regular_file(const Path& path) {
    ravo_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    // Asked of the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An error midway drops what was read so far: the caller gets the whole file or nothing.
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Moves `from` to `to` unless `to` exists; false with EEXIST when it does.
bool rename_no_replace(const Path& from, const Path& to, int& err) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    err = errno;
    // These two can mean that the flag is not supported, so a link is worth trying. Other errors,
    // EEXIST among them, go straight back.
    if (err != EINVAL && err != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// The archive's bytes are built in memory, then go to a temporary file that
// only the finished archive leaves under its real name.
class TempFile {
public:
    // Created exclusively, never through a link, and private: it holds logs.
    static std::expected<TempFile, int> create(const Path& directory) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            Path path = directory / (".ravo-support-" + ravo_core::generate_hex_token().substr(0, 16) + ".part");
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) return TempFile(std::move(path), fd);
            // Only a name clash is worth another token; a missing or read-only folder would fail
            // again.
            if (errno != EEXIST) return std::unexpected(errno);
        }
        return std::unexpected(EEXIST);
    }
    TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
        // A moved-from path has no promised value. Left non-empty, it would make the old object's
        // destructor delete the file the new one now owns.
        other.path_.clear();
    }
    ~TempFile() {
        // Cleans up after each failure in `write_bundle` once the file exists; `release` turns it
        // off by emptying the path.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const Path& path() const { return path_; }
    int close() { return fd_.close(); }
    void release() { path_.clear(); }  // it has its real name now

private:
    TempFile(Path path, int fd) : path_(std::move(path)), fd_(fd) {}
    Path path_;
    ravo_core::UniqueFd fd_;
};

// ---------------------------------------------------------------- zip in memory

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipSourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string zip_error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    // Comes after the copy into `text`, because the message may be stored in the error this frees.
    zip_error_fini(error);
    return text;
}

// libzip 1.7 works out, on its first open, which source operations writing
// needs, in two unlocked statics: a second first open at the same moment can
// see one of them set, the other not, and call our buffer read-only. Opens
// take turns; they are cheap next to building the entries.
zip_t* open_for_writing(zip_source_t* buffer, zip_error_t* error) {
    static std::mutex opening;
    std::lock_guard lock(opening);
    return zip_open_from_source(buffer, ZIP_TRUNCATE, error);
}

// The finished archive's bytes, or "zip finish: ...".
std::expected<std::string, IpcError> build_archive(const std::vector<BundleEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, ZipSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) return std::unexpected(IpcError::internal("zip finish: " + zip_error_text(&error)));
    std::unique_ptr<zip_t, ZipDiscard> archive(open_for_writing(buffer.get(), &error));
    if (!archive) return std::unexpected(IpcError::internal("zip finish: " + zip_error_text(&error)));
    // Must directly follow the successful open: until it runs, `buffer` and `archive` stand for
    // one reference, and a return in between would free it twice. The second reference also keeps
    // the buffer alive after `zip_close`, so that the finished bytes can be read below.
    zip_source_keep(buffer.get());  // the archive takes one reference and drops it when closed

    const ZipEntryOptions options;
    for (const auto& entry : entries)
        if (auto added = add_zip_entry(archive.get(), entry.name, entry.content, options); !added)
            return std::unexpected(added.error());
    // The entries are compressed and written here, not when they were added. A failed close leaves
    // the archive open, so its error text can still be read and `archive` discards it.
    if (zip_close(archive.get()) != 0)
        return std::unexpected(IpcError::internal(std::string("zip finish: ") + zip_strerror(archive.get())));
    archive.release();  // closed, and freed by zip_close

    zip_stat_t st;
    zip_stat_init(&st);
    // `valid` tells which fields libzip filled in; `size` may be used only when its bit is set.
    if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(buffer.get()) != 0)
        return std::unexpected(IpcError::internal("zip finish: " + zip_error_text(zip_source_error(buffer.get()))));
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), st.size);
    zip_source_close(buffer.get());
    // `bytes` was filled with zeros to its full size, so a shorter read would leave a tail of
    // zeros in the archive.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
        return std::unexpected(IpcError::internal("zip finish: short read of the archive"));
    return bytes;
}

bool key_body_byte(char c) {
    // Plain ASCII ranges, whatever the locale. A quote, a backslash or a byte of a multi-byte
    // UTF-8 character ends the run, so a key in a JSON string stops at the closing quote.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
    // An empty needle would match without moving `from`, and the loop would not end.
    if (needle.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + needle.size();
    }
    // A match moves `from` past at least one byte, so zero means there was none. With "XX"
    // replaced by "-", "aXXb" leaves `from` at 3 and gives "a-b".
    if (from == 0) return text;
    out.append(text, from);
    return out;
}

std::string unescape_backslashes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The byte after a backslash is kept as it is: a backslash before n gives the letter n,
        // not a line break.
        if (text[i] == '\\') {
            if (++i == text.size()) break;  // a trailing backslash is dropped
        }
        out += text[i];
    }
    return out;
}

// `relative` under `home` with its "." and ".." resolved, when that is still
// below the home (the home itself is not); the path is not looked at on disk.
std::optional<Path> inside_home(const Path& home, std::string_view relative) {
    if (relative.empty()) return std::nullopt;
    Path base = home.lexically_normal();
    // "/home/u/" is cut to "/home/u", so both spellings have the same components; "/" has no
    // relative part and stays.
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    Path joined = (base / relative).lexically_normal();
    auto below = joined.lexically_relative(base);
    // Under /home/u, "a/../b" comes out as "b" and passes. "../x" stays "../x" and "a/.." becomes
    // ".", so both are refused.
    if (below.empty() || *below.begin() == "." || *below.begin() == "..") return std::nullopt;
    return joined;
}

}  // namespace

// ---------------------------------------------------------------- pure parts

std::string display_path(const Path& path) { return ravo_core::lossy_utf8(path.native()); }

Path user_config_dir(const char* xdg_config_home, const Path& home) {
    // Only an absolute value counts; an unset, empty or relative one falls back to ~/.config.
    if (xdg_config_home && xdg_config_home[0] == '/') return xdg_config_home;
    return home / ".config";
}

// The last usable line wins. A later line that is malformed or leads out of the home does not undo
// an earlier find.
std::optional<Path> downloads_dir_from_user_dirs(std::string_view text, const Path& home) {
    std::optional<Path> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Blanks only: a line that ends in CR is not read.
        constexpr std::string_view blanks = " \t";
        if (ravo_core::trim_ascii_space(line.substr(0, equals), blanks) != "XDG_DOWNLOAD_DIR") continue;
        std::string_view quoted = ravo_core::trim_ascii_space(line.substr(equals + 1), blanks);
        // A lone quote is both the first and the last character; the length test keeps `size() -
        // 2` from wrapping around.
        if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') continue;
        std::string_view value = std::string_view(quoted).substr(1, quoted.size() - 2);
        if (value.starts_with("$HOME/")) {
            // Extra slashes would make the rest absolute and leave the home.
            std::string rest = unescape_backslashes(value.substr(6));
            std::string_view relative = rest;
            // When the rest is nothing but slashes the search gives npos, which `min` cuts to the
            // length; `inside_home` then refuses the empty remainder.
            relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
            if (auto inside = inside_home(home, relative)) found = std::move(*inside);
        }
        else if (value.starts_with('/')) found = Path(unescape_backslashes(value));
    }
    return found;
}

std::string bundle_file_name(Timestamp at, unsigned attempt) {
    std::time_t seconds = static_cast<std::time_t>(at.unix_seconds);
    std::tm tm{};
    // UTC, to match the Z in the stamp, and the re-entrant form, since exports can run on several
    // workers at once.
    gmtime_r(&seconds, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string name = "ravo-support-" + std::string(stamp);
    // The first attempt has no number: at Unix time 0, attempt 1 gives
    // "ravo-support-19700101T000000Z.zip" and attempt 2 ends in "Z-2.zip".
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name + ".zip";
}

// Keeps the prefix, so a reader sees that a key stood there. The mark begins with a byte outside
// the key body, so a second pass of `redact_secrets` finds a body of length zero and leaves the
// placeholder alone.
std::string key_placeholder() { return std::string(ravo_core::key_prefix()) + std::string(redacted_mark); }

std::string redact_secrets(std::string_view text, std::string_view socket_token) {
    const std::string_view prefix = ravo_core::key_prefix();
    const std::string placeholder = key_placeholder();
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        std::size_t end = at + prefix.size();
        while (end < text.size() && key_body_byte(text[end])) ++end;
        // `from` stays put, so a match that is too short is copied along with the text around it
        // by a later append.
        if (end - at - prefix.size() < key_body_min) continue;
        out.append(text, from, at - from);
        out += placeholder;
        from = end;
        // The loop searches on from `at + 1`, which is then `end`, the first byte after the masked
        // key.
        at = end - 1;
    }
    out.append(text, from);
    return replace_all(std::move(out), socket_token, redacted_mark);
}

std::string mask_manifest(std::string_view bytes, std::string_view socket_token) {
    // The top-level `api_key` is replaced by name, whatever its value looks like. If the bytes
    // cannot be rewritten as JSON, they go on as they are and only the text search in
    // `redact_secrets` applies.
    auto sorted = json::write_sorted(bytes, true, [](std::string_view path) {
        json::MemberEdit change;
        if (path == "api_key") change.string_value = key_placeholder();
        return change;
    });
    return redact_secrets(sorted ? *sorted : bytes, socket_token);
}

// ---------------------------------------------------------------- archive

std::expected<void, IpcError> add_zip_entry(zip_t* archive, std::string_view name, std::string_view content,
                                            const ZipEntryOptions& options) {
    auto start_failed = [&] { return std::unexpected(IpcError::internal(std::string("zip start_file: ") + zip_strerror(archive))); };
    // The archive reads the bytes only when it is finished: it gets its own
    // copy. An empty entry gets none: libzip never takes (or frees) a
    // zero-length buffer.
    void* copy = nullptr;
    if (!content.empty()) {
        // Allocated with malloc because libzip, told to take the buffer over, releases it with
        // free.
        copy = std::malloc(content.size());
        if (!copy) return std::unexpected(IpcError::internal("zip write: " + os_text(ENOMEM)));
        std::memcpy(copy, content.data(), content.size());
    }
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), copy ? 1 : 0);
    if (!source) {
        std::free(copy);
        return std::unexpected(IpcError::internal(std::string("zip write: ") + zip_strerror(archive)));
    }
    std::string entry_name(name);
    zip_int64_t index = zip_file_add(archive, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // A failed add leaves the source with the caller; freeing it also frees the copy it took
        // over.
        zip_source_free(source);
        return start_failed();
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, options.compression_method, options.compression_level) != 0 ||
        zip_file_set_dostime(archive, at, options.dos_time, options.dos_date, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, options.external_attributes) != 0)
        return start_failed();
    return {};
}

std::expected<Path, IpcError> write_bundle(const Path& directory, const std::vector<BundleEntry>& entries, Timestamp at) {
    const Path first = directory / bundle_file_name(at, 1);
    // Built before anything is created in the folder, so a zip error leaves no file behind.
    auto bytes = build_archive(entries);
    if (!bytes) return std::unexpected(bytes.error());

    // Made in the target folder itself, since a rename cannot cross file systems.
    auto temp = TempFile::create(directory);
    if (!temp) return std::unexpected(IpcError::internal("create " + first.string() + ": " + os_text(temp.error())));
    int err = 0;
    if (auto written = ravo_core::write_all(temp->fd(), *bytes); !written)
        return std::unexpected(IpcError::internal("zip write: " + os_text(written.error())));
    // Flushed and closed before the file gets its real name, so a write error that shows up late
    // still prevents the rename.
    if (::fsync(temp->fd()) != 0 || temp->close() != 0)
        return std::unexpected(IpcError::internal("zip finish: " + os_text(errno)));

    for (unsigned attempt = 1; attempt <= 1000; ++attempt) {
        Path path = directory / bundle_file_name(at, attempt);
        if (rename_no_replace(temp->path(), path, err)) {
            temp->release();
            return path;
        }
        // Only a taken name is worth the next number; other errors would come back for each name.
        if (err != EEXIST) break;
    }
    return std::unexpected(IpcError::internal("create " + first.string() + ": " + os_text(err)));
}

std::expected<Path, IpcError> export_support_bundle(const client::IpcClient& client) {
    // Each fetch is best effort: a failed one only leaves its entry out.
    auto logs = client::tail_logs(client, bundle_log_lines);
    auto activity = client::list_activity(client, bundle_activity_limit);
    auto diagnostics = client::get_diagnostics(client, true);

    auto data_dir = ravo_core::ensure_data_dir();
    if (!data_dir) return std::unexpected(IpcError::internal("manifest path: " + ravo_core::display_core_error(data_dir.error())));
    // Read before the first entry is made, because each text is searched for it.
    std::string token = ravo_core::read_socket_token(*data_dir / "socket-token").value_or("");

    std::vector<BundleEntry> entries;
    entries.push_back({"manifest.json", mask_manifest(read_regular_file(*data_dir / "manifest.json").value_or(""), token)});
    // Masks the final serialized text, the very bytes that are stored. A text that could not be
    // serialized leaves its entry out, like a failed fetch.
    auto add = [&](std::string name, const json::Result<std::string>& text) {
        if (text) entries.push_back({std::move(name), redact_secrets(*text, token)});
    };
    if (logs) add("logs.json", ravo_core::serialize_log_tail_pretty(*logs));
    if (activity) add("activity.json", ravo_core::serialize_activity_list_pretty(*activity));
    if (diagnostics) add("diagnostics.json", ravo_core::serialize_diagnostics_pretty(*diagnostics));

    const std::string no_downloads = "no Downloads directory on this platform";
    auto home = ravo_core::home_directory();
    if (!home) return std::unexpected(IpcError::internal(no_downloads));
    Path user_dirs = user_config_dir(std::getenv("XDG_CONFIG_HOME"), *home) / "user-dirs.dirs";
    auto downloads = downloads_dir_from_user_dirs(read_regular_file(user_dirs).value_or(""), *home);
    // A home without a user-dirs file (no desktop session ever wrote one)
    // still has the folder every desktop names Downloads.
    if (std::error_code ec; !downloads && std::filesystem::is_directory(*home / "Downloads", ec))
        downloads = *home / "Downloads";
    if (!downloads) return std::unexpected(IpcError::internal(no_downloads));

    // The time is taken once, so names tried after a clash differ only in their number.
    return write_bundle(*downloads, entries, Timestamp::now());
}

std::vector<Command> support_bundle_commands() {
    return {
        command("export_support_bundle", Kind::async, Managed::app_state, [](Call& call) -> std::optional<Reply> {
            auto path = export_support_bundle(call.state->client);
            if (!path) return reply_error(path.error());
            // `reply_value` would refuse a path that is not UTF-8 although the bundle is already
            // written; the lossy text still tells the page where it is.
            return Reply{true, shell::json_string(display_path(*path))};
        }),
    };
}

}  // namespace ravo_desktop::commands
