/*
 * Runs the IPC client's operations against loopback servers and compares what was sent, and how
 * the reply was read, with literal expectations. A typical test scripts a LoopbackServer, points
 * an IpcClient at its base_url(), makes a call and then looks at requests() or connections().
 * Results of different reply types are reduced to an optional error and then to a string, so one
 * comparison covers success and failure alike. The token tests prepare a file under a temporary
 * home before the call, since the client looks there while making a request. Two tests need root
 * because they switch to another user in a forked child, and a few call the helper functions
 * directly without a client.
 */
#include "desktop/client/ipc_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "desktop/client/http_status.h"
#include "desktop/client/listen_owner.h"
#include "tests/client/loopback_server.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ravo_desktop;
using namespace ravo_desktop::client;
using test_support::answer;
using test_support::LoopbackServer;
using test_support::RawRequest;
using test_support::Script;

// Every test gets its own HOME, so ~/.ravo/socket-token is ours to write.
class ClientTest : public ::testing::Test {
protected:

    // Where the client looks for its bearer token. Some cases put a directory, a FIFO or a symlink
    // here in place of a regular file.
    fs::path token_path() const { return home_ / ".ravo" / "socket-token"; }

    // Makes the directory first, as a test may start without one. Binary mode and truncation put
    // exactly these bytes in the file, so a trailing newline or invalid UTF-8 reaches the client
    // unchanged. The stream is a temporary: it is flushed and closed at the end of the statement,
    // before a request can read the file.
    void write_token(std::string_view text) {
        fs::create_directories(home_ / ".ravo");
        std::ofstream(token_path(), std::ios::binary | std::ios::trunc) << text;
    }

    // Must stay above home_, whose initialiser calls temp_.path(): members are initialised in the
    // order they are declared.
    ravo_test::TempHome temp_{"ravo-client-test"};
    const fs::path& home_ = temp_.path();
};

// Turns an outcome into one string, so that a table can hold either "ok" or the full display text,
// such as "drift: m", in a single column.
std::string error_text(const std::optional<IpcError>& e) {
    return e ? ravo_core::display_ipc_error(*e) : std::string("ok");
}

