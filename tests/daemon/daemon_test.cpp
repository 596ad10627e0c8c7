// End-to-end tests of the stand-in daemon: the built executable runs with its
// own HOME on an ephemeral port and is driven over loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/data_dir.h"
#include "core/ipc.h"
#include "core/manifest.h"
#include "tests/support/free_port.h"
#include "tests/support/near_misses.h"
#include "tests/support/standin_daemon.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace ravo_core;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns the exact bytes, for checks that a file was left alone. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed stat the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The daemon's HOME; this process keeps its own.
class TempHome : public ravo_test::TempDir {
public:
    TempHome() : ravo_test::TempDir("ravo-daemon-test") {}
    // Only forms the path. A test that plants a file before the daemon starts has to create the
    // directory itself.
    fs::path ravo() const { return path() / ".ravo"; }
};

// The stand-in daemon under test, with an HTTP client that carries its token.
class Daemon : public ravo_test::StandInDaemon {
public:
    // Port 0 lets the system pick a free port, and --test-control turns on the /__test routes. A
    // list passed in replaces the default whole, so it must repeat the flag if the test needs
    // those routes.
    explicit Daemon(const fs::path& home, std::vector<std::string> args = {"--port", "0", "--test-control"})
        : StandInDaemon(RAVO_DAEMON_PATH, home, std::move(args)) {}

    // Builds a new client with the port and token as they are at the time of the call. After a
    // restart the test needs another client, since the new daemon picks its own port.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port());
        c.set_bearer_token_auth(token().c_str());
        c.set_read_timeout(10, 0);
        return c;
    }
};

// Sends `request` as raw bytes and reads until the peer closes.
struct RawExchange {
    // Everything as it came over the wire, status line and headers included; empty when the
    // connection failed or closed without a reply.
    std::string received;
    // Runs from just before the connect until reading stopped.
    std::chrono::milliseconds elapsed;
};

// Shows what an HTTP client would hide: a reply cut short, or a connection closed without one.
// Reading stops when the peer closes, on an error, or after ten seconds of silence.
RawExchange raw_exchange(int port, const std::string& request) {
    // Close-on-exec keeps this socket out of daemons started while it is open; an inherited copy
    // would keep the connection alive after the close here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = Clock::now();
    RawExchange out{};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The limit applies to each wait, not to the whole exchange: every chunk received
            // starts another ten seconds.
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.received.append(buf, static_cast<std::size_t>(n));
        }
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(fd);
    return out;
}

// "Connection: close" is needed because raw_exchange reads until the peer closes; on a connection
// kept alive it would sit out its poll limit after the reply.
std::string raw_get(const Daemon& d, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + d.token() + "\r\nConnection: close\r\n\r\n";
}

// Parses the reply body as T. A missing or malformed reply records a failure and gives a default
// T, so the test goes on without dereferencing an empty result.
template <typename T>
T read_as(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no reply";
    if (!r) return T{};
    auto v = json::read<T>(r->body);
    EXPECT_TRUE(v) << r->body << "\n" << (v ? "" : v.error().text());
    return v ? *v : T{};
}

httplib::Result post(httplib::Client& c, const std::string& path, const std::string& body = "") {
    return c.Post(path.c_str(), body, "application/json");
}

// A failed ASSERT leaves only this helper, and the calling test carries on. The checks cover the
// status, the code in the body and that there is a message, but not its wording.
void expect_error(const httplib::Result& r, int status, ErrorCode code) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << r->body;
    auto e = read_as<IpcError>(r);
    EXPECT_EQ(e.code, code) << r->body;
    EXPECT_FALSE(e.message.empty());
}

// The prefix and 23 more characters, well above the minimum of 20 bytes. It ends in "AbCd", the
// part a key status shows.
std::string valid_key() { return std::string(key_prefix()) + "demo_key_0123456789AbCd"; }

// ---------------------------------------------------------------- token and process

