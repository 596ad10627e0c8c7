/*
 * Answers the daemon's HTTP API on loopback from one route table. A request passes through
 * handle() in a fixed order: token check, then with test control on the journal and any matching
 * script, then the table, then one log line. Table rows stay thin: they read the body or a query
 * value, call DemoState and wrap the result with reply() or failure(). bind() has to come before
 * run(), which stores the state and token that handle() reads. stop() may come from another thread
 * and meets run() through two atomic flags.
 */
#include "daemon/api_server.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "core/text.h"
#include "daemon/test_control.h"

namespace ravo_daemon {

using namespace ravo_core;

// The predicate is tested under the lock before the first sleep, so a stop() that came earlier
// returns true at once. A spurious wake-up goes back to waiting, and false means the whole time
// passed.
bool StopSignal::wait_for(std::chrono::milliseconds ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, ms, [&] { return stopped_; });
}

void StopSignal::stop() {
    {
        // Setting the flag under the mutex closes the gap between a waiter's test and its sleep,
        // where a notify would otherwise be lost. Nothing sets it back, so later waits return at
        // once too.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

Outcome failure(const Failure& f) {
    auto text = json::write(f.error);
    // If the error itself cannot be encoded, a fixed JSON literal becomes the body, while the
    // status stays that of the failure.
    return {f.status, text ? std::move(*text) : std::string(R"({"code":"internal","message":"cannot encode the error"})")};
}

namespace {

// An unsigned query value in plain decimal, `fallback` when the key is absent.
template <typename T>
Reply<T> query_number(const Call& call, const char* key, T fallback) {
    // Only an absent key gives the fallback; a key that is present but empty is refused below.
    if (!call.request.has_param(key)) return fallback;
    auto text = call.request.get_param_value(key);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "50x" yields 50 but leaves `end`
    // short of the text and is refused. A value too large for T comes back as an error code, and
    // so does "-1" for an unsigned T.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::unexpected(Failure::bad_request(std::string("invalid query value for `") + key + "`"));
    return value;
}

// Takes exactly "true" or "false"; "1", "True" and an empty value give a 400.
Reply<bool> query_flag(const Call& call, const char* key) {
    if (!call.request.has_param(key)) return false;
    auto text = call.request.get_param_value(key);
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(Failure::bad_request(std::string("invalid query value for `") + key + "`"));
}

template <typename T, typename Fn>
Outcome with_body(const Call& call, Fn&& fn) {
    auto body = read_body<T>(call);
    if (!body) return failure(body.error());
    return reply(fn(*body));
}

// One endpoint. `handle` is a plain function pointer, so a row's lambda cannot capture and has to
// reach the state through Call.
struct Route {
    std::string_view method;
    std::string_view pattern;  // "{}" stands for one path segment
    bool control;              // only with --test-control
    Outcome (*handle)(const Call&);
};

// handle() takes the first row whose path and method both fit. A handler that reads params[0]
// needs a `{}` in its pattern, because match() yields one parameter for each `{}`, in order.
const Route routes[] = {
    {"GET", "/api/status", false, [](const Call& c) { return reply(c.state.status()); }},
    {"POST", "/api/proxy/start", false, [](const Call& c) { return reply(c.state.start_proxy()); }},
    {"POST", "/api/proxy/stop", false, [](const Call& c) { return reply(c.state.stop_proxy()); }},
    {"POST", "/api/key", false, [](const Call& c) {
         // A body that does not parse ends here with a 400, before the state is touched.
         auto body = read_body<SetKeyRequest>(c);
         return body ? reply(c.state.set_key(*body)) : failure(body.error());
     }},
    {"GET", "/api/key", false, [](const Call& c) { return reply(c.state.key_status()); }},
    {"DELETE", "/api/key", false, [](const Call& c) { return reply(c.state.delete_key()); }},

    {"POST", "/api/tools/detect", false, [](const Call& c) { return reply(c.state.detect_tools()); }},
    {"GET", "/api/tools", false, [](const Call& c) { return reply(c.state.list_tools()); }},
    {"POST", "/api/tools/connect-batch", false, [](const Call& c) {
         auto body = read_body<ConnectBatchRequest>(c);
         return body ? reply(c.state.connect_batch(*body)) : failure(body.error());
     }},
    {"POST", "/api/tools/reset", false, [](const Call& c) { return reply(c.state.reset_tools()); }},
    {"POST", "/api/tools/{}/connect", false, [](const Call& c) { return reply(c.state.connect_tool(c.params[0])); }},
    {"POST", "/api/tools/{}/disconnect", false, [](const Call& c) { return reply(c.state.disconnect_tool(c.params[0])); }},

    {"GET", "/api/activity", false, [](const Call& c) {
         auto limit = query_number<std::uint64_t>(c, "limit", 50);
         return limit ? reply(c.state.list_activity(*limit)) : failure(limit.error());
     }},
    {"GET", "/api/activity/{}", false, [](const Call& c) { return reply(c.state.activity_detail(c.params[0])); }},
    {"GET", "/api/spend", false, [](const Call& c) { return reply(c.state.spend()); }},
    {"GET", "/api/tiers", false, [](const Call& c) { return reply(c.state.tiers()); }},
    {"POST", "/api/routing-preview", false, [](const Call& c) {
         auto body = read_body<RoutingPreviewRequest>(c);
         return body ? reply(c.state.preview_routing(*body)) : failure(body.error());
     }},

    {"GET", "/api/logs/tail", false, [](const Call& c) {
         auto lines = query_number<std::uint32_t>(c, "lines", 200);
         return lines ? reply(c.state.tail_logs(*lines)) : failure(lines.error());
     }},
    {"GET", "/api/diagnostics", false, [](const Call& c) { return reply(c.state.diagnostics(false)); }},
    {"POST", "/api/diagnostics/test", false, [](const Call& c) { return reply(c.state.diagnostics(true)); }},
    {"GET", "/api/metrics", false, [](const Call& c) { return reply(c.state.metrics()); }},

    {"GET", "/api/notifications", false, [](const Call& c) {
         auto unread = query_flag(c, "unread");
         return unread ? reply(c.state.list_notifications(*unread)) : failure(unread.error());
     }},
    {"POST", "/api/notifications/ack-all", false, [](const Call& c) { return reply(c.state.ack_all_notifications()); }},
    {"POST", "/api/notifications/{}/ack", false, [](const Call& c) { return reply(c.state.ack_notification(c.params[0])); }},

    {"GET", "/api/menu", false, [](const Call& c) { return reply(c.state.menu()); }},

    {"POST", "/__test/scripts", true, control_add_script},
    {"DELETE", "/__test/scripts", true, control_clear_scripts},
    {"POST", "/__test/notifications", true, control_add_notification},
    {"POST", "/__test/tools/{}/drift", true, control_mark_drifted},
    {"POST", "/__test/tools/{}/twice", true, control_list_twice},
    {"DELETE", "/__test/key", true, control_clear_key},
    {"POST", "/__test/account", true, control_set_account},
    {"POST", "/__test/demo", true, control_set_demo},
    {"POST", "/__test/traffic", true, control_route_traffic},
    {"GET", "/__test/requests", true, control_list_requests},
    {"DELETE", "/__test/requests", true, control_clear_requests},
};

// Drops one leading slash and cuts at the others, keeping empty segments: "/api/tools/" gives
// "api", "tools" and "", so it does not fit "/api/tools". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        path.remove_prefix(slash + 1);
    }
}

// The decoded `{}` segments when `raw_path` fits `pattern`.
std::optional<std::vector<std::string>> match(std::string_view pattern, const std::vector<std::string_view>& raw) {
    auto want = split_path(pattern);
    if (want.size() != raw.size()) return std::nullopt;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Decoding comes after the split, so an escaped slash stays inside its segment:
        // "/api/tools/a%2Fb/connect" still has four segments and gives the parameter "a/b". Fixed
        // segments are compared undecoded, so an escaped spelling of "api" does not fit.
        if (want[i] == "{}") params.push_back(ravo_core::percent_decode(raw[i]));
        else if (want[i] != raw[i]) return std::nullopt;
    }
    return params;
}