// Drops the value and keeps the error, which gives operations with different reply types the one
// return type OperationCase needs. The sense is turned round: the expected is true on success, the
// optional returned here is true on failure.
template <typename T>
std::optional<IpcError> outcome(const std::expected<T, IpcError>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// ---------------------------------------------------------------- every operation on the wire

constexpr std::string_view status_json =
    R"({"ipc_version":"1","daemon_version":"0.2.5","uptime_secs":5,"api_key_configured":true,)"
    R"("upstream_base":"https://up.example","listen_port":7878,"proxy_state":"running"})";
// Serves as an element of the activity list and as the "entry" member of the activity detail.
// tool_id and error_message are null, so the reader has to accept null for both.
constexpr std::string_view entry_json =
    R"({"summary":{"id":"a1","tool_id":null,"model_used":"m","tier_used":"t","cost_usd":0.5,"latency_ms":3,)"
    R"("ts":"2026-01-02T03:04:05Z"},"tokens_in":1,"tokens_out":2,"status_code":200,"error_message":null})";
// Answers both the notification list, wrapped in brackets, and the acknowledgement of a single
// notification. deep_link is null, which the reader must accept.
constexpr std::string_view notification_json =
    R"({"id":"n1","kind":"info","title":"t","body":"b","created_at":"2026-01-02T03:04:05Z","read":false,"deep_link":null})";
// Answers the plain GET as well as the forced POST, as both return the same report. Latency and
// TLS validity are null and the two lists are empty.
constexpr std::string_view diagnostics_json =
    R"({"daemon_uptime_secs":1,"upstream_reachable":true,"upstream_latency_ms":null,"upstream_tls_valid":null,)"
    R"("tools_health":[],"recent_errors":[],"generated_at":"2026-01-02T03:04:05Z"})";

// A call, the request it must produce and a reply it must accept. Two tests walk the same rows:
// the first checks everything about the request, the concurrent one takes just name, call, target
// and batch.
struct OperationCase {
    std::string name;
    // The table's lambdas take auto&, which becomes const IpcClient& here. In the concurrent test
    // these run on several threads at once, so they must not keep changing state of their own.
    std::function<std::optional<IpcError>(const IpcClient&)> call;
    std::string method;
    std::string target;
    // Compared byte for byte, key order included. Without a value the request must have an empty
    // body and no Content-Type.
    std::optional<std::string> body;  // JSON body sent, if any
    std::string reply;                // a 2xx body that only the right reply type reads
    // True for calls that run under batch_timeout instead of timeout.
    bool batch = false;
};

// Several rows differ in one argument to fix an edge: a limit of 0 is still sent, an empty id list
// becomes [] and not a missing body, and force turns the diagnostics GET into a POST on another
// path. The ids "b", "a", "b" must keep their order and the duplicate. The key goes out with its
// spaces untrimmed and its quote escaped. Of the two batch replies one lacks rollback_failures,
// which must read as well.
std::vector<OperationCase> operation_cases() {
    using namespace ravo_desktop::client;
    // Strings and not views, because some rows join them into a larger reply with +.
    std::string s(status_json), e(entry_json), n(notification_json), d(diagnostics_json);
    // A row that leaves out the last field gets batch = false.
    return {
        {"get_status", [](auto& c) { return outcome(get_status(c)); }, "GET", "/api/status", {}, s},
        {"start_proxy", [](auto& c) { return outcome(start_proxy(c)); }, "POST", "/api/proxy/start", {}, R"("running")"},
        {"stop_proxy", [](auto& c) { return outcome(stop_proxy(c)); }, "POST", "/api/proxy/stop", {}, R"({"stopped":null})"},
        {"set_key", [](auto& c) { return outcome(set_key(c, " rv-key\"x ")); }, "POST", "/api/key",
         R"({"api_key":" rv-key\"x "})", R"({"configured":true,"key_tail":"ey\"x"})"},
        {"get_key_status", [](auto& c) { return outcome(get_key_status(c)); }, "GET", "/api/key", {},
         R"({"configured":false,"key_tail":null})"},
        {"delete_key", [](auto& c) { return outcome(delete_key(c)); }, "DELETE", "/api/key", {}, R"({"configured":false})"},
        {"detect_tools", [](auto& c) { return outcome(detect_tools(c)); }, "POST", "/api/tools/detect", {},
         R"([{"id":"codex","name":"Codex","version":null,"config_path":"/c"}])"},
        {"list_tools", [](auto& c) { return outcome(list_tools(c)); }, "GET", "/api/tools", {},
         R"([{"descriptor":null,"id":"codex","status":"routed","receipt":null}])"},
        {"connect_tool", [](auto& c) { return outcome(connect_tool(c, "codex-cli")); }, "POST",
         "/api/tools/codex-cli/connect", {},
         R"({"tool":"codex","managed_hash":"h","config_path":"/c","backup_dir":"/b","proxy_base":"p",)"
         R"("installed_at":"2026-01-02T03:04:05Z"})"},
        {"disconnect_tool", [](auto& c) { return outcome(disconnect_tool(c, "cursor")); }, "POST",
         "/api/tools/cursor/disconnect", {}, R"({"tool":"cursor","restored_from_backup":true})"},
        {"connect_tools_batch", [](auto& c) { return outcome(connect_tools_batch(c, {"b", "a", "b"})); }, "POST",
         "/api/tools/connect-batch", R"({"tool_ids":["b","a","b"]})",
         R"({"installed":[],"failed":{"tool":"a","reason":"r"},"rolled_back":["b"],"preflight_path":"/p"})", true},
        {"connect_tools_batch_empty", [](auto& c) { return outcome(connect_tools_batch(c, {})); }, "POST",
         "/api/tools/connect-batch", R"({"tool_ids":[]})",
         R"({"installed":[],"failed":null,"rolled_back":[],"rollback_failures":[],"preflight_path":"/p"})", true},
        {"reset_tools", [](auto& c) { return outcome(reset_tools(c)); }, "POST", "/api/tools/reset", {},
         R"({"disconnected":[],"failed":[{"tool":"codex","reason":"r"}]})"},
        {"list_activity", [](auto& c) { return outcome(list_activity(c, 50)); }, "GET", "/api/activity?limit=50", {},
         "[" + e + "]"},
        {"list_activity_zero", [](auto& c) { return outcome(list_activity(c, 0)); }, "GET", "/api/activity?limit=0", {},
         "[]"},
        {"get_activity_detail", [](auto& c) { return outcome(get_activity_detail(c, "a1")); }, "GET",
         "/api/activity/a1", {},
         R"({"entry":)" + e +
             R"(,"classifier_category":null,"classifier_confidence":null,"engines_applied":[],)"
             R"("candidates_considered":[],"rationale":null,"cost_vs_flagship_usd":0.1,"baseline_flagship_model":null})"},
        {"get_spend", [](auto& c) { return outcome(get_spend(c)); }, "GET", "/api/spend", {},
         R"({"today_usd":1.0,"month_usd":2.0,"today_count":1,"month_count":2,"savings_today_usd":0.5,)"
         R"("savings_month_usd":1.5,"by_tier_today":[]})"},
        {"list_tiers", [](auto& c) { return outcome(list_tiers(c)); }, "GET", "/api/tiers", {},
         R"([{"id":"fast","label":"Fast","description":"d","recommended":true}])"},
        {"preview_routing",
         [](auto& c) { return outcome(preview_routing(c, {"hi", std::nullopt, std::string("fast")})); }, "POST",
         "/api/routing-preview", R"({"prompt":"hi","system_prompt":null,"tier_hint":"fast"})",
         R"({"would_route_to_tier":"fast","would_route_to_model":"m","classifier_category":null,)"
         R"("classifier_confidence":null,"estimated_cost_usd":null,"rationale":"r","fallback_used":false})"},
        {"tail_logs", [](auto& c) { return outcome(tail_logs(c, 500)); }, "GET", "/api/logs/tail?lines=500", {},
         R"({"lines":[{"ts":"t","level":"INFO","message":"m"}],"truncated":false})"},
        {"get_diagnostics", [](auto& c) { return outcome(get_diagnostics(c, false)); }, "GET", "/api/diagnostics", {}, d},
        {"get_diagnostics_force", [](auto& c) { return outcome(get_diagnostics(c, true)); }, "POST",
         "/api/diagnostics/test", {}, d},
        {"get_metrics", [](auto& c) { return outcome(get_metrics(c)); }, "GET", "/api/metrics", {},
         R"({"requests_total":1,"requests_ok":1,"requests_err":0,"bytes_in":1,"bytes_out":1,"in_flight":0})"},
        {"list_notifications", [](auto& c) { return outcome(list_notifications(c, true)); }, "GET",
         "/api/notifications?unread=true", {}, "[" + n + "]"},
        {"list_notifications_all", [](auto& c) { return outcome(list_notifications(c, false)); }, "GET",
         "/api/notifications?unread=false", {}, "[]"},
        {"ack_notification", [](auto& c) { return outcome(ack_notification(c, "n1")); }, "POST",
         "/api/notifications/n1/ack", {}, n},
        {"ack_all_notifications", [](auto& c) { return outcome(ack_all_notifications(c)); }, "POST",
         "/api/notifications/ack-all", {}, R"({"acknowledged":3})"},
        {"get_menu", [](auto& c) { return outcome(get_menu(c)); }, "GET", "/api/menu", {},
         R"({"status":)" + s +
             R"(,"account_email":null,"spend_today_usd":0.0,"savings_today_usd":0.0,"tools":[],"last_route":null,)"
             R"("unread_notifications":0,"built_at":"2026-01-02T03:04:05Z"})"},
    };
}

