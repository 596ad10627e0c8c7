// ravo-daemon [--port N] [--test-control]
//
// The stand-in daemon: serves the daemon API on 127.0.0.1 (port 7878 unless
// given; 0 picks a free one), prints "listening on 127.0.0.1:<port>" once
// ready, logs one line per request to stderr, and stops with status 0 on
// SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/core_error.h"
#include "core/data_dir.h"
#include "daemon/api_server.h"
#include "daemon/demo_state.h"
#include "daemon/files.h"

namespace {

struct Options {
    std::uint16_t port = 7878;
    bool test_control = false;
};

int usage(const char* message) {
    std::fprintf(stderr, "ravo-daemon: %s\nusage: ravo-daemon [--port N] [--test-control]\n", message);
    return 2;
}

bool parse_port(std::string_view text, std::uint16_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

int fail(const std::string& message) {
    std::fprintf(stderr, "ravo-daemon: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--test-control") {
            options.test_control = true;
        } else if (arg == "--port") {
            if (i + 1 >= argc || !parse_port(argv[i + 1], options.port)) return usage("--port needs a number from 0 to 65535");
            ++i;
        } else {
            return usage("unknown argument");
        }
    }

    // Signals are taken by one waiting thread, so stopping runs as plain code
    // rather than inside a handler; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The token is in its file before the port takes connections: a client
    // that connects reads the token the daemon checks, not none.
    auto data_dir = ravo_core::ensure_data_dir();
    if (!data_dir) return fail("data directory: " + ravo_core::display_core_error(data_dir.error()));
    auto token = ravo_daemon::ensure_socket_token(*data_dir / "socket-token");
    if (!token) return fail("socket token: " + token.error());

    ravo_daemon::ApiServer server(options.test_control);
    auto port = server.bind(options.port);
    if (!port) return fail(port.error());

    ravo_daemon::DemoState state(*data_dir, *port);

    std::thread signal_waiter([&] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    });

    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    server.run(state, std::move(*token));

    // Wakes the waiter when the server ended on its own; the signal stays
    // pending for it because every thread blocks it.
    server.stop();
    pthread_kill(signal_waiter.native_handle(), SIGTERM);
    signal_waiter.join();
    return 0;
}