// Turns control bytes and bytes outside ASCII into '?', one for each byte, so a path cannot break
// a log line in two or put malformed UTF-8 into a JSON error.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return out;
}

}  // namespace

ApiServer::ApiServer(bool test_control)
    : test_control_(test_control), scripts_(std::make_unique<ScriptBook>()), journal_(std::make_unique<RequestJournal>()) {
    // Plain SO_REUSEADDR: the library's default SO_REUSEPORT would let a
    // second daemon bind the same port instead of failing.
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Small replies go out at once instead of waiting on delayed ACKs.
    server_.set_tcp_nodelay(true);
    // The server takes ownership of the queue it gets from this function. A kept-alive connection
    // holds its pool thread between requests, which the short keep-alive timeout below limits.
    server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(3);
    // 1 << 20 is 1,048,576 bytes; the library refuses a larger body itself.
    server_.set_payload_max_length(1 << 20);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The library would read a body-less POST until the peer closes; HTTP/1.1
    // says such a request has an empty body, so it is answered before that read.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Unhandled lets the library read the body and go on to the handlers registered below,
        // Handled ends the request here, so handle() runs once either way.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return httplib::Server::HandlerResponse::Unhandled;
        handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
}

std::expected<std::uint16_t, std::string> ApiServer::bind(std::uint16_t port) {
    // The library's bind calls give no reason for a failure, so it is taken from errno, cleared
    // first to keep an older error out of the message.
    errno = 0;
    // The two calls report differently: one returns the port or a negative number, the other a
    // bool, mapped here to the same form.
    int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::string why = errno == EADDRINUSE ? "address already in use" : errno ? std::strerror(errno) : "bind failed";
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    return static_cast<std::uint16_t>(bound);
}

