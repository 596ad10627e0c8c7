// The browser sign-in end to end below the pages: the HTTPS account-service
// stand-in (its certificate made when it starts, its authority trusted by
// this test alone), a stub browser first on PATH that follows the authorize
// URL, the Secret Service of with_secret_service.sh and the stand-in daemon.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/client/ipc_client.h"
#include "desktop/onboarding/browser_auth.h"
#include "desktop/onboarding/keychain.h"
#include "log_capture.h"
#include "core/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/near_misses.h"
#include "tests/support/standin_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ravo_desktop::onboarding;

// Tests look for the whole value in the keychain and for its last four characters, "cdef", in the
// status the daemon reports.
const std::string KEY = "rv-signin-0123456789abcdef";  // what the stand-in issues

// The browser tab's pages, byte for byte.
const std::string PAGE_HEAD =
    "<!doctype html><meta charset=utf-8><title>Ravo</title><body style=\"font-family:system-ui;background:#0d0d0d;"
    "color:#e6e6e6;display:grid;place-items:center;height:100vh;margin:0\"><div style=\"text-align:center\">";
// Built from PAGE_HEAD at start-up, so it has to stay below it: globals in one file are
// initialised in the order they are defined.
const std::string SIGNED_IN_PAGE = PAGE_HEAD +
    "<h1 style=\"color:#ff6b35\">You're signed in.</h1><p>Return to Ravo \u2014 you can close this tab.</p></div>";
const std::string NOT_VERIFIED_PAGE = PAGE_HEAD +
    "<h1 style=\"color:#ff5f57\">Sign-in couldn't be verified.</h1><p>Start sign-in again from the Ravo app.</p></div>";