TEST(DaemonProcess, CreatesPrivateTokenAndRefusesRequestsWithoutIt) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.first_line() << d.log();

    EXPECT_EQ(mode_of(home.ravo()), 0700u);
    EXPECT_EQ(mode_of(home.ravo() / "socket-token"), 0600u);
    ASSERT_EQ(d.token().size(), 64u);
    EXPECT_EQ(d.token().find_first_not_of("0123456789abcdef"), std::string::npos);

    httplib::Client bare("127.0.0.1", d.port());
    expect_error(bare.Get("/api/status"), 401, ErrorCode::unauthorized);
    // Three ways to present the right token wrongly: without a scheme, with two spaces after the
    // scheme, and under another scheme. Altered tokens under the right scheme follow.
    std::vector<std::string> headers{d.token(), "Bearer  " + d.token(), "Basic " + d.token()};
    for (const auto& miss : ravo_test::near_misses(d.token()))
        if (miss.text.find('\0') == std::string::npos) headers.push_back("Bearer " + miss.text);  // no header holds a NUL
    for (const auto& header : headers) {
        SCOPED_TRACE(header);
        httplib::Client c("127.0.0.1", d.port());
        c.set_default_headers({{"Authorization", header}});
        // Both an ordinary route and a test-control route must refuse the header, so the test
        // controls sit behind the token too.
        expect_error(c.Get("/api/status"), 401, ErrorCode::unauthorized);
        expect_error(post(c, "/__test/demo", R"({"ticking":false})"), 401, ErrorCode::unauthorized);
    }
    auto c = d.client();
    EXPECT_EQ(c.Get("/api/status")->status, 200);

    // Neither the token nor a key ever reaches the log; each request gets a line.
    EXPECT_EQ(post(c, "/api/key", R"({"api_key":")" + valid_key() + R"("})")->status, 200);
    // The daemon is stopped before its log is read, so the searches below run on a finished log.
    EXPECT_EQ(d.stop(), 0);
    auto log = d.log();
    EXPECT_EQ(log.find(d.token()), std::string::npos);
    EXPECT_EQ(log.find(valid_key()), std::string::npos);
    // A log line holds method, path and status. A refused request is logged like an answered one,
    // but without the header it sent.
    EXPECT_NE(log.find("GET /api/status 401"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /api/key 200"), std::string::npos) << log;
}

TEST(DaemonProcess, ReadsAnExistingTokenTrimmedAndReplacesABlankOne) {
    TempHome home;
    fs::create_directories(home.ravo());
    const std::string token(64, 'c');
    // The file has spaces in front and two newlines behind, while the client sends the bare 64
    // characters. The request succeeds only if the daemon trims what it reads.
    std::ofstream(home.ravo() / "socket-token") << "  " << token << "\n\n";
    {
        // The block ends this Daemon object before the token file is rewritten, so that two
        // daemons do not share one HOME.
        Daemon d(home.path());
        ASSERT_TRUE(d.ready()) << d.log();
        httplib::Client c("127.0.0.1", d.port());
        c.set_bearer_token_auth(token.c_str());
        EXPECT_EQ(c.Get("/api/status")->status, 200);
    }
    // White space alone counts as no token: the daemon must write a new one of 64 characters. The
    // 0600 check shows that it also sets the mode on a file that already existed.
    std::ofstream(home.ravo() / "socket-token", std::ios::trunc) << " \n";
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    EXPECT_EQ(d.token().size(), 64u);
    EXPECT_EQ(mode_of(home.ravo() / "socket-token"), 0600u);
    EXPECT_EQ(d.client().Get("/api/status")->status, 200);
}

// The token is in its file before the port takes a connection, so a client
// that connects as soon as it can never sends a token the daemon does not
// check. A FIFO in the token's place holds the daemon inside its token read
// until this test writes one.
TEST(DaemonProcess, WritesItsTokenBeforeItListens) {
    TempHome home;
    fs::create_directories(home.ravo());
    const fs::path token_path = home.ravo() / "socket-token";
    ASSERT_EQ(::mkfifo(token_path.c_str(), 0600), 0);
    // The port has to be known beforehand, because the probe below runs before the daemon can
    // report one. The number is taken from behind the last colon of the URL.
    std::string url = ravo_test::unused_loopback_url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const std::string token(64, 'e');
    // Both start at the value that fails the test, so a thread that gives up early cannot pass it.
    // They need no lock: the test reads them only after the join.
    bool reader_came = false, listening_before = true;
    // Runs beside the daemon's start, which cannot get past its token read until this thread
    // writes to the FIFO.
    std::thread writer([&] {
        // The write end opens once the daemon holds the read end.
        int fd = -1;
        // Opening a FIFO for writing with O_NONBLOCK fails at once while nobody has it open for
        // reading, hence the retry every 5 ms. A blocking open would hang for good if the daemon
        // never came.
        for (auto deadline = Clock::now() + 10s; fd < 0 && Clock::now() < deadline;) {
            fd = ::open(token_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(5ms);
        }
        if (fd < 0) return;
        reader_came = true;
        // At this point the daemon has opened the FIFO but has no token yet. A connect that
        // succeeds now means the port was opened too early.
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_before = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        // A plain file under the name for everyone after; the daemon reads the FIFO it opened.
        std::ofstream(home.path() / "token.tmp") << token;
        // The rename swaps the plain file in for the FIFO in one step. It comes before the write,
        // so by the time the daemon has its token, anyone opening the name finds a regular file
        // and does not block.
        fs::rename(home.path() / "token.tmp", token_path);
        // A write this short goes into a pipe whole. Closing the descriptor afterwards gives the
        // daemon its end of file, which ends the token read.
        EXPECT_EQ(::write(fd, token.data(), token.size()), static_cast<ssize_t>(token.size()));
        ::close(fd);
    });
    Daemon d(home.path(), {"--port", std::to_string(port)});
    // The join must come before the flags are read. It also reports a daemon that never opened the
    // FIFO, as reader_came is then still false.
    writer.join();
    ASSERT_TRUE(reader_came) << "the daemon never read its token: " << d.log();
    EXPECT_FALSE(listening_before) << "the port took a connection before the token was in place";
    ASSERT_TRUE(d.ready()) << d.first_line() << d.log();
    EXPECT_EQ(d.token(), token);
    EXPECT_EQ(d.client().Get("/api/status")->status, 200);
}

// A stop that comes while the daemon starts is never lost. SIGTERM sent as
// soon as the token is written waits for the daemon's signal thread, which
// then stops the server while the main thread may still be on its way into
// serving.
TEST(DaemonProcess, AStopAsItStartsEndsIt) {
    // The outcome depends on where in its start the daemon is when the signal lands, so one round
    // proves little; many rounds vary the timing.
    for (int round = 0; round < 100; ++round) {
        TempHome home;
        // Forks by hand because the signal has to go out as soon as the token file appears, before
        // the daemon has reported that it is ready.
        const pid_t pid = ::fork();
        // In the child, HOME and the output are changed for the daemon alone. If the exec fails,
        // status 127 ends the child and fails the status check below.
        if (pid == 0) {
            ::setenv("HOME", home.path().c_str(), 1);
            int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execl(RAVO_DAEMON_PATH, RAVO_DAEMON_PATH, "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Waits up to ten seconds for the token file, looking every millisecond so that the signal
        // follows closely. The signal is sent even if the file never appears.
        auto deadline = Clock::now() + 10s;
        while (!fs::exists(home.ravo() / "socket-token") && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ::kill(pid, SIGTERM);
        int status = 0;
        pid_t ended = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended.
        // A value still 0 after the loop therefore means the daemon outlived the ten seconds.
        for (deadline = Clock::now() + 10s; (ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        // Kills and reaps the daemon before FAIL leaves the test, so that no process or zombie
        // stays behind.
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "round " << round << ": the daemon went on serving after SIGTERM";
        }
        // WIFEXITED rules out death by the signal itself: the daemon has to catch SIGTERM and
        // return 0 on its own. ASSERT ends the test at the first bad round.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
    }
}

TEST(DaemonProcess, CommandLineContract) {
    TempHome home;
    Daemon first(home.path());
    ASSERT_TRUE(first.ready());

    // A busy port is a clear failure with status 1, and leaves the token alone.
    const std::string token = first.token();
    // Shares HOME with the first daemon and asks for the port that one holds. The log must name
    // the address, and the token must survive because the first daemon still checks requests
    // against it.
    Daemon second(home.path(), {"--port", std::to_string(first.port())});
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << second.log();
    EXPECT_EQ(read_file(home.ravo() / "socket-token"), token);

    // A reply stalled by a script does not hold up a clean stop.
    auto c = first.client();
    post(c, "/__test/scripts", R"({"method":"GET","path":"/api/tiers","action":"stall","ms":60000})");
    // The stalled request needs a thread of its own, as raw_exchange returns only when the
    // connection ends.
    std::thread stalled([&] { raw_exchange(first.port(), raw_get(first, "/api/tiers")); });
    // Gives the request time to reach the daemon; a stop sent too soon would find no stalled reply
    // to deal with.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto stopping = Clock::now();
    EXPECT_EQ(first.stop(SIGINT), 0);
    // The script stalls for 60 seconds, so finishing within 6 shows that the stop did not wait for
    // it. SIGINT ends the daemon as cleanly as SIGTERM.
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(6));
    stalled.join();
    // A missing value, a port above 65535, a port that is not a number and an unknown option all
    // end with status 2, which sets a wrong command line apart from the 1 of a busy port.
    for (auto args : std::vector<std::vector<std::string>>{{"--port"}, {"--port", "70000"}, {"--port", "x1"}, {"--verbose"}}) {
        Daemon bad(home.path(), args);
        EXPECT_EQ(bad.wait_exit(), 2) << args.back();
    }
}

// ---------------------------------------------------------------- endpoints

struct EndpointCase {
    const char* method;
    std::string path;
    std::string body;  // sent as application/json when not empty
    int status;
    // Returns a description of the mismatch otherwise, so that comparing with "" prints the reason
    // when it fails.
    std::function<std::string(const std::string&)> reads;  // "" when the body is the expected record
};

// Makes a checker for a record of type T. Reading alone would accept a body with an extra key or
// another key order; writing the record back and comparing bytes catches both.
template <typename T>
std::function<std::string(const std::string&)> reads() {
    return [](const std::string& body) {
        auto v = json::read<T>(body);
        if (!v) return v.error().text();
        // Writing back what was read gives the same bytes: keys, order and forms match the record.
        auto again = json::write(*v);
        return again && *again == body ? std::string() : "written back differently: " + again.value_or("");
    };
}

// The code is captured by value because the returned function is called long after this one has
// returned.
std::function<std::string(const std::string&)> error_code(ErrorCode code) {
    return [code](const std::string& body) {
        auto e = json::read<IpcError>(body);
        if (!e) return e.error().text();
        return e->code == code ? std::string() : "code " + display_error_code(e->code);
    };
}

TEST(DaemonApi, EveryEndpointAnswersWithItsRecord) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();
    // Activity ids are made by the daemon, so one is fetched first to build the path of the detail
    // row.
    auto first_activity = read_as<std::vector<ActivityEntry>>(c.Get("/api/activity?limit=1"));
    ASSERT_EQ(first_activity.size(), 1u);
    const std::string activity_id = first_activity[0].summary.id;

    // The rows run from top to bottom against one daemon, and each leaves its changes to the next:
    // a key is stored before it is read and deleted, and a tool is connected before it is
    // disconnected. Keep that in mind when adding or moving a row. An unknown tool has an error
    // code of its own, while an unknown activity, notification or route gives bad_request with
    // status 404.
    const std::vector<EndpointCase> cases = {
        {"GET", "/api/status", "", 200, reads<DaemonStatus>()},
        {"POST", "/api/proxy/stop", "", 200, reads<ProxyState>()},
        {"POST", "/api/proxy/start", "", 200, reads<ProxyState>()},
        {"POST", "/api/key", R"({"api_key":")" + valid_key() + R"("})", 200, reads<KeyStatus>()},
        {"POST", "/api/key", R"({"api_key":"rv-short"})", 400, error_code(ErrorCode::invalid_api_key)},
        {"POST", "/api/key", R"({"key":"x"})", 400, error_code(ErrorCode::bad_request)},
        {"GET", "/api/key", "", 200, reads<KeyStatus>()},
        {"DELETE", "/api/key", "", 200, reads<KeyStatus>()},
        {"POST", "/api/tools/detect", "", 200, reads<std::vector<ToolDescriptor>>()},
        {"GET", "/api/tools", "", 200, reads<std::vector<ToolWiring>>()},
        {"POST", "/api/tools/codex/connect", "", 200, reads<InstallReceipt>()},
        {"POST", "/api/tools/no-such-tool/connect", "", 404, error_code(ErrorCode::tool_not_found)},
        {"POST", "/api/tools/codex/disconnect", "", 200, reads<DisconnectResult>()},
        {"POST", "/api/tools/no-such-tool/disconnect", "", 404, error_code(ErrorCode::tool_not_found)},
        {"POST", "/api/tools/connect-batch", R"({"tool_ids":["codex","cursor"]})", 200, reads<ConnectBatchResult>()},
        {"POST", "/api/tools/connect-batch", R"({"tool_ids":"codex"})", 400, error_code(ErrorCode::bad_request)},
        {"POST", "/api/tools/reset", "", 200, reads<ResetSummary>()},
        {"GET", "/api/activity?limit=5", "", 200, reads<std::vector<ActivityEntry>>()},
        {"GET", "/api/activity?limit=-1", "", 400, error_code(ErrorCode::bad_request)},
        {"GET", "/api/activity/" + activity_id, "", 200, reads<ActivityDetail>()},
        {"GET", "/api/activity/req_missing", "", 404, error_code(ErrorCode::bad_request)},
        {"GET", "/api/spend", "", 200, reads<SpendSummary>()},
        {"GET", "/api/tiers", "", 200, reads<std::vector<TierInfo>>()},
        {"POST", "/api/routing-preview", R"({"prompt":"fix the typo","system_prompt":null,"tier_hint":null})", 200, reads<RoutingPreview>()},
        {"POST", "/api/routing-preview", R"({"prompt":"x","tier_hint":"pinned-o3"})", 200, reads<RoutingPreview>()},
        {"POST", "/api/routing-preview", R"({"prompt":"x","tier_hint":"ravo-turbo"})", 400, error_code(ErrorCode::bad_request)},
        {"POST", "/api/routing-preview", "[1,2", 400, error_code(ErrorCode::bad_request)},
        {"GET", "/api/logs/tail?lines=5", "", 200, reads<LogTail>()},
        {"GET", "/api/diagnostics", "", 200, reads<DiagnosticsReport>()},
        {"POST", "/api/diagnostics/test", "", 200, reads<DiagnosticsReport>()},
        {"GET", "/api/metrics", "", 200, reads<DaemonMetrics>()},
        {"GET", "/api/notifications?unread=true", "", 200, reads<std::vector<NotificationEntry>>()},
        {"GET", "/api/notifications?unread=false", "", 200, reads<std::vector<NotificationEntry>>()},
        {"POST", "/api/notifications/ntf-1/ack", "", 200, reads<NotificationEntry>()},
        {"POST", "/api/notifications/ntf-999/ack", "", 404, error_code(ErrorCode::bad_request)},
        {"POST", "/api/notifications/ack-all", "", 200, reads<AckAllResult>()},
        {"GET", "/api/menu", "", 200, reads<MenuViewModel>()},
        {"GET", "/api/nowhere", "", 404, error_code(ErrorCode::bad_request)},
        {"PUT", "/api/key", "", 405, error_code(ErrorCode::bad_request)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        // Any method other than GET, DELETE and PUT falls through to POST, so a row with a new
        // method needs its own branch here.
        httplib::Result r = std::string(k.method) == "GET"      ? c.Get(k.path.c_str())
                            : std::string(k.method) == "DELETE" ? c.Delete(k.path.c_str())
                            : std::string(k.method) == "PUT"    ? c.Put(k.path.c_str(), k.body, "application/json")
                                                                : post(c, k.path, k.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << r->body;
        // Holds for the error replies too, so a client can parse a body whatever its status.
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(k.reads(r->body), "") << r->body;
    }
}

TEST(DaemonApi, StateMovesLikeADaemon) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();

    EXPECT_EQ(read_as<ProxyState>(post(c, "/api/proxy/stop")), ProxyState::stopped);
    EXPECT_EQ(read_as<DaemonStatus>(c.Get("/api/status")).proxy_state, ProxyState::stopped);
    // The path exists but takes another method, so the answer is 405 and not 404.
    EXPECT_EQ(c.Get("/api/proxy/stop")->status, 405);

    auto key = read_as<KeyStatus>(post(c, "/api/key", R"({"api_key":")" + valid_key() + R"("})"));
    // A key status shows only the last four characters, here "AbCd", and not the key itself.
    EXPECT_EQ(key, (KeyStatus{true, valid_key().substr(valid_key().size() - 4)}));
    EXPECT_EQ(read_as<KeyStatus>(c.Get("/api/key")), key);
    auto menu = read_as<MenuViewModel>(c.Get("/api/menu"));
    EXPECT_TRUE(menu.status.api_key_configured);
    EXPECT_TRUE(menu.account_email);
    // Long enough to be a key, but it lacks the prefix and contains spaces and a comma.
    expect_error(post(c, "/api/key", R"({"api_key":"not a key at all, clearly"})"), 400, ErrorCode::invalid_api_key);
    EXPECT_EQ(read_as<KeyStatus>(c.Get("/api/key")), key) << "a refused key leaves the stored one in place";
    EXPECT_EQ(read_as<KeyStatus>(c.Delete("/api/key")), (KeyStatus{false, std::nullopt}));
    EXPECT_FALSE(read_as<DaemonStatus>(c.Get("/api/status")).api_key_configured);

    // The activity id is matched after percent-decoding its one segment.
    auto entries = read_as<std::vector<ActivityEntry>>(c.Get("/api/activity?limit=3"));
    ASSERT_EQ(entries.size(), 3u);
    std::string encoded;
    // Encodes every byte, even those that need no escape: "r" becomes "%72". The buffer holds the
    // percent sign, two digits and the terminating NUL. Taking the bytes as unsigned keeps a high
    // one from growing past two digits.
    for (unsigned char ch : entries[1].summary.id) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", ch);
        encoded += hex;
    }
    auto detail = read_as<ActivityDetail>(c.Get(("/api/activity/" + encoded).c_str()));
    EXPECT_EQ(detail.entry, entries[1]);
    // A limit of 0 is valid and yields an empty list, whereas a negative one is refused with 400.
    EXPECT_TRUE(read_as<std::vector<ActivityEntry>>(c.Get("/api/activity?limit=0")).empty());
    EXPECT_EQ(read_as<LogTail>(c.Get("/api/logs/tail?lines=2")).lines.size(), 2u);
    EXPECT_EQ(read_as<std::vector<TierInfo>>(c.Get("/api/tiers")).front().id, "ravo-auto");
}

// ---------------------------------------------------------------- tools and the manifest

TEST(DaemonTools, ConnectRoutesAndWritesTheReceiptToTheManifest) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();

    auto detected = read_as<std::vector<ToolDescriptor>>(post(c, "/api/tools/detect"));
    ASSERT_GE(detected.size(), 3u);
    auto receipt = read_as<InstallReceipt>(post(c, "/api/tools/codex/connect"));
    EXPECT_EQ(receipt.tool.value, "codex");

    auto tools = read_as<std::vector<ToolWiring>>(c.Get("/api/tools"));
    auto codex = std::find_if(tools.begin(), tools.end(), [](const ToolWiring& t) { return t.id.value == "codex"; });
    ASSERT_NE(codex, tools.end());
    EXPECT_EQ(codex->status, WiringStatus::routed);
    // The listing must carry the very receipt that the connect call returned; the manifest entry
    // is compared with the same one below.
    EXPECT_EQ(codex->receipt, receipt);

    const auto manifest_file = home.ravo() / "manifest.json";
    EXPECT_EQ(mode_of(manifest_file), 0600u);
    auto manifest = load_manifest(manifest_file);
    ASSERT_TRUE(manifest) << display_core_error(manifest.error());
    // Connecting a tool writes the manifest even though this test never stores a key; the key
    // field is then empty.
    EXPECT_EQ(manifest->api_key, "");
    ASSERT_EQ(manifest->tools.count("codex"), 1u);
    EXPECT_EQ(manifest->tools.at("codex"), receipt);
    EXPECT_TRUE(manifest->updated_at);
    for (const auto& entry : fs::directory_iterator(home.ravo()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("manifest.json.")) << "temp file left: " << entry.path();

    // A restarted daemon picks its receipts up from the manifest.
    d.stop();
    // Runs on the same HOME once the first daemon has stopped, so the manifest file is what
    // carries the receipts over.
    Daemon again(home.path());
    ASSERT_TRUE(again.ready());
    auto c2 = again.client();
    tools = read_as<std::vector<ToolWiring>>(c2.Get("/api/tools"));
    codex = std::find_if(tools.begin(), tools.end(), [](const ToolWiring& t) { return t.id.value == "codex"; });
    ASSERT_NE(codex, tools.end());
    EXPECT_EQ(codex->status, WiringStatus::routed);

    EXPECT_EQ(read_as<DisconnectResult>(post(c2, "/api/tools/codex/disconnect")), (DisconnectResult{ToolId{"codex"}, true}));
    // The entry has to leave the file as well, or the next start would show the tool as routed
    // again.
    EXPECT_EQ(load_manifest(manifest_file)->tools.count("codex"), 0u);
    // With nothing left connected, a reset still succeeds and reports two empty lists.
    auto summary = read_as<ResetSummary>(post(c2, "/api/tools/reset"));
    EXPECT_TRUE(summary.disconnected.empty());
    EXPECT_TRUE(summary.failed.empty());
}

// A daemon that lists a tool twice, for the desktop's tests.
TEST(DaemonTools, ATestControlListsAToolTwiceInTheMenuModel) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();
    // Fetches the menu anew at each call, so the counts before and after the control come from the
    // daemon's current state.
    auto count = [&](const std::string& id) {
        auto tools = read_as<MenuViewModel>(c.Get("/api/menu")).tools;
        return std::count_if(tools.begin(), tools.end(), [&](const ToolWiring& t) { return t.id.value == id; });
    };
    EXPECT_EQ(count("cursor"), 1);
    EXPECT_EQ(read_as<ToolWiring>(post(c, "/__test/tools/cursor/twice")).id.value, "cursor");
    EXPECT_EQ(count("cursor"), 2);
    // The second entry goes to the end of the list and does not sit beside the first.
    EXPECT_EQ(read_as<MenuViewModel>(c.Get("/api/menu")).tools.back().id.value, "cursor");
    expect_error(post(c, "/__test/tools/nope/twice"), 404, ErrorCode::tool_not_found);
}

TEST(DaemonTools, DriftRefusesConnectAndTheBatchIsAllOrNothing) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();

    // The control stands in for someone editing the tool's configuration: the daemon then reports
    // the tool as drifted and refuses to connect it with 409.
    auto drifted = read_as<ToolWiring>(post(c, "/__test/tools/cursor/drift"));
    EXPECT_EQ(drifted.status, WiringStatus::drifted);
    expect_error(post(c, "/api/tools/cursor/connect"), 409, ErrorCode::drift);
    expect_error(post(c, "/__test/tools/nope/drift"), 404, ErrorCode::tool_not_found);

    // Taken before the batch for a byte comparison afterwards. It works with no manifest on disk
    // too, since a missing file reads as empty.
    const auto manifest_before = read_file(home.ravo() / "manifest.json");
    // The drifted tool is last on purpose: the two before it have gone through by the time it
    // fails, so there is something to roll back. They are reported in the order of the request.
    auto batch = read_as<ConnectBatchResult>(post(c, "/api/tools/connect-batch", R"({"tool_ids":["claude-code","codex","cursor"]})"));
    ASSERT_TRUE(batch.failed);
    EXPECT_EQ(batch.failed->tool.value, "cursor");
    EXPECT_EQ(batch.rolled_back, (std::vector<std::string>{"claude-code", "codex"}));
    EXPECT_TRUE(batch.installed.empty());
    EXPECT_FALSE(batch.preflight_path.empty());
    // The drifted tool is skipped, as the batch did not change it; the others must not be left
    // routed after the rollback.
    for (const auto& t : read_as<std::vector<ToolWiring>>(c.Get("/api/tools")))
        if (t.id.value != "cursor") {
            EXPECT_NE(t.status, WiringStatus::routed) << t.id.value;
        }
    EXPECT_EQ(read_file(home.ravo() / "manifest.json"), manifest_before);

    // Disconnecting restores the drifted tool; then the whole batch goes through.
    EXPECT_TRUE(read_as<DisconnectResult>(post(c, "/api/tools/cursor/disconnect")).restored_from_backup);
    // One id is given twice and counts once: three ids in the request, two tools installed and two
    // entries in the manifest. The tool that was rolled back earlier has left none behind.
    batch = read_as<ConnectBatchResult>(post(c, "/api/tools/connect-batch", R"({"tool_ids":["cursor","codex","cursor"]})"));
    EXPECT_FALSE(batch.failed);
    EXPECT_TRUE(batch.rolled_back.empty());
    EXPECT_EQ(batch.installed.size(), 2u);
    EXPECT_EQ(load_manifest(home.ravo() / "manifest.json")->tools.size(), 2u);
}

TEST(DaemonTools, AnUnreadableManifestIsLeftAloneAndToolChangesFail) {
    TempHome home;
    fs::create_directories(home.ravo());
    // Well-formed JSON with a schema above the 2 that the loader supports, so it is refused for
    // its version and not for its syntax.
    const std::string garbage = R"({"schema": 3, "tools": {}})";
    std::ofstream(home.ravo() / "manifest.json") << garbage;
    Daemon d(home.path());
    // The daemon must start even so; only the calls that would change the manifest fail.
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();
    expect_error(post(c, "/api/tools/codex/connect"), 500, ErrorCode::manifest_corrupt);
    expect_error(post(c, "/api/tools/connect-batch", R"({"tool_ids":["codex"]})"), 500, ErrorCode::manifest_corrupt);
    expect_error(post(c, "/api/tools/reset"), 500, ErrorCode::manifest_corrupt);
    // The bytes have to be the same as before: rewriting the file would lose what a newer schema
    // holds.
    EXPECT_EQ(read_file(home.ravo() / "manifest.json"), garbage);
}

// ---------------------------------------------------------------- notifications

TEST(DaemonNotifications, UnreadUntilAcknowledged) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();
    // Clears whatever the daemon starts with, so that the unread counts below include only the two
    // entries this test adds.
    EXPECT_EQ(post(c, "/api/notifications/ack-all")->status, 200);

    auto added = read_as<NotificationEntry>(
        post(c, "/__test/notifications", R"({"kind":"budget_warning","title":"Budget","body":"80% used","deep_link":"ravo://spend"})"));
    EXPECT_FALSE(added.read);
    EXPECT_EQ(added.deep_link, "ravo://spend");
    // The result is dropped; read_as is called for its checks that the reply came and parses.
    read_as<NotificationEntry>(post(c, "/__test/notifications", R"({"kind":"info","title":"Second","body":"b"})"));
    EXPECT_EQ(read_as<MenuViewModel>(c.Get("/api/menu")).unread_notifications, 2u);

    auto unread = read_as<std::vector<NotificationEntry>>(c.Get("/api/notifications?unread=true"));
    ASSERT_EQ(unread.size(), 2u);
    // The first one added is listed first among the unread.
    EXPECT_EQ(unread[0], added);

    // Acknowledged through a percent-encoded id segment.
    std::string encoded = added.id;
    // An id such as "ntf-1" contains a hyphen, which becomes "%2D". The daemon has to decode the
    // segment before it looks the id up.
    encoded.replace(encoded.find('-'), 1, "%2D");
    auto acked = read_as<NotificationEntry>(post(c, "/api/notifications/" + encoded + "/ack"));
    EXPECT_EQ(acked.id, added.id);
    EXPECT_TRUE(acked.read);
    EXPECT_EQ(read_as<std::vector<NotificationEntry>>(c.Get("/api/notifications?unread=true")).size(), 1u);
    // unread=false lifts the filter, so the entry just acknowledged is still listed, now marked as
    // read.
    auto all = read_as<std::vector<NotificationEntry>>(c.Get("/api/notifications?unread=false"));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const NotificationEntry& n) { return n.id == added.id && n.read; }));

    expect_error(post(c, "/api/notifications/ntf-404/ack"), 404, ErrorCode::bad_request);
    // Only a proper true or false is accepted; another word is an error and is not taken for
    // false.
    expect_error(c.Get("/api/notifications?unread=yes"), 400, ErrorCode::bad_request);
    // The reply counts the entries that this call changed. One of the two was acknowledged before,
    // so it says 1, and a repeat says 0.
    EXPECT_EQ(read_as<AckAllResult>(post(c, "/api/notifications/ack-all")).acknowledged, 1u);
    EXPECT_EQ(read_as<AckAllResult>(post(c, "/api/notifications/ack-all")).acknowledged, 0u);
    EXPECT_EQ(read_as<MenuViewModel>(c.Get("/api/menu")).unread_notifications, 0u);
}

