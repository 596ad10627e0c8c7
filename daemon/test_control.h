// Test controls of the stand-in daemon, active only with --test-control; the
// control API is described in test_control.cpp.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "daemon/api_server.h"

namespace ravo_daemon {

enum class ScriptAction { delay, respond, drop, stall };

struct Script {
    std::string method;
    std::string path;
    ScriptAction action = ScriptAction::delay;
    std::optional<std::uint32_t> ms;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
    std::optional<std::uint32_t> times;  // absent: until cleared
};

class ScriptBook {
public:
    void add(Script script);
    // The first script for this method and path, counting one use of it.
    std::optional<Script> take(const std::string& method, const std::string& path);
    std::uint32_t clear();

private:
    std::mutex mutex_;
    std::vector<Script> scripts_;
};

// One request the daemon received outside /__test/, as it arrived.
struct JournalEntry {
    std::string method;
    std::string target;  // path and query, still percent-encoded
    std::string body;
};

// Every request since the last clear, oldest first, so tests can see what
// reached the daemon and what never did.
class RequestJournal {
public:
    void record(JournalEntry entry);
    std::vector<JournalEntry> list();
    std::uint32_t clear();

private:
    std::mutex mutex_;
    std::vector<JournalEntry> entries_;
};

// Runs a script on the request. True when `res` is settled (answered,
// dropped or stalling); false when the request goes on to its route.
bool run_script(const Script& script, const httplib::Request& req, httplib::Response& res, StopSignal& stop);

Outcome control_add_script(const Call& call);
Outcome control_clear_scripts(const Call& call);
Outcome control_add_notification(const Call& call);
Outcome control_mark_drifted(const Call& call);
Outcome control_list_twice(const Call& call);
Outcome control_clear_key(const Call& call);
Outcome control_set_account(const Call& call);
Outcome control_set_demo(const Call& call);
Outcome control_route_traffic(const Call& call);
Outcome control_list_requests(const Call& call);
Outcome control_clear_requests(const Call& call);

}  // namespace ravo_daemon

template <> struct ravo_core::json::EnumNames<ravo_daemon::ScriptAction> {
    static constexpr std::string_view name = "ScriptAction";
    static constexpr std::array<std::string_view, 4> values = {"delay", "respond", "drop", "stall"};
};