// The server gives the row's reply whatever it is asked, so a wrong method or path shows in the
// checks on the recorded request and not as a failed call.
TEST_F(ClientTest, EveryOperationSendsItsRequestAndReadsItsReply) {
    // The client trims the newline: the header expected below is "Bearer tok-1".
    write_token("tok-1\n");
    for (const auto& op : operation_cases()) {
        SCOPED_TRACE(op.name);
        // A new server for each row, so that requests() holds that row's traffic alone. It
        // captures op by reference and is gone before the loop moves on.
        LoopbackServer server([&](const RawRequest&) { return answer(200, op.reply); });
        IpcClient client(server.base_url());
        EXPECT_EQ(error_text(op.call(client)), "ok");

        auto requests = server.requests();
        // Exactly one request also means that nothing was retried. The assertion stops the test
        // before requests[0] could be read from an empty list.
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, op.method);
        EXPECT_EQ(r.target, op.target);
        EXPECT_EQ(r.body, op.body.value_or(""));

        // The set of header names is compared as a whole, so an added header, for example a
        // User-Agent, fails the test just as a missing one does.
        std::set<std::string> names;
        for (const auto& [name, value] : r.headers) names.insert(name);
        std::set<std::string> expected{"Host", "Accept", "Authorization"};
        // A POST states its length even when it has no body: start_proxy must send a
        // Content-Length of 0.
        if (op.method == "POST") expected.insert("Content-Length");
        // Content-Type depends on the body and not on the method, so a POST without a body must
        // not carry it.
        if (op.body) expected.insert("Content-Type");
        EXPECT_EQ(names, expected) << r.bytes;
        EXPECT_EQ(*r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(*r.header("Accept"), "*/*");
        EXPECT_EQ(*r.header("Authorization"), "Bearer tok-1");
        if (op.method == "POST") {
            EXPECT_EQ(*r.header("Content-Length"), std::to_string(r.body.size()));
        }
        if (op.body) {
            EXPECT_EQ(*r.header("Content-Type"), "application/json");
        }
    }
}