// A reply of the callback listener, head and body.
std::string callback_answer(const std::string& status, const std::string& body) {
    // The length is counted in bytes, so the dash in the signed-in page counts as its UTF-8 bytes.
    // An empty body gives Content-Length: 0 and a reply that ends at the blank line, as the
    // favicon check expects.
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The account-service stand-in in one mode, ended by its pid.
class AccountService {
public:
    // Starts the child and blocks until it has printed its first line. A constructor cannot use
    // ASSERT, so any failure here just leaves port_ at 0, and each test checks the port before
    // going on.
    AccountService(const fs::path& dir, const std::string& mode) : dir_(dir) {
        int out[2];
        // Both pipe ends close on exec, but the copy that dup2 puts on descriptor 1 does not
        // inherit that flag, so the child keeps only its standard output.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            // argv[0] as a full path: Python finds its prefix from it.
            ::execl("/usr/bin/python3", "/usr/bin/python3", RAVO_ACCOUNT_SERVICE, dir.c_str(), mode.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's write end is closed by now, so a child that dies early gives end of file
        // here at once and the line stays empty.
        std::string line;
        char c;
        // The 20 s limit applies to each byte waited for, not to the whole line.
        pollfd wait{out[0], POLLIN, 0};
        while (::poll(&wait, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // The prefix is 13 characters long, so "listening on 40123" yields 40123.
        if (line.starts_with("listening on ")) port_ = std::stoi(line.substr(13));
    }
    // The guard matters because pid_ is -1 when nothing was forked, and kill with -1 would signal
    // every process this user may signal. Waiting reaps the child, so it has exited before the
    // next service in a loop starts.
    ~AccountService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    fs::path ca() const { return dir_ / "ca.pem"; }
    // Read anew on each call, so it holds what the service has written so far; an unreadable file
    // counts as empty.
    std::string record() const { return ravo_test::slurp(dir_ / "record.jsonl").value_or(""); }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Returns the first capture group of every match, in order of appearance. Patterns passed in need
// one capturing group for the wanted part and (?:...) for any other grouping before it.
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    // Kept in a named variable because the iterator holds a pointer to the regex, not a copy.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

// The addresses that TCP sockets listen on at `port` in this network
// namespace: "a.b.c.d" for IPv4, the kernel's hex for IPv6 in brackets.
std::vector<std::string> listening_on(int port) {
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream rows(ravo_test::slurp(table).value_or(""));
        std::string row;
        std::getline(rows, row);  // the column names
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            std::string hex = local.substr(0, colon);
            if (hex.size() != 8) {
                found.push_back("[" + hex + "]");
                continue;
            }
            in_addr address{static_cast<in_addr_t>(std::stoul(hex, nullptr, 16))};  // as the kernel holds it
            char text[INET_ADDRSTRLEN] = {};
            found.push_back(inet_ntop(AF_INET, &address, text, sizeof text));
        }
    }
    return found;
}

// A connected socket to address:port, or the connect's errno.
std::expected<ravo_core::UniqueFd, int> connect_to(const char* address, int port) {
    ravo_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return std::unexpected(errno);
    return fd;
}

// The reply to one request on 127.0.0.1:port, read until the peer closes.
std::string exchange_with(int port, const std::string& request) {
    auto fd = connect_to("127.0.0.1", port);
    if (!fd) return "connect: " + std::string(std::strerror(fd.error()));
    (void)::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd->get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

class BrowserSignIn : public ::testing::Test {
protected:
    fs::path work;
    std::optional<ravo_test::StandInDaemon> daemon;

    void SetUp() override {
        ASSERT_NE(std::getenv("RAVO_TEST_WORK"), nullptr) << "run through with_secret_service.sh";
        work = fs::path(std::getenv("RAVO_TEST_WORK")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work);
        fs::path home = std::getenv("HOME");
        fs::remove_all(home / ".ravo");
        (void)keychain::delete_key();
        daemon.emplace(RAVO_DAEMON_PATH, home);
        ASSERT_TRUE(daemon->ready()) << daemon->first_line();
        static const std::string path = std::string(RAVO_STUB_BROWSER_DIR) + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("STUB_BROWSER_RECORD", (work / "browser").c_str(), 1);
        // Every level: no secret may reach the log at any of them.
        test_support::capture_every_level();
        test_support::take_log();
    }

    struct Run {
        std::expected<ravo_core::KeyStatus, ravo_core::IpcError> result;
        std::chrono::steady_clock::duration took;
        std::string log;
    };

    // Runs one whole sign-in against the service and gathers its result, duration and log. The
    // service and time scale in options are overwritten here, so callers can usefully set only the
    // rest, such as the clock.
    Run sign_in(const AccountService& service, const std::string& browser_mode, bool trust_test_ca = true,
                browser_auth::SignInOptions options = {}) {
        // The stub browser gets the authority even when the client is not given it, so an
        // untrusted run gets past the browser and fails at the token exchange.
        setenv("STUB_BROWSER_CA", service.ca().c_str(), 1);
        setenv("STUB_BROWSER_MODE", browser_mode.c_str(), 1);
        options.service = {service.origin(), trust_test_ca ? std::optional(service.ca()) : std::nullopt};
        options.time_scale = 0.1;  // the exchange's own 20 s become 2 s
        auto began = std::chrono::steady_clock::now();
        auto result = browser_auth::sign_in(ravo_desktop::client::IpcClient(daemon->base_url()), options);
        // Braced initialisers run left to right, so the time is taken before the log is collected.
        return {std::move(result), std::chrono::steady_clock::now() - began, test_support::take_log()};
    }

    // What the stub browser was answered on the callback. The sign-in does not
    // wait for the browser, which may still be writing it down.
    std::string callback_reply(const std::string& file, std::size_t length) {
        // Polls until the head's blank line and length bytes of body are there. After 5 s it
        // returns whatever has arrived, so the caller's comparison fails and shows the partial
        // text.
        std::string text;
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            text = ravo_test::slurp(work / file).value_or("");
            auto head_end = text.find("\r\n\r\n");
            if (head_end != std::string::npos && text.size() >= head_end + 4 + length) break;
            std::this_thread::sleep_for(20ms);
        }
        return text;
    }

    // Empty when the request fails or no key is configured. A key reported without a tail gives
    // "?", so it cannot be mistaken for no key.
    std::string daemon_key_tail() {
        auto status = ravo_desktop::client::get_key_status(ravo_desktop::client::IpcClient(daemon->base_url()));
        return status && status->configured ? status->key_tail.value_or("?") : "";
    }

    // A sign-in whose browser opens nothing: the test answers the listener in
    // its place, with the state and port of the URL the browser was given.
    struct Held {
        std::future<Run> run;
        std::string state;
        int port = 0;
    };
    Held hold(const AccountService& service) {
        fs::remove(work / "browser.url");
        // The wait's clock runs twenty times as fast, so a sign-in the test
        // fails to answer ends in 15 s instead of holding the test for 300 s;
        // a connection keeps its 5 s to send the request line.
        static constexpr int fast = 20;
        browser_auth::SignInOptions options;
        options.wait.clock = [start = MonotonicClock::now()] { return start + (MonotonicClock::now() - start) * fast; };
        options.wait.read_deadline = browser_auth::WaitOptions{}.read_deadline * fast;
        Held held;
        held.run = std::async(std::launch::async, [this, &service, options] { return sign_in(service, "silent", true, options); });
        std::string url;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            url = ravo_test::slurp(work / "browser.url").value_or("");
            if (url.ends_with("\n")) break;
            std::this_thread::sleep_for(20ms);
        }
        auto state = all(url, "[?&]state=([0-9a-f]{64})&");
        auto port = all(url, "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback&");
        if (state.size() == 1 && port.size() == 1) {
            held.state = state[0];
            held.port = std::stoi(port[0]);
        }
        return held;
    }

    // No verifier, state, code or key in the log or the error text.
    void expect_no_secret(const AccountService& service, const std::string& text) {
        std::string record = service.record();
        // The values differ from run to run, so they are read back from what the service recorded.
        auto secrets = all(record, R"re("(?:state|code|code_verifier|code_challenge)": "([^"]+)")re");
        secrets.push_back(KEY);
        // KEY is one of the three, so at least two must come from the record; otherwise a pattern
        // that matched nothing would let the loop below pass without checking much.
        EXPECT_GE(secrets.size(), 3u) << record;
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
};

TEST_F(BrowserSignIn, StoresTheKeyAndHandsItToTheDaemon) {
    for (std::string browser : {"plain", "idle-first", "favicon-first"}) {
        SCOPED_TRACE(browser);
        (void)keychain::delete_key();
        // A complete reply from the previous pass would satisfy callback_reply at once.
        fs::remove(work / "browser.callback");
        // A directory for each browser mode keeps one sign-in per record, which the exact counts
        // below rely on.
        AccountService service(work / browser, "ok");
        ASSERT_GT(service.port(), 0);
        Run run = sign_in(service, browser);
        ASSERT_TRUE(run.result) << run.result.error().message << "\n" << run.log;
        EXPECT_EQ(*run.result, (ravo_core::KeyStatus{true, KEY.substr(KEY.size() - 4)}));
        // An idle pre-connection is read alongside, not waited out.
        EXPECT_LT(run.took, 4s);
        // read_key returns an optional inside an expected; value_or folds an error into "no key",
        // which cannot equal KEY.
        EXPECT_EQ(keychain::read_key().value_or(std::nullopt), KEY);
        // The key must rest in the Secret Service alone, with no copy in the fallback file.
        EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / ".ravo" / "key"));
        EXPECT_EQ(daemon_key_tail(), KEY.substr(KEY.size() - 4));

        std::string record = service.record();
        EXPECT_NE(record.find(R"("names": ["response_type", "state", "code_challenge", "code_challenge_method", )"
                              R"("redirect_uri", "device"])"), std::string::npos) << record;
        EXPECT_NE(record.find(R"("response_type": "code")"), std::string::npos);
        EXPECT_NE(record.find(R"("code_challenge_method": "S256")"), std::string::npos);
        EXPECT_EQ(all(record, R"re("raw_query": "[^"]*&redirect_uri=(http%3A%2F%2F127\.0\.0\.1%3A[0-9]+%2Fcallback)&)re").size(), 1u)
            << record;
        // The stand-in checked the verifier against the challenge, the code and the redirect URI.
        EXPECT_NE(record.find(R"("verified": true)"), std::string::npos) << record;
        // The backslashes match escaped quotes, as in JSON text held inside a JSON string.
        // Comparing the whole list checks the order and that each name occurs once.
        EXPECT_EQ(all(record, R"re(\\"(code|code_verifier|redirect_uri)\\":)re"),
                  (std::vector<std::string>{"code", "code_verifier", "redirect_uri"}));
        EXPECT_EQ(record.find("Authorization"), std::string::npos) << record;

        // Pins the page's size, so a changed text fails here first and the 311 passed below stays
        // right.
        ASSERT_EQ(SIGNED_IN_PAGE.size(), 311u);
        EXPECT_EQ(callback_reply("browser.callback", 311), callback_answer("200 OK", SIGNED_IN_PAGE));
        if (browser == "favicon-first") {
            EXPECT_EQ(ravo_test::slurp(work / "browser.favicon").value_or(""), callback_answer("204 No Content", ""));
        }
        EXPECT_NE(run.log.find("browser sign-in: waiting for loopback callback port="), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("browser sign-in complete; key stored"), std::string::npos) << run.log;
        expect_no_secret(service, run.log);
    }
}

// The verifier is the one secret the browser must never hold: the browser
// gets the state and the S256 challenge, three different values, and the
// verifier goes only to the token endpoint.
TEST_F(BrowserSignIn, TheVerifierGoesOnlyToTheTokenEndpoint) {
    ASSERT_TRUE(ravo_desktop::log::enabled(ravo_desktop::log::Level::Trace, "ravo_desktop::browser_auth"));
    AccountService service(work / "verifier", "ok");
    ASSERT_GT(service.port(), 0);
    Run run = sign_in(service, "plain");
    ASSERT_TRUE(run.result) << run.result.error().message << "\n" << run.log;

    std::string authorize, token;
    std::istringstream lines(service.record());
    for (std::string line; std::getline(lines, line);)
        (line.find(R"("path": "/desktop/authorize")") != std::string::npos ? authorize : token) += line + "\n";
    auto state = all(authorize, R"re("state": "([^"]*)")re");
    auto challenge = all(authorize, R"re("code_challenge": "([^"]*)")re");
    auto verifier = all(token, R"re("code_verifier": "([^"]*)")re");
    ASSERT_EQ(state.size(), 1u) << authorize;
    ASSERT_EQ(challenge.size(), 1u) << authorize;
    ASSERT_EQ(verifier.size(), 1u) << token;
    const std::regex token_form("[0-9a-f]{64}");
    EXPECT_TRUE(std::regex_match(state[0], token_form)) << state[0];
    EXPECT_TRUE(std::regex_match(verifier[0], token_form)) << verifier[0];
    EXPECT_NE(state[0], verifier[0]);
    EXPECT_NE(challenge[0], verifier[0]);
    EXPECT_NE(challenge[0], state[0]);
    EXPECT_EQ(challenge[0], browser_auth::pkce_challenge(verifier[0]));
    EXPECT_NE(token.find(R"("verified": true)"), std::string::npos) << token;

    // The opener is given one argument, the authorize URL with the challenge.
    std::string url = ravo_test::slurp(work / "browser.url").value_or("");
    EXPECT_EQ(ravo_test::slurp(work / "browser.argv").value_or(""), "1\n" + url);
    EXPECT_NE(url.find("&code_challenge=" + challenge[0] + "&code_challenge_method=S256&"), std::string::npos) << url;
    for (const auto& [where, text] : {std::pair{"the authorize request", authorize}, {"the browser's URL", url},
                                      {"the log", run.log}})
        EXPECT_EQ(text.find(verifier[0]), std::string::npos) << "the verifier in " << where << ":\n" << text;
    expect_no_secret(service, run.log);
}

// The listener takes connections on 127.0.0.1 alone, and a callback only with
// the state the browser was sent, whole: one sign-in per case, the test in the
// browser's place.
TEST_F(BrowserSignIn, TheCallbackListenerIsOnLoopbackAndTakesOnlyItsOwnState) {
    AccountService service(work / "listener", "ok");
    ASSERT_GT(service.port(), 0);
    using ravo_desktop::client::form_encode;
    auto with_state = [](const std::string& text) { return "code=c&" + form_encode({{"state", text}}); };
    struct Case {
        std::string name;
        std::function<std::string(const std::string& state)> query;
        bool verified;
    };
    std::vector<Case> cases{
        {"the state itself", with_state, true},
        {"missing", [](const std::string&) { return std::string("code=c"); }, false},
        {"repeated, the last one off",
         [&](const std::string& s) { return with_state(s) + "&" + form_encode({{"state", s.substr(0, 63) + "x"}}); },
         false},
        // The last of several decides.
        {"repeated, the last one right", [&](const std::string& s) { return with_state(s.substr(1)) + "&" + form_encode({{"state", s}}); },
         true},
    };
    const std::size_t misses = ravo_test::near_misses(std::string(64, 'a')).size();
    for (std::size_t i = 0; i < misses; ++i)
        cases.push_back({ravo_test::near_misses(std::string(64, 'a'))[i].name,
                         [&, i](const std::string& s) { return with_state(ravo_test::near_misses(s)[i].text); }, false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Held held = hold(service);
        ASSERT_GT(held.port, 0) << ravo_test::slurp(work / "browser.url").value_or("no URL");
        EXPECT_EQ(listening_on(held.port), std::vector<std::string>{"127.0.0.1"});
        // Another address of this machine's loopback: nothing there answers.
        auto elsewhere = connect_to("127.0.0.2", held.port);
        EXPECT_EQ(elsewhere ? 0 : elsewhere.error(), ECONNREFUSED);

        std::string reply = exchange_with(held.port, "GET /callback?" + c.query(held.state) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(held.run.wait_for(30s), std::future_status::ready);
        Run run = held.run.get();
        ASSERT_FALSE(run.result);
        if (c.verified) {
            EXPECT_EQ(reply, callback_answer("200 OK", SIGNED_IN_PAGE));
            // Past the callback: the stand-in issued no code "c".
            EXPECT_EQ(run.result.error().message, "sign-in rejected by server (HTTP 400 Bad Request)");
        } else {
            EXPECT_EQ(reply, callback_answer("400 Bad Request", NOT_VERIFIED_PAGE));
            EXPECT_EQ(run.result.error().message, "sign-in callback failed verification");
        }
        EXPECT_EQ(keychain::read_key().value_or("<error>"), std::nullopt);
        EXPECT_EQ(daemon_key_tail(), "");
        EXPECT_EQ(run.log.find(held.state), std::string::npos) << run.log;
    }
}

TEST_F(BrowserSignIn, AStaleKeyFileThatCannotGoDoesNotFailIt) {
    const fs::path key_file = fs::path(std::getenv("HOME")) / ".ravo" / "key";
    ravo_test::put(key_file / "inside", "x");  // a directory: unlink fails, for root too
    AccountService service(work / "stale", "ok");
    ASSERT_GT(service.port(), 0);
    Run run = sign_in(service, "plain");
    ASSERT_TRUE(run.result) << run.result.error().message << "\n" << run.log;
    EXPECT_EQ(keychain::read_key().value_or(std::nullopt), KEY);
    EXPECT_EQ(daemon_key_tail(), KEY.substr(KEY.size() - 4));
    // Matched from the level to the line's end, so the cause and the path are both checked.
    EXPECT_NE(run.log.find(" WARN ravo_desktop::keychain: stale key file could not be removed error=\"io error on "
                           "fallback store: Is a directory\" path=" + key_file.string() + "\n"),
              std::string::npos)
        << run.log;
    // If an ASSERT above returns early, the next SetUp removes this directory along with the rest
    // of .ravo.
    fs::remove_all(key_file);
}

// Each row breaks the sign-in at one point, then checks the same outcome: an internal error, an
// empty keychain, a daemon without a key and no secret in the log or message.
TEST_F(BrowserSignIn, FailuresStoreNothingAndTellNoSecret) {
    struct Case {
        std::string mode;
        bool trust_test_ca;
        // Only the start is compared, since rows such as "malformed token response: " are followed
        // by details that are not fixed here.
        std::string message;  // the error's message starts with this
    };
    const Case cases[] = {
        // The state must be the one sent, exactly.
        {"wrong_state", true, "sign-in callback failed verification"},
        {"short_state", true, "sign-in callback failed verification"},
        {"long_state", true, "sign-in callback failed verification"},
        {"empty_state", true, "sign-in callback failed verification"},
        {"401", true, "sign-in rejected by server (HTTP 401 Unauthorized)"},
        // Only a 2xx is a success, whatever the body holds.
        {"302", true, "sign-in rejected by server (HTTP 302 Found)"},
        {"no_api_key", true, "malformed token response: "},
        {"short_key", true, "server returned a malformed API key"},
        // Slower than the exchange's own time-out.
        {"slow", true, "token exchange request failed: "},
        // The service's certificate is checked against the system's trust store.
        {"ok", false, "token exchange request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.trust_test_ca ? "" : " untrusted"));
        fs::remove(work / "browser.callback");
        // The flag is added as 1 or 0, so the untrusted row works in "ok0".
        AccountService service(work / (c.mode + std::to_string(c.trust_test_ca)), c.mode);
        ASSERT_GT(service.port(), 0);
        Run run = sign_in(service, "plain", c.trust_test_ca);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().code, ravo_core::ErrorCode::internal);
        EXPECT_TRUE(run.result.error().message.starts_with(c.message)) << run.result.error().message;
        // Here a failed read becomes "<error>" instead of no key, so a broken keychain cannot pass
        // for an empty one.
        EXPECT_EQ(keychain::read_key().value_or("<error>"), std::nullopt);
        EXPECT_EQ(daemon_key_tail(), "");
        expect_no_secret(service, run.log + "\n" + run.result.error().message);
        // These four rows are turned down at the callback itself, so the browser is shown the
        // failure page with a 400.
        if (c.mode.ends_with("_state")) {
            ASSERT_EQ(NOT_VERIFIED_PAGE.size(), 319u);
            EXPECT_EQ(callback_reply("browser.callback", 319), callback_answer("400 Bad Request", NOT_VERIFIED_PAGE));
        }
    }
}

TEST_F(BrowserSignIn, AnOpenerThatFailsEndsTheSignInAtOnceAndIsLogged) {
    struct Case {
        std::string name;
        std::string browser_mode;
        std::string message;
    };
    const Case cases[] = {
        {"no opener at all", "plain", "could not open browser: No such file or directory"},
        {"the opener exits 3", "fail", "could not open browser: xdg-open exited with status 3"},
    };
    // A copy, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string path = std::getenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountService service(work / c.browser_mode, "ok");
        ASSERT_GT(service.port(), 0);
        // Set only after the service has started, so that just the search for the opener is
        // affected.
        if (c.name == "no opener at all") setenv("PATH", "/nonexistent", 1);
        Run run = sign_in(service, c.browser_mode);
        // Restored before the first ASSERT, which would otherwise leave the test with the broken
        // PATH still set.
        setenv("PATH", path.c_str(), 1);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().code, ravo_core::ErrorCode::internal);
        EXPECT_EQ(run.result.error().message, c.message);
        EXPECT_LT(run.took, 30s) << "the wait outlived the opener";
        EXPECT_NE(run.log.find(" WARN ravo_desktop::browser_auth: browser sign-in failed error=\"" + c.message + "\"\n"),
                  std::string::npos)
            << run.log;
        // The opener's own words repeat the URL and its state: they stay out.
        if (c.browser_mode == "fail") {
            std::string url = ravo_test::slurp(work / "browser.url").value_or("");
            // The leading [?&] keeps a longer parameter name that ends in "state" from matching.
            // Exactly one match is required, so state[0] exists and the search below has something
            // to look for.
            auto state = all(url, "[?&]state=([0-9a-f]+)");
            ASSERT_EQ(state.size(), 1u) << url;
            EXPECT_EQ(run.log.find(state[0]), std::string::npos) << run.log;
        }
    }
}

TEST_F(BrowserSignIn, NoCallbackWithinTheDeadlineEndsTheSignInLogged) {
    AccountService service(work / "silent", "ok");
    ASSERT_GT(service.port(), 0);
    // The clock stands at its start for the deadline's reckoning, then jumps past it.
    auto start = MonotonicClock::now();
    // Shared, because options and the clock in it are copied on the way to the sign-in, and all
    // copies must count calls together.
    auto calls = std::make_shared<int>(0);
    browser_auth::SignInOptions options;
    // The first call returns start and each later one a time one second past the window, so the
    // time-out comes without a real wait.
    options.wait.clock = [start, calls] {
        return (*calls)++ == 0 ? start : start + sign_in_window + 1s;
    };
    Run run = sign_in(service, "silent", true, options);
    ASSERT_FALSE(run.result);
    const std::string message = "sign-in timed out; the browser callback never arrived";
    EXPECT_EQ(run.result.error().message, message);
    EXPECT_LT(run.took, 30s);
    EXPECT_NE(run.log.find(" WARN ravo_desktop::browser_auth: browser sign-in failed error=\"" + message + "\"\n"),
              std::string::npos)
        << run.log;
}

TEST(AccountServiceSetting, OnlyAnHttpsOriginIsTaken) {
    EXPECT_EQ(browser_auth::account_service().origin, browser_auth::WEB_ORIGIN);
    EXPECT_TRUE(browser_auth::WEB_ORIGIN.starts_with("https://"));
    // Plain http is refused even for a loopback address, and the check after it shows that the
    // refusal leaves the default origin in place.
    EXPECT_FALSE(browser_auth::use_account_service({"http://127.0.0.1:1", std::nullopt}));
    EXPECT_EQ(browser_auth::account_service().origin, browser_auth::WEB_ORIGIN);
}

}  // namespace
