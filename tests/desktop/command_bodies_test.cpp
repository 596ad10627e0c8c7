// Every command body through the dispatcher against the stand-in daemon: the
// reply a page gets and the requests that reached the daemon (none when an
// argument is refused), with faults injected through the daemon's scripts.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/ipc.h"
#include "desktop/commands/commands.h"
#include "log_capture.h"

namespace {

using namespace command_test;
using namespace ravo_desktop::commands;
namespace json = ravo_core::json;

// ---------------------------------------------------------------- the table itself

TEST(CommandTable, ListsEveryPageCommandOnceWithItsArguments) {
    // Holds the two parts of a table row that are compared with the list below. The name is an
    // owned string, so rows can be sorted and printed without regard to how the table stores it.
    struct Row {
        std::string name;
        std::vector<ArgumentSpec> arguments;
    };
    // These stand for the flag in each argument of the list. A command refuses a call that lacks a
    // `req` key, while an `opt` key may be left out: `tail_logs` without `lines` is rejected,
    // `list_activity` without `limit` goes through.
    const bool req = true, opt = false;
    // Every page command.
    std::vector<Row> expected{
        {"daemon_status", {}},
        {"get_menu", {}},
        {"list_tools", {}},
        {"detect_tools", {}},
        {"connect_tool", {{"id", req}}},
        {"connect_tools_batch", {{"ids", req}}},
        {"disconnect_tool", {{"id", req}}},
        {"reset_all", {}},
        {"start_proxy", {}},
        {"stop_proxy", {}},
        {"set_api_key", {{"apiKey", req}}},
        {"get_api_key_status", {}},
        {"clear_api_key", {}},
        {"begin_browser_signin", {}},
        {"begin_auth", {}},
        {"list_activity", {{"limit", opt}}},
        {"get_activity_detail", {{"id", req}}},
        {"get_spend", {}},
        {"list_tiers", {}},
        {"tail_logs", {{"lines", req}}},
        {"daemon_metrics", {}},
        {"get_diagnostics", {{"forceRefresh", opt}}},
        {"routing_preview", {{"req", req}}},
        {"list_notifications", {{"unreadOnly", opt}}},
        {"ack_notification", {{"id", req}}},
        {"ack_all_notifications", {}},
        {"export_support_bundle", {}},
        {"set_default_tier", {{"tier", req}}},
        {"set_tool_tier_override", {{"toolId", req}, {"tier", opt}}},
        {"set_cost_cap", {{"usdPerDay", opt}}},
        {"set_telemetry", {{"enabled", req}}},
        {"set_launch_at_login", {{"enabled", req}}},
        {"set_update_channel", {{"channel", req}}},
        {"set_tool_data_share", {{"toolId", req}, {"allow", req}}},
        {"open_wizard", {}},
        {"close_wizard", {}},
        {"open_wizard_sheet", {}},
        {"close_wizard_sheet", {}},
        {"open_drift_modal", {{"toolId", req}}},
        {"open_diagnostics", {}},
        {"open_routing_inspector", {}},
        {"open_settings", {}},
        {"open_logs", {}},
        {"open_url", {{"url", req}}},
        {"log_frontend", {{"level", req}, {"message", req}}},
        {"quit_app", {}},
        {"launch_agent_status", {}},
        {"launch_agent_register", {}},
        {"launch_agent_unregister", {}},
        {"launch_agent_open_settings", {}},
    };
    std::vector<Row> listed;
    for (const auto& row : command_table()) listed.push_back({std::string(row.name), row.arguments});
    // Both lists are sorted by name, so the order of rows in the table is free and rows can be
    // compared by index. A command listed twice still shows, either as a different count or as a
    // name out of step with its neighbour.
    auto by_name = [](const Row& a, const Row& b) { return a.name < b.name; };
    std::sort(expected.begin(), expected.end(), by_name);
    std::sort(listed.begin(), listed.end(), by_name);
    // This has to be fatal: the loop below runs over `listed` and uses the same index in
    // `expected`, which would be read past its end if the table had more rows.
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, expected[i].name);
        // The order of the arguments counts too, since vectors are compared element by element:
        // `set_tool_tier_override` must declare `toolId` before `tier`.
        EXPECT_EQ(listed[i].arguments, expected[i].arguments) << listed[i].name;
    }

    // The commands expected to have `Kind::sync`. Any name outside this set must have another
    // kind, so a new command that is synchronous has to be added here as well as to the list
    // above.
    const std::set<std::string> sync{"open_wizard", "close_wizard", "open_wizard_sheet", "close_wizard_sheet",
                                     "open_drift_modal", "open_diagnostics",
                                     "open_routing_inspector", "open_settings", "open_logs", "open_url",
                                     "log_frontend", "quit_app", "launch_agent_status", "launch_agent_register",
                                     "launch_agent_unregister", "launch_agent_open_settings", "begin_auth"};
    for (const auto& row : command_table()) {
        std::string name(row.name);
        // The comparison works both ways: a sync row missing from the set fails, and so does a row
        // in the set that is not sync.
        EXPECT_EQ(row.kind == Kind::sync, sync.contains(name)) << name;
        // The settings commands are told by their prefix. `set_api_key` shares it but has a real
        // body, so it is taken out and falls under the app state rule below.
        bool stub = name.starts_with("set_") && name != "set_api_key";
        // What state a row must ask for. `begin_auth` has to be tested first because it is also in
        // `sync` and would otherwise come out as `none`. Of the rest, `list_tools` is neither sync
        // nor a stub and gives `app_state`, while `open_url` (sync) and `set_cost_cap` (stub) both
        // give `none`.
        Managed managed = name == "begin_auth"            ? Managed::auth_flow
                          : !sync.contains(name) && !stub ? Managed::app_state
                                                          : Managed::none;
        EXPECT_EQ(row.managed, managed) << name;
    }
}