// Run at once on one client, every operation but the batch connect gives up
// at the short time-out while the batch connect waits on its long one.
TEST_F(ClientTest, ConcurrentOperationsUseTheirOwnClientsTimeouts) {
    // The answer comes after 700 ms, which lies between the limits set below: too late for the 250
    // ms of an ordinary call, well inside the 5 s of a batch. The body suits a batch connect; the
    // other calls give up before they see it.
    LoopbackServer server([](const RawRequest&) {
        return Script{Script::Action::answer,
                      test_support::http_reply(200, R"({"installed":[],"failed":null,"rolled_back":[],"preflight_path":"/p"})"),
                      700ms};
    });
    IpcClient client(server.base_url(), {.timeout = 250ms, .batch_timeout = 5s});
    // Declared before the futures, since each task refers to its row in this vector. A future from
    // std::async waits for its task when destroyed, and results is destroyed first, so the rows
    // outlive the tasks on an early exit too.
    auto cases = operation_cases();
    std::vector<std::future<std::optional<IpcError>>> results;
    // std::launch::async is needed: under the default policy a call might be put off until get(),
    // and the operations would then run one after another.
    for (const auto& op : cases) results.push_back(std::async(std::launch::async, [&] { return op.call(client); }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto got = results[i].get();
        if (cases[i].batch) {
            EXPECT_EQ(error_text(got), "ok");
        } else {
            // Running out of time is reported as a failed send. The URL is complete, query
            // included, as in /api/activity?limit=50.
            EXPECT_EQ(error_text(got), "internal: error sending request for url (" + server.base_url() +
                                           cases[i].target + ")");
        }
    }
}

// ---------------------------------------------------------------- replies and errors

TEST_F(ClientTest, RepliesMapToRecordsOrErrors) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    // A 2xx body must be one JSON value of the reply type; whitespace around it is accepted,
    // anything else after it is not. For other statuses the body may be an object with code and
    // message in either order and extra keys ignored, or an array of exactly those two. A code may
    // also be written as an object: {"busy":null} gives "busy: m". When the body does not read
    // that way, as with the code "slow_down" or a null message, the text falls back to the status
    // and its reason phrase.
    const std::vector<Case> cases = {
        {200, std::string(" \t\r\n") + std::string(status_json) + "\n ", "ok"},
        {200, std::string(status_json) + " x", "internal: error decoding response body"},
        {200, R"({"code":"busy","message":"m"})", "internal: error decoding response body"},
        {200, "", "internal: error decoding response body"},
        {204, "", "internal: error decoding response body"},
        {404, R"({"code":"tool_not_found","message":"no \"x\"\nhere"})", "tool_not_found: no \"x\"\nhere"},
        {409, R"({"extra":[1,{}],"message":"m","code":"drift"})", "drift: m"},
        {400, R"(["bad_request","m"])", "bad_request: m"},
        {400, R"(["bad_request"])", "internal: daemon returned HTTP 400 Bad Request"},
        {400, R"(["bad_request","m",1])", "internal: daemon returned HTTP 400 Bad Request"},
        {409, R"({"code":{"busy":null},"message":"m"})", "busy: m"},
        {429, R"({"code":"slow_down","message":"m"})", "internal: daemon returned HTTP 429 Too Many Requests"},
        {503, R"({"code":"busy"})", "internal: daemon returned HTTP 503 Service Unavailable"},
        {503, R"({"code":"busy","message":null})", "internal: daemon returned HTTP 503 Service Unavailable"},
        {500, "", "internal: daemon returned HTTP 500 Internal Server Error"},
        {500, "<html>", "internal: daemon returned HTTP 500 Internal Server Error"},
        {500, R"({"code":"busy","message":"m"} x)", "internal: daemon returned HTTP 500 Internal Server Error"},
        {401, "", "internal: daemon returned HTTP 401 Unauthorized"},
        {418, "", "internal: daemon returned HTTP 418 I'm a teapot"},
        {599, "", "internal: daemon returned HTTP 599 <unknown status code>"},
        {302, "", "internal: daemon returned HTTP 302 Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // A redirect must not be followed, whatever it points at.
        std::string extra = c.status == 302 ? "Location: /api/status\r\n" : "";
        LoopbackServer server([&](const RawRequest&) {
            return Script{Script::Action::answer, test_support::http_reply(c.status, c.body, extra), {}};
        });
        IpcClient client(server.base_url());
        EXPECT_EQ(error_text(outcome(client::get_status(client))), c.expected);
        // The Location of the 302 row leads back to this same server, so a redirect that was
        // followed would show up as a second request.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(ClientTest, ProxyRepliesAreBareStates) {
    // The reply is the state itself: a string such as "running", or an object with the state as
    // its one key and null as the value. An unknown state, or an object with a "state" member,
    // cannot be decoded.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("running")", "ok"},
        {R"( {"restarting":null} )", "ok"},
        {R"("flying")", "internal: error decoding response body"},
        {R"({"state":"running"})", "internal: error decoding response body"},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        LoopbackServer server([&](const RawRequest&) { return answer(200, body); });
        EXPECT_EQ(error_text(outcome(client::start_proxy(IpcClient(server.base_url())))), expected);
    }
}

