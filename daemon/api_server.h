// The loopback HTTP server of the stand-in daemon: bearer-token check, one
// table of routes over DemoState, test scripts, and one log line per request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "core/ipc.h"
#include "daemon/demo_state.h"

namespace ravo_daemon {

// Wakes every waiting handler when the server stops.
class StopSignal {
public:
    // Waits up to `ms`; true when the server stopped meanwhile.
    bool wait_for(std::chrono::milliseconds ms);
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

class ScriptBook;
class RequestJournal;

// What a route handler sees: the request, the decoded `{}` segments of its
// pattern, and the daemon's parts.
struct Call {
    const httplib::Request& request;
    std::vector<std::string> params;
    DemoState& state;
    ScriptBook& scripts;
    RequestJournal& journal;
};

struct Outcome {
    int status = 200;
    std::string body;
};

Outcome failure(const Failure& f);

template <typename T>
Outcome reply(const T& value) {
    auto text = ravo_core::json::write(value);
    if (!text) return failure(Failure::internal("cannot encode the reply: " + text.error().text()));
    return {200, std::move(*text)};
}

template <typename T>
Outcome reply(const Reply<T>& value) {
    return value ? reply(*value) : failure(value.error());
}

// The JSON error text never quotes string contents, so a key in a bad body
// cannot reach the reply.
template <typename T>
Reply<T> read_body(const Call& call) {
    auto value = ravo_core::json::read<T>(call.request.body);
    if (!value) return std::unexpected(Failure::bad_request("invalid request body: " + value.error().text()));
    return std::move(*value);
}

class ApiServer {
public:
    explicit ApiServer(bool test_control);
    ~ApiServer();

    // Binds 127.0.0.1:`port` (0 picks a free port) and returns the bound port;
    // from here on connections queue, to be served by run().
    std::expected<std::uint16_t, std::string> bind(std::uint16_t port);
    // Serves until stop(); `state` and `token` must outlive the call.
    void run(DemoState& state, std::string token);
    // Safe from any thread, also before run().
    void stop();

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    bool authorized(const httplib::Request& req) const;

    httplib::Server server_;
    const bool test_control_;
    DemoState* state_ = nullptr;
    std::string token_;
    std::unique_ptr<ScriptBook> scripts_;
    std::unique_ptr<RequestJournal> journal_;
    StopSignal stop_signal_;
    // httplib's stop acts only on a server that already runs: a stop that
    // comes earlier is kept here, and one that comes while run() enters the
    // server waits until it can act.
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> in_run_{false};
};

}  // namespace ravo_daemon