// Defined here rather than in the header, where ScriptBook and RequestJournal are only declared
// and unique_ptr could not delete them.
ApiServer::~ApiServer() = default;

void ApiServer::run(DemoState& state, std::string token) {
    // State and token are set before the server starts to listen, so no handler sees them unset.
    state_ = &state;
    token_ = std::move(token);
    // Must be set before stop_requested_ is read. stop() does the reverse, writing stop_requested_
    // and then reading in_run_, so at least one side sees the other: either the server is not
    // entered, or stop() waits for it to run.
    in_run_ = true;
    if (!stop_requested_) server_.listen_after_bind();
    in_run_ = false;
}

void ApiServer::stop() {
    stop_requested_ = true;
    // Comes before the server is stopped, so that handlers waiting on the signal give back their
    // threads.
    stop_signal_.stop();
    while (in_run_ && !server_.is_running()) std::this_thread::yield();
    server_.stop();
}

bool ApiServer::authorized(const httplib::Request& req) const {
    const std::string expected = "Bearer " + token_;
    const std::string given = req.get_header_value("Authorization");
    // The lengths are compared first because CRYPTO_memcmp reads the same count from both sides;
    // its time does not depend on where they differ. A missing header reads as "" and fails on
    // length.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void ApiServer::handle(const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    const std::string_view target(req.target);
    // The undecoded path without its query; with no '?' find() gives npos and the whole target is
    // kept.
    const std::string_view raw_path = target.substr(0, target.find('?'));
    std::string note;

    auto answer = [&]() -> std::optional<Outcome> {
        // Comes first, so a request without the token is neither journaled nor able to use up a
        // script. It still gets its log line.
        if (!authorized(req)) return failure({401, {ErrorCode::unauthorized, "missing or invalid bearer token"}});
        // Requests under /__test/ are left out, so a test can read the journal without adding to
        // it and clear scripts without setting one off.
        if (test_control_ && !raw_path.starts_with("/__test/")) {
            journal_->record({req.method, req.target, req.body});
            if (auto script = scripts_->take(req.method, req.path)) {
                note = " (scripted " + std::string(json::EnumNames<ScriptAction>::values[static_cast<int>(script->action)]) + ")";
                // True means the script has dealt with the response, so no outcome is returned.
                // Otherwise the request goes on to its normal route, with the note kept for the
                // log.
                if (run_script(*script, req, res, stop_signal_)) return std::nullopt;
            }
        }
        auto segments = split_path(raw_path);
        bool path_known = false;
        for (const auto& route : routes) {
            // Without test control these rows are passed over entirely, so their paths answer 404
            // like unknown ones.
            if (route.control && !test_control_) continue;
            auto params = match(route.pattern, segments);
            if (!params) continue;
            // Tells a wrong method from a wrong path: PUT /api/key fits rows by path but none by
            // method and gives 405, while /api/nope gives 404.
            path_known = true;
            if (route.method != req.method) continue;
            return route.handle(Call{req, std::move(*params), *state_, *scripts_, *journal_});
        }
        if (path_known) return failure({405, {ErrorCode::bad_request, "method not allowed: " + req.method}});
        return failure(Failure::not_found("no such endpoint: " + printable(raw_path)));
    }();

    // Empty after a script took over; `res` then stays as the script left it.
    if (answer) {
        res.status = answer->status;
        res.set_content(std::move(answer->body), "application/json");
    }
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "%s %s %d %.1fms%s\n", printable(req.method).c_str(), printable(raw_path).c_str(), res.status, ms,
                 note.c_str());
}

}  // namespace ravo_daemon