// ---------------------------------------------------------------- the bodies

// Empty when the reply is as wanted, else what is wrong with it.
using Check = std::function<std::string(const Reply&)>;

// Wants exactly this reply, both the outcome and the JSON. `want` is captured by value because the
// check is stored in a case and runs long after the call that built it. On a mismatch the returned
// text shows what came instead, which is all the failure message has to go on.
Check is(Reply want) {
    return [want](const Reply& got) {
        return got == want ? "" : std::string(got.resolved ? "resolved " : "rejected ") + got.json;
    };
}

// A success whose JSON is a T written compactly, keys in the record's order.
template <typename T>
Check record(std::size_t min_elements = 0) {
    return [min_elements](const Reply& got) -> std::string {
        auto value = json::read<T>(got.json);
        // A rejected reply fails here even if its JSON would parse as a T, and `value` must be
        // known to hold something before the lines below dereference it.
        if (!got.resolved || !value) return "not a record: " + got.json;
        // Extra whitespace, keys in another order or a key that T does not have would be lost or
        // moved in the rewriting, so each of them makes the texts differ.
        if (*json::write(*value) != got.json) return "not written in record form: " + got.json;
        // The count applies only to types with a `size()`, such as the vectors of tools or
        // activity entries. For a plain record this branch is not compiled and `min_elements` has
        // no effect.
        if constexpr (requires { value->size(); })
            if (value->size() < min_elements) return "only " + std::to_string(value->size()) + " elements";
        return "";
    };
}

// Any answer: the case is about what reached the daemon.
Check answered() {
    // Used where the exact reply is left open, for good calls and refused ones alike. The list of
    // requests then carries the case: `limit` 2.5 passes only if nothing reached the daemon.
    return [](const Reply&) { return std::string(); };
}

// A canned answer for one method and path, handed to the daemon before the call. The path goes
// without its query: the script for `/api/activity` answers the request `/api/activity?limit=50`.
struct Scripted {
    std::string method, path;
    int status;
    std::string body;
};

struct Case {
    std::string command;
    std::string arguments;
    std::vector<Scripted> scripts;
    // Has to be set in each case, with `answered()` when the reply does not matter: `run` calls it
    // without a test, and an empty `std::function` throws.
    Check reply;
    // Each entry is the method and the path with its query, followed by a space and the body if
    // one was sent, as in `POST /api/tools/connect-batch {"tool_ids":[]}`. An empty list is a
    // demand too: the call must not have reached the daemon at all.
    std::vector<std::string> requests;  // what reached the daemon, in order
    std::string log = {};               // a text the call logged
};

