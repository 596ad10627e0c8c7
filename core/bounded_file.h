// Reading a small file at a path someone else may have replaced: never
// through a symbolic link in the last component, never blocking on a FIFO,
// only a regular file, and never more than a cap held in memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace ravo_core {

struct FileReadError {
    enum class Kind {
        missing,      // nothing at the path
        not_regular,  // a directory, FIFO, device or socket
        too_large,    // more than the cap
        io,           // open or read failed; `error` is the errno
    };
    Kind kind = Kind::io;
    int error = 0;

    // "not a regular file", "Is a directory", the errno's text...
    std::string text() const;
};

// The whole file, read up to its size and never past `max_bytes`.
std::expected<std::string, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes);

}  // namespace ravo_core
