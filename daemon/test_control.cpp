// Test controls, served only when ravo-daemon runs with --test-control, and,
// like every other request, only with the bearer token. Bodies and replies
// are JSON; a bad body gets 400 {"code":"bad_request",...}.
//
// Scripts make the daemon misbehave on one route, matched by method and by
// decoded path without the query ("/api/status"); the first matching script
// wins. Paths under /__test/ are never scripted.
//
//   POST   /__test/scripts   {"method":"GET","path":"/api/status",
//                             "action":"delay"|"respond"|"drop"|"stall",
//                             "ms":N?, "status":N?, "body":"..."?, "times":N?}
//          delay    wait `ms`, then answer as usual
//          respond  wait `ms` (default 0), then answer `status` (default 200)
//                   with `body` (default empty) as application/json
//          drop     wait `ms` (default 0), then close the connection without
//                   sending a byte
//          stall    send the head (`status`, default 200, Content-Length of
//                   `body`, default {"stalled":true}) and the first half of
//                   the body, then stall `ms` (default 60000) and close
//          `times`  how many requests the script serves; absent: until cleared
//          reply: the script as stored
//   DELETE /__test/scripts   drops every script; reply {"cleared":N}
//
// State pokes:
//   POST   /__test/notifications   {"kind":"info","title":"...","body":"...",
//                                   "deep_link":"..."?}  -> NotificationEntry (unread)
//   POST   /__test/tools/{id}/drift  marks the tool drifted (a tool never
//          connected gets a receipt first), raises a drift_detected
//          notification -> ToolWiring; unknown tool -> 404 tool_not_found
//   POST   /__test/tools/{id}/twice  the menu model lists the tool a second
//          time, after all tools -> ToolWiring; unknown tool -> 404 tool_not_found
//   DELETE /__test/key       the daemon forgets its key, as after a restart -> KeyStatus
//   POST   /__test/account   {"email":"..."|null} -> the same object
//   POST   /__test/demo      {"ticking":false|true}: stops or resumes the demo
//          traffic (new activity, spend, counters) -> the same object
//   POST   /__test/traffic   {"requests":N}: routes N requests at once, each
//          with its activity entry and log line -> the same object
//
// The request journal (every authorised request outside /__test/, scripted
// ones included, in arrival order):
//   GET    /__test/requests  -> [{"method":"GET","target":"/api/activity?limit=50","body":""}, ...]
//   DELETE /__test/requests  empties it; reply {"cleared":N}
#include "daemon/test_control.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace ravo_daemon {
namespace {

struct ClearedScripts {
    std::uint32_t cleared = 0;
};

struct AccountPoke {
    std::optional<std::string> email;
};

struct DemoPoke {
    bool ticking = true;
};

struct TrafficPoke {
    std::uint32_t requests = 0;
};

// cpp-httplib 0.11 hands handlers no socket, so a dropped connection is found
// among our descriptors by its address pair.
int find_connection_socket(const httplib::Request& req) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd == ::dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port && req.remote_addr == address) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace
}  // namespace ravo_daemon

namespace ravo_core::json {

template <> struct Record<ravo_daemon::Script> {
    using S = ravo_daemon::Script;
    static constexpr std::string_view name = "Script";
    static constexpr auto fields = std::tuple{
        field("method", &S::method), field("path", &S::path), field("action", &S::action), field("ms", &S::ms),
        field("status", &S::status), field("body", &S::body), field("times", &S::times)};
};

template <> struct Record<ravo_daemon::ClearedScripts> {
    static constexpr std::string_view name = "ClearedScripts";
    static constexpr auto fields = std::tuple{field("cleared", &ravo_daemon::ClearedScripts::cleared)};
};

template <> struct Record<ravo_daemon::NewNotification> {
    using N = ravo_daemon::NewNotification;
    static constexpr std::string_view name = "NewNotification";
    static constexpr auto fields = std::tuple{field("kind", &N::kind), field("title", &N::title), field("body", &N::body),
                                              field("deep_link", &N::deep_link)};
};

template <> struct Record<ravo_daemon::AccountPoke> {
    static constexpr std::string_view name = "AccountPoke";
    static constexpr auto fields = std::tuple{defaulted("email", &ravo_daemon::AccountPoke::email)};
};

template <> struct Record<ravo_daemon::TrafficPoke> {
    static constexpr std::string_view name = "TrafficPoke";
    static constexpr auto fields = std::tuple{field("requests", &ravo_daemon::TrafficPoke::requests)};
};

template <> struct Record<ravo_daemon::JournalEntry> {
    using J = ravo_daemon::JournalEntry;
    static constexpr std::string_view name = "JournalEntry";
    static constexpr auto fields = std::tuple{field("method", &J::method), field("target", &J::target), field("body", &J::body)};
};

template <> struct Record<ravo_daemon::DemoPoke> {
    static constexpr std::string_view name = "DemoPoke";
    static constexpr auto fields = std::tuple{field("ticking", &ravo_daemon::DemoPoke::ticking)};
};

}  // namespace ravo_core::json