// The daemon is shared by the whole suite, so what one case changes in it is still there for the
// next. The application, the fake desktop and the dispatcher are built anew for each test.
class CommandBodiesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon = new StandInDaemon();
        // Still demo state, with more history than a fresh start has.
        daemon->poke("/__test/demo", R"({"ticking":false})");
        // Sixty requests are more than the default limit of 50, so the first `list_activity` case
        // can demand at least 50 entries and see that the limit, not the size of the history,
        // decides.
        daemon->poke("/__test/traffic", R"({"requests":60})");
    }
    static void TearDownTestSuite() { delete daemon; }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so a daemon that did not come up
        // is reported once per test and not once per case.
        ASSERT_GT(daemon->port(), 0);
        app.state().manage(std::make_shared<app::AppState>(app::AppState{client::IpcClient(daemon->base_url())}));
        daemon->take_requests();
    }
    // The daemon outlives the test, and a script left in it would answer calls of the next one.
    void TearDown() override { daemon->clear_scripts(); }

    // Runs one case from a clean start: old scripts, recorded requests and log text are dropped
    // first, so whatever is seen afterwards comes from this call. The checks are not fatal, so a
    // failing case does not stop the cases after it.
    void run(const Case& c) {
        SCOPED_TRACE(c.command + " " + c.arguments);
        daemon->clear_scripts();
        for (const auto& s : c.scripts) daemon->script(s.method, s.path, s.status, s.body);
        // This has to come after the scripts are set and before the call, since the list is
        // compared whole further down and one leftover entry would fail the case.
        daemon->take_requests();
        // The result is thrown away on purpose: a warning logged by an earlier case must not
        // satisfy the search for `c.log`.
        test_support::take_log();
        auto reply = invoke(dispatcher, c.command, c.arguments);
        // A check answers with an empty string when content, so comparing with `""` makes its
        // complaint appear in the test output.
        EXPECT_EQ(c.reply(reply), "");
        // Order and number both count. This is what shows that sign-out resets the tools before it
        // deletes the daemon's key.
        EXPECT_EQ(daemon->take_requests(), c.requests);
        if (!c.log.empty()) {
            // Only a part of the log has to match, so other lines may stand around the wanted one.
            EXPECT_NE(test_support::take_log().find(c.log), std::string::npos) << c.log;
        }
    }

    static StandInDaemon* daemon;
    shell::Application app{shell::ApplicationOptions{}};
    FakeDesktop desktop;
    // The lambda reads `app` and `desktop` at each call, so a test may change the fake store's
    // replies between calls. It is declared after both of them and is therefore destroyed before
    // them.
    shell::Dispatcher dispatcher = [this](shell::Invocation i) { return invoke_handler(app, std::move(i), desktop.actions); };
};
StandInDaemon* CommandBodiesTest::daemon = nullptr;

// The rejection a page gets when the daemon's own error is passed on. `json_string` brings the
// quotes and the escaping for the message, while `code` is put in as it is and must need no
// escaping: `drift` and `edited` give `{"code":"drift","message":"edited"}`.
Reply daemon_error(std::string_view code, std::string_view message) {
    return {false, R"({"code":")" + std::string(code) + R"(","message":)" + shell::json_string(message) + "}"};
}

// Stands both in the scripted batch reply and in the answer expected from it. It therefore has to
// be compact and keep its keys in the order the record is written, or the rewritten text would no
// longer match.
const std::string receipt =
    R"({"tool":"codex","managed_hash":"h","config_path":"/c","backup_dir":"/b","proxy_base":"http://127.0.0.1:7878","installed_at":"2026-01-02T03:04:05Z"})";
// Like `receipt`, used as input and as expected output. The nulls are spelled out because an
// absent optional value comes out as null, and the cost is 0.5 because a whole number would change
// its look: the detail case sends 1 and gets back 1.0.
const std::string entry =
    R"({"summary":{"id":"r1","tool_id":null,"model_used":"m","tier_used":"ravo-fast","cost_usd":0.5,"latency_ms":9,"ts":"2026-01-02T03:04:05Z"},"tokens_in":1,"tokens_out":2,"status_code":200,"error_message":null})";