// ---------------------------------------------------------------- test controls

void add_script(httplib::Client& c, const std::string& json) {
    auto r = post(c, "/__test/scripts", json);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
}

TEST(DaemonTestControl, ScriptsDelayAnswerDropAndStall) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();

    add_script(c, R"({"method":"GET","path":"/api/status","action":"delay","ms":300,"times":1})");
    auto start = Clock::now();
    // A delay only holds the reply back; the real record still follows.
    EXPECT_EQ(read_as<DaemonStatus>(c.Get("/api/status")).proxy_state, ProxyState::running);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    start = Clock::now();
    EXPECT_EQ(c.Get("/api/status")->status, 200);
    // The bound lies under the 300 ms of the script, so a second delay could not slip through.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250)) << "a script with times=1 serves once";

    add_script(c, R"({"method":"GET","path":"/api/menu","action":"respond","status":418,"body":"not json"})");
    // A script without "times" stays until it is cleared, so both requests get it. Status and body
    // pass through as given, even though the body is not JSON.
    for (int i = 0; i < 2; ++i) {
        auto r = c.Get("/api/menu");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 418);
        EXPECT_EQ(r->body, "not json");
    }
    // The query does not take part in matching, and other routes are untouched.
    add_script(c, R"({"method":"GET","path":"/api/activity","action":"drop"})");
    // Read as raw bytes to show that the connection closed without even a status line. The HTTP
    // client after it sees the same thing as a request with no result.
    auto dropped = raw_exchange(d.port(), raw_get(d, "/api/activity?limit=5"));
    EXPECT_EQ(dropped.received, "");
    EXPECT_FALSE(d.client().Get("/api/activity?limit=5"));
    EXPECT_EQ(c.Get("/api/spend")->status, 200);

    // A stall announces the whole body but sends only half: "[0123456789]" has 12 bytes, the
    // header says 12, and "[01234" is the 6 that arrive. The connection then stays open for 400 ms
    // before it closes.
    add_script(c, R"({"method":"GET","path":"/api/tiers","action":"stall","ms":400,"body":"[0123456789]"})");
    auto stalled = raw_exchange(d.port(), raw_get(d, "/api/tiers"));
    EXPECT_TRUE(stalled.received.starts_with("HTTP/1.1 200")) << stalled.received;
    EXPECT_NE(stalled.received.find("Content-Length: 12"), std::string::npos) << stalled.received;
    EXPECT_TRUE(stalled.received.ends_with("\r\n\r\n[01234")) << stalled.received;
    EXPECT_GE(stalled.elapsed, std::chrono::milliseconds(400));

    auto cleared = c.Delete("/__test/scripts");
    ASSERT_TRUE(cleared);
    // Four scripts were added, but the delay with times=1 was used up by its one request, which
    // leaves three.
    EXPECT_EQ(cleared->body, R"({"cleared":3})");
    EXPECT_EQ(c.Get("/api/menu")->status, 200);
    EXPECT_EQ(c.Get("/api/activity?limit=1")->status, 200);
    EXPECT_EQ(c.Get("/api/tiers")->status, 200);

    // An unknown action is refused when the script is added, not when a request meets it.
    expect_error(post(c, "/__test/scripts", R"({"method":"GET","path":"/api/status","action":"explode"})"), 400, ErrorCode::bad_request);
}

