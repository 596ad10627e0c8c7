// Routes the process-wide logger into an unlinked temporary file, so a test
// can read exactly what a call logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop/log/log.h"

namespace test_support {

// What was logged since the previous call; the first call installs the
// logger with the application's default filter and no colour.
inline std::string take_log() {
    static const int fd = [] {
        char path[] = "/tmp/ravo-test-log-XXXXXX";
        int f = mkstemp(path);
        if (f < 0) std::abort();
        unlink(path);
        if (!ravo_desktop::log::install({ravo_desktop::log::select_filter(nullptr), false, f})) std::abort();
        return f;
    }();
    static off_t offset = 0;
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

}  // namespace test_support