// Four kinds of case are mixed here: the daemon's own answers, scripted good answers that must be
// rewritten in record form, scripted faults, and arguments refused before any request is sent.
TEST_F(CommandBodiesTest, EveryDaemonBackedCommand) {
    // The message when the status is a success but the body does not fit the record:
    // `{"tools":[]}` where a bare array is due, or a batch reply without `preflight_path`.
    const std::string decode = "error decoding response body";
    // An error status whose body is not an error record, such as an empty one or `oops`, is
    // reported by its status line. If the body holds a code and a message, as in the 409 and 404
    // cases, those reach the page instead.
    const std::string http500 = "daemon returned HTTP 500 Internal Server Error";
    // Ends inside an open backtick: each case adds the argument's name and the closing one.
    const std::string invalid = "invalid argument `";
    // The edges are in the numbers and the paths. `limit` is a u64, so 18446744073709551615 (2^64
    // - 1) is sent on and -1 is refused; `lines` is a u32, so 4294967295 passes and 4294967296,
    // one more, does not. An id is escaped into a single path segment: `a b/c` becomes
    // `a%20b%2Fc`. For an optional argument null means the same as absent, but for a required one
    // it is a wrong type.
    const Case cases[] = {
        // tools
        {"list_tools", "{}", {}, record<std::vector<ravo_core::ToolWiring>>(3), {"GET /api/tools"}},
        {"list_tools", "{}", {{"GET", "/api/tools", 200, R"({"tools":[]})"}}, is(internal(decode)), {"GET /api/tools"}},
        {"detect_tools", "{}", {}, record<std::vector<ravo_core::ToolDescriptor>>(1), {"POST /api/tools/detect"}},
        {"detect_tools", "{}", {{"POST", "/api/tools/detect", 200, " [] "}}, is({true, "[]"}), {"POST /api/tools/detect"}},
        {"connect_tool", R"({"id":"codex"})", {}, record<ravo_core::InstallReceipt>(), {"POST /api/tools/codex/connect"}},
        {"connect_tool", R"({"id":"a b/c"})", {}, is(daemon_error("tool_not_found", "tool not found: a b/c")),
         {"POST /api/tools/a%20b%2Fc/connect"}},
        {"connect_tool", R"({"id":"codex"})", {{"POST", "/api/tools/codex/connect", 409, R"({"code":"drift","message":"edited"})"}},
         is(daemon_error("drift", "edited")), {"POST /api/tools/codex/connect"}},
        {"connect_tool", "{}", {}, is(rejected("command `connect_tool` is missing the required key `id`")), {}},
        {"connect_tool", R"({"id":5})", {},
         is(rejected(invalid + "id` for command `connect_tool`: invalid type: integer `5`, expected a string")), {}},
        {"disconnect_tool", R"({"id":"codex"})", {}, record<ravo_core::DisconnectResult>(), {"POST /api/tools/codex/disconnect"}},
        {"disconnect_tool", R"({"id":null})", {},
         is(rejected(invalid + "id` for command `disconnect_tool`: invalid type: null, expected a string")), {}},
        {"connect_tools_batch", R"({"ids":[]})", {}, record<ravo_core::ConnectBatchResult>(),
         {R"(POST /api/tools/connect-batch {"tool_ids":[]})"}},
        {"connect_tools_batch", R"({"ids":["cursor","codex","cursor"]})", {}, record<ravo_core::ConnectBatchResult>(),
         {R"(POST /api/tools/connect-batch {"tool_ids":["cursor","codex","cursor"]})"}},
        // absent keys come out with their defaults, in the record's key order
        {"connect_tools_batch", R"({"ids":["codex"]})",
         {{"POST", "/api/tools/connect-batch", 200,
           R"({"preflight_path":"/p","extra":1,"rolled_back":[],"installed":[)" + receipt + "]}"}},
         is({true, R"({"installed":[)" + receipt + R"(],"failed":null,"rolled_back":[],"rollback_failures":[],"preflight_path":"/p"})"}),
         {R"(POST /api/tools/connect-batch {"tool_ids":["codex"]})"}},
        {"connect_tools_batch", R"({"ids":["codex"]})",
         {{"POST", "/api/tools/connect-batch", 200, R"({"installed":[],"rolled_back":[]})"}}, is(internal(decode)),
         {R"(POST /api/tools/connect-batch {"tool_ids":["codex"]})"}},
        {"connect_tools_batch", R"({"tool_ids":["codex"]})", {},
         is(rejected("command `connect_tools_batch` is missing the required key `ids`")), {}},
        {"connect_tools_batch", R"({"ids":["codex",1]})", {},
         is(rejected(invalid + "ids` for command `connect_tools_batch`: invalid type: integer `1`, expected a string")), {}},
        {"reset_all", "{}", {}, record<ravo_core::ResetSummary>(), {"POST /api/tools/reset"}},
        {"reset_all", "{}",
         {{"POST", "/api/tools/reset", 200, R"({"disconnected":[],"failed":[{"tool":"cursor","reason":"backup missing"}]})"}},
         is({true, R"({"disconnected":[],"failed":[{"tool":"cursor","reason":"backup missing"}]})"}), {"POST /api/tools/reset"}},
        {"stop_proxy", "{}", {}, is({true, R"("stopped")"}), {"POST /api/proxy/stop"}},
        {"stop_proxy", "{}", {{"POST", "/api/proxy/stop", 500, ""}}, is(internal(http500)), {"POST /api/proxy/stop"}},
        {"start_proxy", "{}", {}, is({true, R"("running")"}), {"POST /api/proxy/start"}},

        // activity and spend
        {"list_activity", "{}", {}, record<std::vector<ravo_core::ActivityEntry>>(50), {"GET /api/activity?limit=50"}},
        {"list_activity", R"({"limit":null})", {}, answered(), {"GET /api/activity?limit=50"}},
        {"list_activity", R"({"limit":0})", {}, is({true, "[]"}), {"GET /api/activity?limit=0"}},
        {"list_activity", R"({"limit":18446744073709551615})", {}, answered(), {"GET /api/activity?limit=18446744073709551615"}},
        {"list_activity", R"({"limit":-1})", {},
         is(rejected(invalid + "limit` for command `list_activity`: invalid value: integer `-1`, expected u64")), {}},
        {"list_activity", R"({"limit":2.5})", {}, answered(), {}},
        {"list_activity", R"({"limit":"10"})", {}, answered(), {}},
        {"list_activity", "{}", {{"GET", "/api/activity", 200, "[" + entry + R"(,{"summary":{}}])"}}, is(internal(decode)),
         {"GET /api/activity?limit=50"}},
        {"get_activity_detail", R"({"id":"a/b?c#d"})", {}, answered(), {"GET /api/activity/a%2Fb%3Fc%23d"}},
        {"get_activity_detail", R"({"id":""})", {}, answered(), {"GET /api/activity/"}},
        {"get_activity_detail", R"({"id":"r1"})",
         {{"GET", "/api/activity/r1", 200,
           R"({"entry":)" + entry + R"(,"engines_applied":[],"candidates_considered":["m"],"cost_vs_flagship_usd":1})"}},
         is({true, R"({"entry":)" + entry +
                       R"(,"classifier_category":null,"classifier_confidence":null,"engines_applied":[],"candidates_considered":["m"],)"
                       R"("rationale":null,"cost_vs_flagship_usd":1.0,"baseline_flagship_model":null})"}),
         {"GET /api/activity/r1"}},
        {"get_activity_detail", R"({"id":"r1"})",
         {{"GET", "/api/activity/r1", 200, R"({"entry":)" + entry + R"(,"candidates_considered":[],"cost_vs_flagship_usd":1})"}},
         is(internal(decode)), {"GET /api/activity/r1"}},
        {"get_activity_detail", R"({"id":"r1"})", {{"GET", "/api/activity/r1", 404, R"({"code":"bad_request","message":"no r1"})"}},
         is(daemon_error("bad_request", "no r1")), {"GET /api/activity/r1"}},
        {"get_spend", R"({"x":1})", {}, record<ravo_core::SpendSummary>(), {"GET /api/spend"}},
        {"get_spend", "{}", {{"GET", "/api/spend", 500, "oops"}}, is(internal(http500)), {"GET /api/spend"}},

        // notifications
        {"list_notifications", "{}", {}, record<std::vector<ravo_core::NotificationEntry>>(2), {"GET /api/notifications?unread=false"}},
        {"list_notifications", R"({"unreadOnly":null})", {}, answered(), {"GET /api/notifications?unread=false"}},
        {"list_notifications", R"({"unreadOnly":true})", {}, answered(), {"GET /api/notifications?unread=true"}},
        {"list_notifications", R"({"unreadOnly":"true"})", {},
         is(rejected(invalid + "unreadOnly` for command `list_notifications`: invalid type: string, expected a boolean")), {}},
        {"ack_notification", R"({"id":"ntf-1"})", {}, record<ravo_core::NotificationEntry>(), {"POST /api/notifications/ntf-1/ack"}},
        {"ack_notification", R"({"id":"x/y?z#w"})", {}, answered(), {"POST /api/notifications/x%2Fy%3Fz%23w/ack"}},
        {"ack_notification", R"({"id":1})", {}, answered(), {}},
        {"ack_all_notifications", "{}", {{"POST", "/api/notifications/ack-all", 200, R"({"acknowledged":3})"}}, is({true, "3"}),
         {"POST /api/notifications/ack-all"}},
        {"ack_all_notifications", "{}", {{"POST", "/api/notifications/ack-all", 200, R"({"acknowledged":0})"}}, is({true, "0"}),
         {"POST /api/notifications/ack-all"}},
        {"ack_all_notifications", "{}", {{"POST", "/api/notifications/ack-all", 200, R"({"count":3})"}}, is(internal(decode)),
         {"POST /api/notifications/ack-all"}},

        // logs, diagnostics, routing preview
        {"tail_logs", R"({"lines":0})", {}, is({true, R"({"lines":[],"truncated":true})"}), {"GET /api/logs/tail?lines=0"}},
        {"tail_logs", R"({"lines":4294967295})", {}, record<ravo_core::LogTail>(), {"GET /api/logs/tail?lines=4294967295"}},
        {"tail_logs", "{}", {}, is(rejected("command `tail_logs` is missing the required key `lines`")), {}},
        {"tail_logs", R"({"lines":-1})", {}, answered(), {}},
        {"tail_logs", R"({"lines":2.5})", {}, answered(), {}},
        {"tail_logs", R"({"lines":"100"})", {}, answered(), {}},
        {"tail_logs", R"({"lines":4294967296})", {},
         is(rejected(invalid + "lines` for command `tail_logs`: invalid value: integer `4294967296`, expected u32")), {}},
        {"get_diagnostics", "{}", {}, record<ravo_core::DiagnosticsReport>(), {"GET /api/diagnostics"}},
        {"get_diagnostics", R"({"forceRefresh":null})", {}, answered(), {"GET /api/diagnostics"}},
        {"get_diagnostics", R"({"forceRefresh":false})", {}, answered(), {"GET /api/diagnostics"}},
        {"get_diagnostics", R"({"forceRefresh":true})", {}, record<ravo_core::DiagnosticsReport>(), {"POST /api/diagnostics/test"}},
        {"get_diagnostics", R"({"forceRefresh":"true"})", {}, answered(), {}},
        {"get_diagnostics", "{}",
         {{"GET", "/api/diagnostics", 200,
           R"({"daemon_uptime_secs":1,"upstream_reachable":false,"tools_health":[],"recent_errors":[],"generated_at":"2026-01-02T03:04:05Z"})"}},
         is({true, R"({"daemon_uptime_secs":1,"upstream_reachable":false,"upstream_latency_ms":null,"upstream_tls_valid":null,)"
                   R"("tools_health":[],"recent_errors":[],"generated_at":"2026-01-02T03:04:05Z"})"}),
         {"GET /api/diagnostics"}},
        {"routing_preview", R"({"req":{"prompt":"hi"}})", {}, record<ravo_core::RoutingPreview>(),
         {R"(POST /api/routing-preview {"prompt":"hi","system_prompt":null,"tier_hint":null})"}},
        {"routing_preview", R"({"req":{"model":"gpt","prompt":"","tier_hint":""}})", {}, is(daemon_error("bad_request", "prompt is empty")),
         {R"(POST /api/routing-preview {"prompt":"","system_prompt":null,"tier_hint":""})"}},
        {"routing_preview", "{}", {}, is(rejected("command `routing_preview` is missing the required key `req`")), {}},
        {"routing_preview", R"({"req":{"prompt":null}})", {}, answered(), {}},
        {"routing_preview", R"({"req":{"prompt":"hi"}})",
         {{"POST", "/api/routing-preview", 200, R"({"would_route_to_tier":"t","would_route_to_model":"m","rationale":"r","fallback_used":true})"}},
         is({true, R"({"would_route_to_tier":"t","would_route_to_model":"m","classifier_category":null,"classifier_confidence":null,)"
                   R"("estimated_cost_usd":null,"rationale":"r","fallback_used":true})"}),
         {R"(POST /api/routing-preview {"prompt":"hi","system_prompt":null,"tier_hint":null})"}},
        {"routing_preview", R"({"req":{"prompt":"hi"}})",
         {{"POST", "/api/routing-preview", 200, R"({"would_route_to_tier":"t","would_route_to_model":"m","rationale":"r"})"}},
         is(internal(decode)), {R"(POST /api/routing-preview {"prompt":"hi","system_prompt":null,"tier_hint":null})"}},
        {"routing_preview", R"({"req":{"prompt":"hi"}})", {{"POST", "/api/routing-preview", 502, "<html>bad</html>"}},
         is(internal("daemon returned HTTP 502 Bad Gateway")),
         {R"(POST /api/routing-preview {"prompt":"hi","system_prompt":null,"tier_hint":null})"}},
    };
    for (const auto& c : cases) run(c);
}

// The key lives in two places, the local store and the daemon. Each case therefore sets the
// answers of both and checks the calls made to both.
TEST_F(CommandBodiesTest, AccountKeyCommands) {
    using keychain::StoreOutcome;
    const std::string valid_key = "rv-0123456789abcdefghij";
    struct KeyCase {
        Case call;
        keychain::StoreReply get;
        keychain::StoreReply change;  // the store's answer to set and remove
        // The calls the fake store saw, in order, with the key after `set`. They are recorded
        // apart from the daemon's requests, so the order between the two shows only in the failure
        // cases: a store that fails on `set x` leaves no POST behind, so the store comes first.
        std::vector<std::string> store_calls;
    };
    // `none` is a store without a key, which is not a failure and sends the status command on to
    // the daemon. `ok` is a success that carries no value.
    const keychain::StoreReply none{StoreOutcome::NoEntry, {}, {}}, ok{StoreOutcome::Success, {}, {}};
    // The tail is the last four characters, not bytes: `k€é🙂x` has five characters and gives
    // `€é🙂x`, though those four take ten bytes in UTF-8. In the sign-out cases, a reset that
    // answers 200 but lists two failed tools stops everything, so the store sees no call and no
    // DELETE is sent.
    const KeyCase cases[] = {
        // the local key decides, and never leaves whole
        {{"get_api_key_status", "{}", {}, is({true, R"({"configured":true,"key_tail":"efgh"})"}), {}},
         {StoreOutcome::Success, "abcdefgh", {}}, ok, {"get"}},
        {{"get_api_key_status", "{}", {}, is({true, R"({"configured":true,"key_tail":"€é🙂x"})"}), {}},
         {StoreOutcome::Success, "k€é🙂x", {}}, ok, {"get"}},
        {{"get_api_key_status", "{}", {}, is({true, R"({"configured":true,"key_tail":"abc"})"}), {}},
         {StoreOutcome::Success, "abc", {}}, ok, {"get"}},
        {{"get_api_key_status", "{}", {}, is(internal("keyring: keyring backend error: bus gone")), {}},
         {StoreOutcome::Failure, {}, "bus gone"}, ok, {"get"}},
        // no local key: the daemon's word, or unconfigured when it cannot say
        {{"get_api_key_status", "{}", {{"GET", "/api/key", 200, R"({"configured":true,"key_tail":null})"}},
          is({true, R"({"configured":true,"key_tail":null})"}), {"GET /api/key"}}, none, ok, {"get"}},
        {{"get_api_key_status", "{}", {{"GET", "/api/key", 401, R"({"code":"unauthorized","message":"bad token"})"}},
          is({true, R"({"configured":false,"key_tail":null})"}), {"GET /api/key"},
          "WARN ravo_desktop::commands: daemon key_status read failed; reporting unconfigured error=\"bad token\"\n"},
         none, ok, {"get"}},
        {{"set_api_key", R"({"apiKey":")" + valid_key + R"("})", {}, record<ravo_core::KeyStatus>(),
          {R"(POST /api/key {"api_key":")" + valid_key + R"("})"}}, none, ok, {"set " + valid_key}},
        {{"set_api_key", R"({"apiKey":""})", {}, is(daemon_error("invalid_api_key", "invalid api key")), {R"(POST /api/key {"api_key":""})"}},
         none, ok, {"set "}},
        {{"set_api_key", R"({"apiKey":"x"})", {}, is(internal("keyring: keyring backend error: locked")), {}},
         none, {StoreOutcome::Failure, {}, "locked"}, {"set x"}},
        {{"set_api_key", R"({"api_key":"x"})", {}, is(rejected("command `set_api_key` is missing the required key `apiKey`")), {}}, none, ok, {}},
        // sign-out: tools first, then the local key, then the daemon's; stops at the first failure
        {{"clear_api_key", "{}", {}, record<ravo_core::KeyStatus>(), {"POST /api/tools/reset", "DELETE /api/key"}}, none, ok, {"remove"}},
        {{"clear_api_key", "{}",
          {{"POST", "/api/tools/reset", 200,
            R"({"disconnected":[{"tool":"codex","restored_from_backup":true}],"failed":[{"tool":"cursor","reason":"backup missing"},{"tool":"claude-code","reason":"locked"}]})"}},
          is(internal("Sign-out halted: could not restore 2 tool(s) to their original config, so they were left connected rather "
                      "than broken. Resolve and retry: cursor (backup missing); claude-code (locked)")),
          {"POST /api/tools/reset"}},
         none, ok, {}},
        {{"clear_api_key", "{}", {{"POST", "/api/tools/reset", 500, ""}}, is(internal("daemon returned HTTP 500 Internal Server Error")),
          {"POST /api/tools/reset"}}, none, ok, {}},
        {{"clear_api_key", "{}", {}, is(internal("keyring: keyring backend error: denied")), {"POST /api/tools/reset"}},
         none, {StoreOutcome::Failure, {}, "denied"}, {"remove"}},
    };
    for (const auto& c : cases) {
        // The fake desktop lives as long as the test, so the calls of the previous case have to go
        // before this one is counted.
        desktop.store.calls.clear();
        desktop.store.get_reply = c.get;
        // One reply can serve both because a case calls at most one of the two: `set_api_key` sets
        // and `clear_api_key` removes.
        desktop.store.set_reply = desktop.store.remove_reply = c.change;
        run(c.call);
        EXPECT_EQ(desktop.store.calls, c.store_calls) << c.call.command << " " << c.call.arguments;
    }
}

// The stubs read their arguments like any command, then always refuse.
TEST_F(CommandBodiesTest, SettingsStubs) {
    // Builds the refusal expected once the arguments have been read. A wrong or missing argument
    // gives a `rejected` reply instead, so the two replies show how far the call got.
    auto refusal = [](std::string detail) { return is(internal("not implemented in desktop backend: " + detail)); };
    // Kept in a variable because the application without state, further down, must give the same
    // text.
    const std::string cap = "set_cost_cap — v0.3 will land /api/settings";
    // Only the presence and the type of an argument are checked, not its value: the channel
    // `nightly`, an empty tier and a cap of -1 all get the ordinary refusal, and the whole number
    // 5 passes as an f64. Arguments are read in their declared order, so `{"allow":"x"}` is told
    // of the missing `toolId` and not of the wrong type. The spelling `tool_id` counts as absent.
    const Case cases[] = {
        {"set_telemetry", R"({"enabled":true})", {}, refusal("set_telemetry — pending /api/settings (default off)"), {}},
        {"set_telemetry", "{}", {}, is(rejected("command `set_telemetry` is missing the required key `enabled`")), {}},
        {"set_telemetry", R"({"enabled":"true"})", {},
         is(rejected("invalid argument `enabled` for command `set_telemetry`: invalid type: string, expected a boolean")), {}},
        {"set_update_channel", R"({"channel":"beta"})", {}, refusal("set_update_channel — pending ravo-shell updater channel switch"), {}},
        {"set_update_channel", R"({"channel":"nightly"})", {}, refusal("set_update_channel — pending ravo-shell updater channel switch"), {}},
        {"set_tool_tier_override", R"({"toolId":"codex"})", {}, refusal("set_tool_tier_override — v0.3 will land /api/settings"), {}},
        {"set_tool_tier_override", R"({"toolId":"codex","tier":null})", {}, refusal("set_tool_tier_override — v0.3 will land /api/settings"), {}},
        {"set_tool_tier_override", R"({"tier":"x"})", {},
         is(rejected("command `set_tool_tier_override` is missing the required key `toolId`")), {}},
        {"set_tool_tier_override", R"({"tool_id":"codex"})", {},
         is(rejected("command `set_tool_tier_override` is missing the required key `toolId`")), {}},
        {"set_tool_tier_override", R"({"toolId":"codex","tier":3})", {}, answered(), {}},
        {"set_cost_cap", R"({"usdPerDay":5})", {}, refusal(cap), {}},
        {"set_cost_cap", R"({"usdPerDay":2.5})", {}, refusal(cap), {}},
        {"set_cost_cap", R"({"usdPerDay":-1})", {}, refusal(cap), {}},
        {"set_cost_cap", R"({"usdPerDay":null})", {}, refusal(cap), {}},
        {"set_cost_cap", "{}", {}, refusal(cap), {}},
        {"set_cost_cap", R"({"usdPerDay":"5"})", {},
         is(rejected("invalid argument `usdPerDay` for command `set_cost_cap`: invalid type: string, expected f64")), {}},
        {"set_default_tier", R"({"tier":""})", {}, refusal("set_default_tier — v0.3 will land /api/settings"), {}},
        {"set_default_tier", "{}", {}, is(rejected("command `set_default_tier` is missing the required key `tier`")), {}},
        {"set_tool_data_share", R"({"toolId":"codex","allow":true})", {}, refusal("set_tool_data_share — pending /api/settings"), {}},
        {"set_tool_data_share", R"({"allow":"x"})", {},
         is(rejected("command `set_tool_data_share` is missing the required key `toolId`")), {}},
        {"set_tool_data_share", R"({"toolId":"codex"})", {},
         is(rejected("command `set_tool_data_share` is missing the required key `allow`")), {}},
        {"set_launch_at_login", R"({"enabled":false})", {},
         refusal("set_launch_at_login — pending OS-level login autostart wiring"), {}},
        {"set_launch_at_login", R"({"enabled":1})", {},
         is(rejected("invalid argument `enabled` for command `set_launch_at_login`: invalid type: integer `1`, expected a boolean")), {}},
    };
    // The request list is empty in all these cases, so this also checks that no settings command
    // contacts the daemon.
    for (const auto& c : cases) run(c);

    // Without AppState they answer the same: they take none.
    shell::Application bare{shell::ApplicationOptions{}};
    // Calls go through the same handler and the same desktop actions, but nothing has been
    // registered in `bare.state()`.
    shell::Dispatcher d = [&](shell::Invocation i) { return invoke_handler(bare, std::move(i), desktop.actions); };
    EXPECT_EQ(invoke(d, "set_cost_cap"), internal("not implemented in desktop backend: " + cap));
}

// A slow daemon fails a single connect at the ordinary time-out, while the
// batch, on its own longer one, waits for the reply.
TEST_F(CommandBodiesTest, BatchConnectOutwaitsTheOrdinaryTimeOut) {
    // A separate application is needed because the fixture's client was made with the default
    // time-outs.
    shell::Application short_app{shell::ApplicationOptions{}};
    client::ClientOptions options;
    // The daemon's delay of 1000 ms lies between the two time-outs: 300 ms is too short for it,
    // and 10 s leaves plenty of room.
    options.timeout = std::chrono::milliseconds(300);
    options.batch_timeout = std::chrono::seconds(10);
    short_app.state().manage(std::make_shared<app::AppState>(app::AppState{client::IpcClient(daemon->base_url(), options)}));
    shell::Dispatcher d = [&](shell::Invocation i) { return invoke_handler(short_app, std::move(i), desktop.actions); };

    // The same delay is set on both routes, so the different outcomes can come only from the
    // time-out each command uses.
    daemon->delay("POST", "/api/tools/codex/connect", 1000);
    daemon->delay("POST", "/api/tools/connect-batch", 1000);
    auto start = Clock::now();
    auto single = invoke(d, "connect_tool", R"({"id":"codex"})");
    // The bound is below the delay of 1000 ms, so the failure must have come from the time-out and
    // not from a late reply. It also leaves 600 ms beyond the time-out for a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(single.resolved);
    // Only the beginning is compared: the code has to be `internal`, while the wording of the
    // message is left open.
    EXPECT_TRUE(single.json.starts_with(R"({"code":"internal","message":")")) << single.json;

    auto batch = invoke(d, "connect_tools_batch", R"({"ids":["codex"]})");
    // The check is called directly, without `run`, and an empty result means success. The reply
    // must be resolved and hold a whole batch result, which shows that the command waited out the
    // delay.
    EXPECT_EQ(record<ravo_core::ConnectBatchResult>()(batch), "");
}

}  // namespace
