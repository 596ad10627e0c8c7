/*
 * Opens a path, checks what was opened, and reads it into a string whose length never passes the
 * cap by more than one byte. Type and size come from fstat on the descriptor, so replacing the
 * path after the open changes nothing. That size is a first estimate: the loop reads on to end of
 * file and checks the cap again. Failures come back as a kind and an errno, which text() turns
 * into a message.
 */
#include "core/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/unique_fd.h"

namespace ravo_core {

std::string FileReadError::text() const {
    switch (kind) {
        case Kind::missing: return std::error_code(ENOENT, std::generic_category()).message();
        case Kind::not_regular:
            // A directory brings EISDIR along; the other kinds of non-regular file carry 0, so
            // they get the fixed text.
            if (error == EISDIR) return std::error_code(EISDIR, std::generic_category()).message();
            return "not a regular file";
        case Kind::too_large: return "file is larger than allowed";
        case Kind::io: break;
    }
    return std::error_code(error, std::generic_category()).message();
}

std::expected<std::string, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes) {
    using Kind = FileReadError::Kind;
    // O_NONBLOCK: opening a FIFO planted at the path must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // A symbolic link in the last component makes the open fail with ELOOP, which is reported as
    // io, not as missing.
    if (!fd) {
        int error = errno;
        return std::unexpected(FileReadError{error == ENOENT ? Kind::missing : Kind::io, error});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileReadError{Kind::io, errno});
    // Opening a directory read-only succeeds, so directories are caught here and not by the open.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(FileReadError{Kind::not_regular, S_ISDIR(st.st_mode) ? EISDIR : 0});
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(FileReadError{Kind::too_large, 0});

    // Room for what fstat saw and one byte more, to notice a file that grew.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        // A full buffer is not yet end of file. With a cap of 100 and a 10-byte file the buffer
        // starts at 11 and can grow to 22, 44, 88 and 101; filling all 101 proves the file too
        // large.
        if (got == bytes.size()) {
            if (got > max_bytes) return std::unexpected(FileReadError{Kind::too_large, 0});
            bytes.resize(std::min(max_bytes + 1, bytes.size() * 2));
        }
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FileReadError{Kind::io, errno});
        // The growth step keeps the requested length above zero, so 0 here means end of file.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return std::unexpected(FileReadError{Kind::too_large, 0});
    bytes.resize(got);
    return bytes;
}

}  // namespace ravo_core