// No listener, a connection closed without a reply and an answer that is not HTTP all give the
// same text, with the full URL at its end. A base URL that cannot be used gives a different text,
// without a URL.
TEST_F(ClientTest, TransportFailuresNameTheUrl) {
    std::string base = ravo_test::unused_loopback_url();
    EXPECT_EQ(error_text(outcome(client::list_activity(IpcClient(base), 7))),
              "internal: error sending request for url (" + base + "/api/activity?limit=7)");

    LoopbackServer closing([](const RawRequest&) { return Script{Script::Action::close, {}, {}}; });
    EXPECT_EQ(error_text(outcome(client::get_status(IpcClient(closing.base_url())))),
              "internal: error sending request for url (" + closing.base_url() + "/api/status)");

    // A peer that is no HTTP server got the request: that is a send failure.
    for (std::string reply : {"SSH-2.0-OpenSSH_9.2p1\r\n", "\x16\x03\x01\x00\x05hello", "HTTP/9 200 OK\r\n\r\n"}) {
        SCOPED_TRACE(reply);
        LoopbackServer foreign([&](const RawRequest&) { return Script{Script::Action::answer, reply, {}}; });
        EXPECT_EQ(error_text(outcome(client::get_status(IpcClient(foreign.base_url())))),
                  "internal: error sending request for url (" + foreign.base_url() + "/api/status)");
    }

    // One has no scheme, one a scheme other than HTTP, and one a port above 65535. Constructing
    // the client with them is allowed; the error comes from the call.
    for (std::string bad : {"not a url", "ftp://127.0.0.1:1", "http://127.0.0.1:99999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error_text(outcome(client::get_status(IpcClient(bad)))), "internal: builder error");
    }
}

TEST_F(ClientTest, TimeoutsCoverTheHeadAndTheBody) {
    // The limits are far enough apart to tell from the time taken which of them a call obeyed.
    ClientOptions quick{.timeout = 200ms, .batch_timeout = 900ms};
    LoopbackServer silent([](const RawRequest&) { return Script{Script::Action::hold, {}, {}}; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(outcome(client::get_status(IpcClient(silent.base_url(), quick)))),
              "internal: error sending request for url (" + silent.base_url() + "/api/status)");
    auto short_wait = std::chrono::steady_clock::now() - start;
    // Below the 900 ms batch limit, so an ordinary call that waited for the wrong limit fails
    // here, yet 600 ms above its own limit to leave room on a busy machine.
    EXPECT_LT(short_wait, 800ms);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(outcome(client::connect_tools_batch(IpcClient(silent.base_url(), quick), {"a"}))),
              "internal: error sending request for url (" + silent.base_url() + "/api/tools/connect-batch)");
    // Far above the ordinary 200 ms, and 50 ms under the batch limit to allow for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 850ms);

    // Sends the head of a reply and then stops. The time-out still applies, but once the status
    // has been read it counts as a body that could not be decoded, no longer as a failed send.
    LoopbackServer stalling([](const RawRequest&) {
        return Script{Script::Action::head_then_stall, test_support::http_reply(200, "{\"never\":1}"), {}};
    });
    EXPECT_EQ(error_text(outcome(client::get_status(IpcClient(stalling.base_url(), quick)))),
              "internal: error decoding response body");
}

TEST_F(ClientTest, RepliesOverTheBodyCapAreUndecodable) {
    const std::size_t cap = ClientOptions{}.max_body;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB.
    EXPECT_EQ(cap, std::size_t{64} << 20);
    // A JSON string one byte longer than the cap, answered as a 2xx and as an error.
    std::string big = "\"" + std::string(cap - 1, 'a') + "\"";
    // The same oversized body ends differently by status. A 200 needs the body for its result, so
    // the call reports a decoding error; a 500 is already known to be an error, so the text falls
    // back to the status line.
    for (int status : {200, 500}) {
        LoopbackServer server([&](const RawRequest&) { return answer(status, big); });
        auto got = error_text(outcome(client::start_proxy(IpcClient(server.base_url()))));
        EXPECT_EQ(got, status == 200 ? "internal: error decoding response body"
                                     : "internal: daemon returned HTTP 500 Internal Server Error");
    }
}

// ---------------------------------------------------------------- the bearer token

TEST_F(ClientTest, MissingTokenFileCreatesTheDataDirectoryAndSendsNoHeader) {
    // No token is written here, so the client meets a home without a token file.
    LoopbackServer server([](const RawRequest&) { return answer(200, status_json); });
    ASSERT_TRUE(client::get_status(IpcClient(server.base_url())));
    // owner_all is 0700. The comparison is for equality, so a permission for group or others fails
    // it, as does a missing one for the owner.
    EXPECT_EQ(fs::status(home_ / ".ravo").permissions(), fs::perms::owner_all);
    ASSERT_EQ(server.requests().size(), 1u);
    // header() returns a pointer, which is null when the request had no such header.
    EXPECT_EQ(server.requests()[0].header("Authorization"), nullptr);
}

TEST_F(ClientTest, TokenFileContentsDecideTheHeader) {
    struct Case {
        std::string name;
        // Runs after ~/.ravo has been removed, so a preparation that does not go through
        // write_token has to create the directory itself.
        std::function<void()> prepare;
        std::optional<std::string> header;  // nullopt: no Authorization
        // When set, the call must fail without connecting, and header is not looked at.
        bool builder_error = false;
    };
    // The text is captured by value because the returned function runs later, in the loop, when
    // the parameter no longer exists.
    auto text = [this](std::string t) { return [this, t] { write_token(t); }; };
    // There are three outcomes. Usable text loses Unicode white space at both ends and is sent
    // otherwise unchanged, inner tabs and non-ASCII letters included. A file that is blank, not
    // UTF-8, longer than 4096 bytes, not a regular file or reached through a symlink counts as no
    // token, and the request goes out without the header. A control character other than a tab
    // left inside, as in "two\nwords", makes the call itself fail, since no header can be built
    // from it.
    const std::vector<Case> cases = {
        {"trimmed", text("abc123 \n"), "Bearer abc123"},
        {"unicode space trimmed", text("\u3000\u00A0\t abc\u2003\r\n\u0085"), "Bearer abc"},
        {"tab inside kept", text("two\twords"), "Bearer two\twords"},
        {"non-ascii kept", text("t\u00E9k"), "Bearer t\u00E9k"},
        {"blank", text(" \n\t\u3000"), std::nullopt},
        {"empty", text(""), std::nullopt},
        {"not utf-8", text("ab\xff"), std::nullopt},
        {"at the size limit", text(std::string(4096, 'k')), "Bearer " + std::string(4096, 'k')},
        {"over the size limit", text(std::string(4097, 'k')), std::nullopt},
        {"directory", [this] { fs::create_directories(token_path()); }, std::nullopt},
        {"fifo", [this] { fs::create_directories(home_ / ".ravo"); ::mkfifo(token_path().c_str(), 0600); }, std::nullopt},
        {"symlink",
         [this] {
             // The link leads to a readable file with a usable token, so a missing header shows
             // that the link was refused and not that its target was missing.
             write_token("ignored");
             fs::rename(token_path(), home_ / "elsewhere");
             fs::create_symlink(home_ / "elsewhere", token_path());
         },
         std::nullopt},
        {"line break inside", text("two\nwords"), std::nullopt, true},
        {"escape inside", text("a\x1b" "b"), std::nullopt, true},
        {"delete inside", text("a\x7f" "b"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one home, and the row before may have left a directory, a FIFO or a link
        // behind. remove_all does not follow symlinks, so the file the link led to is removed
        // separately.
        fs::remove_all(home_ / ".ravo");
        fs::remove_all(home_ / "elsewhere");
        c.prepare();
        LoopbackServer server([](const RawRequest&) { return answer(200, status_json); });
        auto got = outcome(client::get_status(IpcClient(server.base_url())));
        if (c.builder_error) {
            EXPECT_EQ(error_text(got), "internal: builder error");
            // The header is found unusable before a socket is opened, so the server sees no
            // connection at all.
            EXPECT_EQ(server.connections(), 0);
            continue;
        }
        EXPECT_EQ(error_text(got), "ok");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::optional<std::string> header;
        // Copies the value when there is one, so that an absent header stays distinct from one
        // with an empty value.
        if (auto* sent = requests[0].header("Authorization")) header = *sent;
        EXPECT_EQ(header, c.header);
    }
}

TEST_F(ClientTest, TokenIsReadAfreshForEveryRequest) {
    LoopbackServer server([](const RawRequest&) { return answer(200, status_json); });
    // The client exists before the first token is written and is kept for both calls. A token
    // remembered from construction or from the first request would make one of the header checks
    // below fail.
    IpcClient client(server.base_url());
    write_token("first");
    ASSERT_TRUE(client::get_status(client));
    write_token("second");
    ASSERT_TRUE(client::get_status(client));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(*requests[0].header("Authorization"), "Bearer first");
    EXPECT_EQ(*requests[1].header("Authorization"), "Bearer second");
}

// ---------------------------------------------------------------- URLs and ids

TEST_F(ClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
    LoopbackServer server([](const RawRequest&) { return answer(200, status_json); });
    // Without the trimming, the suffix "///" would give the target "////api/status".
    for (std::string suffix : {"", "/", "///"}) {
        EXPECT_EQ(error_text(outcome(client::get_status(IpcClient(server.base_url() + suffix)))), "ok");
    }
    for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/api/status");
}

TEST_F(ClientTest, IdsStayInsideTheirPathSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "/api/tools/a%2Fb/connect"},
        {"x?y=1", "/api/tools/x%3Fy%3D1/connect"},
        {"x#frag", "/api/tools/x%23frag/connect"},
        {"50% off", "/api/tools/50%25%20off/connect"},
        {"../status", "/api/tools/..%2Fstatus/connect"},
        {"a.b_c~d-E9", "/api/tools/a.b_c~d-E9/connect"},
        {"\u00E9", "/api/tools/%C3%A9/connect"},
        {"", "/api/tools//connect"},
    };
    LoopbackServer server([](const RawRequest&) {
        return answer(200, R"({"tool":"t","managed_hash":"h","config_path":"/c","backup_dir":"/b","proxy_base":"p",)"
                           R"("installed_at":"2026-01-02T03:04:05Z"})");
    });
    IpcClient client(server.base_url());
    for (const auto& [id, target] : cases) ASSERT_TRUE(client::connect_tool(client, id)) << id;
    auto requests = server.requests();
    // Checked first, because the loop pairs requests with rows by index.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i].target, cases[i].second);
}

// Percent-encoding leaves dots alone, so these two ids would become dot segments of the path, and
// resolving /api/tools/../connect gives /api/connect, another endpoint. The operations therefore
// refuse them.
TEST_F(ClientTest, DotSegmentIdsAreRefusedBeforeSending) {
    LoopbackServer server([](const RawRequest&) { return answer(200, "{}"); });
    IpcClient client(server.base_url());
    for (std::string id : {".", ".."}) {
        SCOPED_TRACE(id);
        // These are the four operations that put an id into the path.
        for (auto got : {outcome(client::connect_tool(client, id)), outcome(client::disconnect_tool(client, id)),
                         outcome(client::get_activity_detail(client, id)),
                         outcome(client::ack_notification(client, id))}) {
            // An outcome holds a value on failure, so this asserts that the call was refused.
            ASSERT_TRUE(got);
            EXPECT_EQ(got->code, ravo_core::ErrorCode::internal);
            // The message quotes ".." for both ids, so one search serves for "." as well.
            EXPECT_NE(got->message.find("\"..\""), std::string::npos) << got->message;
        }
    }
    // The refusal comes before connecting; the "{}" scripted above is never sent.
    EXPECT_EQ(server.connections(), 0);
}

TEST(FormEncoding, EncodesPairsInOrder) {
    // Form encoding differs from the encoding of path segments: a space becomes '+', '*' is kept
    // and '~' is written as %7E. The pairs stay in the order given.
    EXPECT_EQ(client::form_encode({{"limit", "50"}, {"a b", "x&y=z/é*~"}}),
              "limit=50&a+b=x%26y%3Dz%2F%C3%A9*%7E");
}

// ---------------------------------------------------------------- connections and safety

TEST_F(ClientTest, CopiesShareOneConnection) {
    LoopbackServer server([](const RawRequest&) { return answer(200, status_json); });
    IpcClient client(server.base_url());
    // Copying the client shares what it refers to, so calls through either copy use the same
    // connection.
    IpcClient copy = client;
    ASSERT_TRUE(client::get_status(client));
    ASSERT_TRUE(client::get_status(copy));
    ASSERT_TRUE(client::get_status(client));
    EXPECT_EQ(server.requests().size(), 3u);
    // Three requests over one connection: it is kept after a reply, and the copy finds it too.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(copy.client, client.client);
    // The batch side is shared in the same way, though no batch call is made here.
    EXPECT_EQ(copy.batch_client, client.batch_client);
}

// Every request has an easy handle of its own while the connection stays:
// libcurl 7.88 reads freed memory when a reused handle gets a reply whose
// headers start with a folded line.
TEST_F(ClientTest, AFoldedFirstHeaderOnAReusedConnectionIsSafe) {
    // Atomic because the handler runs while this thread waits inside the call. Declared before the
    // server, so it outlives the handler that refers to it.
    std::atomic<int> served{0};
    LoopbackServer server([&](const RawRequest&) {
        // The increment yields the count before this request, 0, 1, 2 and so on, so just the
        // second request goes on to the folded reply.
        if (served++ != 1) return answer(200, status_json);
        std::string body(status_json);
        return Script{Script::Action::answer,
                      "HTTP/1.1 200 OK\r\n folded: start\r\nX-Next: 1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body,
                      {}};
    });
    IpcClient client(server.base_url());
    ASSERT_TRUE(client::get_status(client));
    auto folded = client::get_status(client);
    // A reply that starts with a folded line is not read as a reply: the call fails as a failed
    // send, although the status line said 200.
    EXPECT_EQ(error_text(outcome(folded)),
              "internal: error sending request for url (" + server.base_url() + "/api/status)");
    // The client stays usable afterwards. One call before, the folded one and these three make the
    // five requests counted below, so the failed one was not repeated.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(client::get_status(client)) << i;
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(ClientTest, ProxyVariablesAreIgnoredAndLargeBodiesSendNoExpect) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    // If a proxy variable were honoured, the request would go to port 9 and never arrive here.
    LoopbackServer server([](const RawRequest&) { return answer(200, R"({"configured":true})"); });
    std::string key(std::size_t{2} << 20, 'k');  // above the size at which curl would ask for 100-continue
    // The client is built after the variables are set, so it would meet them whether it read them
    // on construction or per request.
    EXPECT_EQ(error_text(outcome(client::set_key(IpcClient(server.base_url()), key))), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Expect"), nullptr);
    // The body of just over 2 MiB must arrive whole and unchanged.
    EXPECT_EQ(server.requests()[0].body, R"({"api_key":")" + key + "\"}");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
}

// Runs `body` in a child process under `uid`; the child's exit status is the result.
int run_as(uid_t uid, const std::function<int()>& body) {
    // The child leaves through _exit, so it runs none of the exit handlers it inherited and does
    // not write out the parent's buffered output a second time.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first: once setuid has given up root, the process may no longer
        // change its group. Status 90 marks a failed switch, apart from the results of body.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 99 stands for that case.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ClientTest, NoHomeDirectoryStillSendsTheRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    // Walks up to the first uid without a passwd entry. With HOME unset as well, the child has
    // neither of the usual sources for a home directory.
    uid_t uid = 54321;
    while (::getpwuid(uid)) ++uid;
    // The server starts inside the child. fork copies just the calling thread, and a listener
    // opened by root would count as another user's once the child has switched.
    int result = run_as(uid, [] {
        ::unsetenv("HOME");
        LoopbackServer server([](const RawRequest&) { return answer(200, status_json); });
        if (!client::get_status(IpcClient(server.base_url()))) return 1;
        auto requests = server.requests();
        // Status 1 means the call failed, 2 that it succeeded but the request was repeated or
        // carried a token, and 0 that it went out once without one.
        return requests.size() == 1 && requests[0].header("Authorization") == nullptr ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(ClientTest, ListenerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // Gives the client something to hold back: without a token file, its absence on the wire would
    // prove nothing.
    write_token("secret-token");
    // The other user's listener stays up until both requests are over and only
    // then looks at what reached it: nothing here depends on who runs first.
    int to_parent[2], done[2];
    // to_parent carries the port and later the counts. done never carries data: closing its write
    // end is the signal.
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    // The child first closes its own copy of the write end of done. Its read below returns at end
    // of file, which comes only after every write end is closed, so a copy kept here would make it
    // wait forever.
    if (pid == 0) {
        ::close(done[1]);
        // The switch comes before the socket is made, so that the listener belongs to the other
        // user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        // Non-blocking, so that the accept loop below ends with -1 when the queue is empty and
        // does not wait for another connection.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, which lets the kernel pick a free one; getsockname then
        // reads it back.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(fd, 8) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len))
            ::_exit(91);
        std::uint16_t port = ntohs(addr.sin_port);
        (void)!::write(to_parent[1], &port, sizeof port);
        char byte;
        (void)!::read(done[0], &byte, 1);  // returns at the parent's close
        // Every connection made is queued by now, and closed if the client closed it.
        long counts[3] = {0, 0, 0};  // connections, bytes received, connections still open
        // Both connections were queued while the child was waiting. The backlog of 8 leaves room
        // for them without an accept in between.
        for (int conn; (conn = ::accept(fd, nullptr, nullptr)) >= 0;) {
            // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it
            // is set here. Otherwise the read on a connection still open would hang.
            ++counts[0];
            ::fcntl(conn, F_SETFL, O_NONBLOCK);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(conn, buf, sizeof buf)) > 0) counts[1] += n;
            // After the last data, read returns 0 if the client has closed the connection and -1
            // with EAGAIN if it is still open.
            if (n < 0 && errno == EAGAIN) ++counts[2];
        }
        (void)!::write(to_parent[1], counts, sizeof counts);
        ::_exit(0);
    }
    ::close(done[0]);
    std::uint16_t port = 0;
    // Blocks until the child has sent its port, which it does after listen, so the client cannot
    // connect too early.
    ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    IpcClient client(base);
    // Two calls, because a connection kept after the first refusal would be used again by the
    // second and leave the count at 1.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_text(outcome(client::get_status(client))),
                  "internal: daemon port held by another user for url (" + base + "/api/status)");
    ::close(done[1]);
    long counts[3] = {-1, -1, -1};
    // Waits for the child, which counts once done has been closed above.
    ASSERT_EQ(::read(to_parent[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    // The refused connection is closed, never kept for the next request.
    EXPECT_EQ(counts[0], 2) << "connections";
    // The client does connect, but neither the request line nor the token is sent: the owner is
    // checked before the first byte.
    EXPECT_EQ(counts[1], 0) << "bytes received";
    EXPECT_EQ(counts[2], 0) << "connections left open";
    ::waitpid(pid, nullptr, 0);
    ::close(to_parent[0]);
    ::close(to_parent[1]);
}

// ---------------------------------------------------------------- pure parts

TEST(ListenOwner, PicksListenersThatReachTheAddress) {
    using client::listen_owner::Listener;
    auto at = [](bool ipv6, const char* address, std::uint16_t port, std::uint32_t uid) {
        Listener l{ipv6, {}, port, uid};
        if (std::string_view(address) == "0.0.0.0") l.local[10] = l.local[11] = 0xff;
        else if (std::string_view(address) != "::") l.local = *client::listen_owner::parse_address(address);
        return l;
    };
    const std::vector<Listener> listeners = {
        at(false, "127.0.0.1", 7878, 1000), at(false, "127.0.0.2", 7878, 2000), at(false, "0.0.0.0", 7879, 4000),
        at(false, "0.0.0.0", 7878, 5000),   at(true, "::1", 7878, 1000),        at(true, "::", 7878, 6000),
        at(true, "::ffff:127.0.0.1", 7878, 7000),
    };
    struct Case {
        std::string dest;
        std::uint16_t port;
        std::vector<std::uint32_t> uids;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 7878, {1000, 5000, 6000, 7000}},
        {"127.0.0.2", 7878, {2000, 5000, 6000}},
        {"127.0.0.1", 7879, {4000}},
        {"127.0.0.1", 7880, {}},
        {"::1", 7878, {1000, 6000}},
        {"::1", 7879, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest + ":" + std::to_string(c.port));
        auto dest = client::listen_owner::parse_address(c.dest);
        ASSERT_TRUE(dest);
        EXPECT_EQ(client::listen_owner::listener_uids(listeners, *dest, c.port), c.uids);
    }
    // Numeric addresses are parsed; host names are not resolved.
    EXPECT_FALSE(client::listen_owner::parse_address("localhost"));
}

// The kernel's own answer for listeners of this process, IPv4 and IPv6.
TEST(ListenOwner, AsksTheKernelForThePortOnly) {
    using client::listen_owner::Verdict;
    // Opens a loopback listener on a port the kernel picks and returns the socket with the port in
    // host byte order. Port 0 means failure. The caller closes the socket.
    auto listen_on = [](int family) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Large enough and suitably aligned for either address family. Zeroed, so the port asked
        // for is 0.
        sockaddr_storage storage{};
        socklen_t length;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        }
        // The order matters: each step needs the one before it, and || stops at the first failure.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
            return std::pair<int, std::uint16_t>{fd, 0};
        std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                     : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        return std::pair<int, std::uint16_t>{fd, port};
    };
    auto [v4, v4_port] = listen_on(AF_INET);
    ASSERT_NE(v4_port, 0);
    auto loopback4 = *client::listen_owner::parse_address("127.0.0.1");
    auto loopback6 = *client::listen_owner::parse_address("::1");
    EXPECT_EQ(client::listen_owner::check(loopback4, v4_port, ::geteuid()), Verdict::owned);
    // The expected owner is an argument, so asking for the next uid makes this process's own
    // listener foreign, and the case needs no root.
    EXPECT_EQ(client::listen_owner::check(loopback4, v4_port, ::geteuid() + 1), Verdict::foreign);
    EXPECT_EQ(client::listen_owner::check(loopback6, v4_port, ::geteuid()), Verdict::not_found);
    auto listeners = client::listen_owner::listeners_on_port(v4_port);
    ASSERT_TRUE(listeners);
    ASSERT_EQ(listeners->size(), 1u);
    // Equal because both sides hold the IPv4 address in its mapped form.
    EXPECT_EQ((*listeners)[0].local, loopback4);
    EXPECT_EQ((*listeners)[0].uid, ::geteuid());
    ::close(v4);
    // With the socket closed the answer changes at once, so an earlier result must not be
    // remembered.
    EXPECT_EQ(client::listen_owner::check(loopback4, v4_port, ::geteuid()), Verdict::not_found);

    auto [v6, v6_port] = listen_on(AF_INET6);
    // A machine without IPv6 cannot run the rest, which is no failure; the IPv4 checks have passed
    // by then.
    if (v6_port == 0) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(client::listen_owner::check(loopback6, v6_port, ::geteuid()), Verdict::owned);
    EXPECT_EQ(client::listen_owner::check(loopback4, v6_port, ::geteuid()), Verdict::not_found);
    ::close(v6);
}

TEST(ReasonPhrase, UsesTheKeptSpellings) {
    const std::vector<std::pair<unsigned, std::string_view>> cases = {
        {100, "Continue"}, {203, "Non Authoritative Information"}, {226, "IM Used"}, {308, "Permanent Redirect"},
        {404, "Not Found"}, {413, "Payload Too Large"}, {418, "I'm a teapot"}, {422, "Unprocessable Entity"},
        {451, "Unavailable For Legal Reasons"}, {511, "Network Authentication Required"},
        {0, "<unknown status code>"}, {104, "<unknown status code>"}, {306, "<unknown status code>"},
        {419, "<unknown status code>"}, {509, "<unknown status code>"}, {599, "<unknown status code>"},
    };
    for (const auto& [code, phrase] : cases) EXPECT_EQ(reason_phrase(code), phrase) << code;
}

}  // namespace