namespace ravo_daemon {

void ScriptBook::add(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

std::optional<Script> ScriptBook::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) { return s.method == method && s.path == path; });
    if (it == scripts_.end()) return std::nullopt;
    Script script = *it;
    if (it->times && --*it->times == 0) scripts_.erase(it);
    return script;
}

std::uint32_t ScriptBook::clear() {
    std::lock_guard lock(mutex_);
    auto n = static_cast<std::uint32_t>(scripts_.size());
    scripts_.clear();
    return n;
}

void RequestJournal::record(JournalEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<JournalEntry> RequestJournal::list() {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::uint32_t RequestJournal::clear() {
    std::lock_guard lock(mutex_);
    auto n = static_cast<std::uint32_t>(entries_.size());
    entries_.clear();
    return n;
}

bool run_script(const Script& script, const httplib::Request& req, httplib::Response& res, StopSignal& stop) {
    using std::chrono::milliseconds;
    if (script.action == ScriptAction::stall) {
        auto body = std::make_shared<std::string>(script.body.value_or(R"({"stalled":true})"));
        auto ms = milliseconds(script.ms.value_or(60000));
        res.status = script.status.value_or(200);
        res.set_content_provider(body->size(), "application/json",
                                 [body, ms, &stop](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(body->data(), body->size() / 2);
                                     stop.wait_for(ms);
                                     return false;  // ends the connection with the body unfinished
                                 });
        return true;
    }
    if (stop.wait_for(milliseconds(script.ms.value_or(0)))) {
        res.status = 503;
        return true;
    }
    switch (script.action) {
        case ScriptAction::delay: return false;
        case ScriptAction::respond:
            res.status = script.status.value_or(200);
            res.set_content(script.body.value_or(""), "application/json");
            return true;
        case ScriptAction::drop:
            if (int fd = find_connection_socket(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
            res.status = 500;
            return true;
        case ScriptAction::stall: break;
    }
    return true;
}

Outcome control_add_script(const Call& call) {
    auto script = read_body<Script>(call);
    if (!script) return failure(script.error());
    if (script->times && *script->times == 0) return failure(Failure::bad_request("times must be at least 1"));
    if (script->path.empty() || script->path.front() != '/') return failure(Failure::bad_request("path must start with /"));
    call.scripts.add(*script);
    return reply(*script);
}

Outcome control_clear_scripts(const Call& call) { return reply(ClearedScripts{call.scripts.clear()}); }

Outcome control_add_notification(const Call& call) {
    auto n = read_body<NewNotification>(call);
    if (!n) return failure(n.error());
    return reply(call.state.add_notification(*n));
}

Outcome control_mark_drifted(const Call& call) { return reply(call.state.mark_drifted(call.params.at(0))); }

Outcome control_list_twice(const Call& call) { return reply(call.state.list_twice(call.params.at(0))); }

Outcome control_clear_key(const Call& call) { return reply(call.state.clear_key()); }

Outcome control_set_account(const Call& call) {
    auto poke = read_body<AccountPoke>(call);
    if (!poke) return failure(poke.error());
    call.state.set_account_email(poke->email);
    return reply(*poke);
}

Outcome control_set_demo(const Call& call) {
    auto poke = read_body<DemoPoke>(call);
    if (!poke) return failure(poke.error());
    call.state.set_ticking(poke->ticking);
    return reply(*poke);
}

Outcome control_route_traffic(const Call& call) {
    auto poke = read_body<TrafficPoke>(call);
    if (!poke) return failure(poke.error());
    call.state.route_now(poke->requests);
    return reply(*poke);
}

Outcome control_list_requests(const Call& call) { return reply(call.journal.list()); }

Outcome control_clear_requests(const Call& call) { return reply(ClearedScripts{call.journal.clear()}); }

}  // namespace ravo_daemon