TEST(DaemonTestControl, StatePokes) {
    TempHome home;
    Daemon d(home.path());
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();

    EXPECT_EQ(post(c, "/__test/account", R"({"email":"e2e@example.com"})")->status, 200);
    EXPECT_EQ(read_as<MenuViewModel>(c.Get("/api/menu")).account_email, "e2e@example.com");
    EXPECT_EQ(post(c, "/__test/account", R"({"email":null})")->status, 200);
    EXPECT_FALSE(read_as<MenuViewModel>(c.Get("/api/menu")).account_email);

    EXPECT_EQ(post(c, "/api/key", R"({"api_key":")" + valid_key() + R"("})")->status, 200);
    // A default KeyStatus means no key is configured and no last characters are shown.
    EXPECT_EQ(read_as<KeyStatus>(c.Delete("/__test/key")), KeyStatus{});
    EXPECT_FALSE(read_as<MenuViewModel>(c.Get("/api/menu")).status.api_key_configured);

    EXPECT_EQ(post(c, "/__test/demo", R"({"ticking":false})")->status, 200);
    // With ticking off the demo data stands still, so two reads in a row must show the same last
    // route.
    auto before = read_as<MenuViewModel>(c.Get("/api/menu"));
    auto after = read_as<MenuViewModel>(c.Get("/api/menu"));
    EXPECT_EQ(before.last_route, after.last_route);

}

TEST(DaemonTestControl, AbsentWithoutTheFlagAndBodylessPostsAreAnswered) {
    TempHome home;
    // The list replaces the default arguments and leaves out --test-control, so the daemon treats
    // the /__test paths like any unknown route.
    Daemon d(home.path(), {"--port", "0"});
    ASSERT_TRUE(d.ready()) << d.log();
    auto c = d.client();
    expect_error(post(c, "/__test/demo", R"({"ticking":false})"), 404, ErrorCode::bad_request);
    expect_error(c.Delete("/__test/scripts"), 404, ErrorCode::bad_request);

    // No Content-Length and no body: answered at once, not after the peer gives up.
    auto r = raw_exchange(d.port(), "POST /api/proxy/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + d.token() +
                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.received.starts_with("HTTP/1.1 200")) << r.received;
    // The body is a bare JSON string, so the reply ends with the word in quotes.
    EXPECT_TRUE(r.received.ends_with("\"stopped\"")) << r.received;
    // Far below the ten seconds raw_exchange is willing to wait, so a daemon that held out for a
    // body would fail here.
    EXPECT_LT(r.elapsed, std::chrono::milliseconds(2000));
}

}  // namespace
