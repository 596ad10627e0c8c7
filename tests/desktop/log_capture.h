// Routes the process-wide logger into an unlinked temporary file, so a test
// can read exactly what a call logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "desktop/log/log.h"

namespace test_support {

// The capture's file; the first call installs the logger with no colour and
// the filter of `filter_text` (a RAVO_LOG text; nullptr: the default).
inline int log_capture_fd(const char* filter_text = nullptr) {
    static const int fd = [filter_text] {
        char path[] = "/tmp/ravo-test-log-XXXXXX";
        int f = mkstemp(path);
        if (f < 0) std::abort();
        unlink(path);
        if (!ravo_desktop::log::install({ravo_desktop::log::select_filter(filter_text), false, f})) std::abort();
        return f;
    }();
    return fd;
}

// Captures every level from here on, for a test that searches all of the log;
// call before the first take_log.
inline void capture_every_level() { (void)log_capture_fd("trace"); }

// What was logged since the previous call; the first call installs the
// logger with the application's default filter unless a filter was chosen.
inline std::string take_log() {
    const int fd = log_capture_fd();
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
