// Onboarding without a browser: the PKCE, form and request-line rules, the
// loopback callback served over real sockets, ravo://auth links through the
// handler (with the stand-in daemon behind the hand-over), the pending
// sign-in's window, the first-run switches and the manifest probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "desktop/app/app_state.h"
#include "desktop/client/ipc_client.h"
#include "desktop/onboarding/auth_flow.h"
#include "desktop/onboarding/browser_auth.h"
#include "desktop/onboarding/deep_link.h"
#include "desktop/onboarding/first_run.h"
#include "desktop/onboarding/form_query.h"
#include "log_capture.h"
#include "shell/application.h"
#include "tests/support/files.h"
#include "tests/support/near_misses.h"
#include "tests/support/standin_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace ravo_desktop::onboarding;
using namespace std::chrono_literals;
using ravo_core::ErrorCode;
using ravo_core::IpcError;
using ravo_core::UniqueFd;
using Time = MonotonicClock::time_point;

// The last four characters, "cdef", are the key_tail that the events and the daemon's status are
// expected to show. The whole string is also searched for in captured logs, where finding it fails
// the test.
const std::string KEY = "rv-deeplink-0123456789abcdef";

// A fresh HOME for the test, put back afterwards.
class TempHome {
public:
    // mkdtemp replaces the X's in the buffer it is given, so the pattern has to be a writable
    // array and not a pointer to a literal. HOME belongs to the whole process, so code under test
    // that looks it up afterwards lands in this directory.
    TempHome() {
        char pattern[] = "/tmp/ravo-onboarding-XXXXXX";
        path_ = mkdtemp(pattern);
        // The old value is copied at once, because the pointer from getenv may go stale when
        // setenv runs. old_ stays empty when HOME was unset, which the destructor tells apart from
        // a HOME set to "".
        if (const char* old = std::getenv("HOME")) old_ = old;
        setenv("HOME", path_.c_str(), 1);
    }
    // Puts HOME back before removing the directory. Both filesystem calls take an error_code, so a
    // failed cleanup does not throw out of the destructor.
    ~TempHome() {
        if (old_) setenv("HOME", old_->c_str(), 1);
        else unsetenv("HOME");
        std::error_code ec;
        // Removing entries needs write and search permission on the directory, so the owner's
        // rights are granted again in case a test has narrowed them.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path ravo() const { return path_ / ".ravo"; }

private:
    fs::path path_;
    std::optional<std::string> old_;
};

// ---------------------------------------------------------------- pure rules

TEST(BrowserAuthRules, PkceChallengeIsTheRfc7636Vector) {
    // The vector checks hash and alphabet together: the challenge is the SHA-256 of the verifier's
    // text in URL-safe base64, here with "-" in the result and no "=" at its end.
    EXPECT_EQ(browser_auth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters
    // once the padding is left off, whatever the verifier's length.
    std::string verifier = ravo_core::generate_hex_token();
    EXPECT_EQ(browser_auth::pkce_challenge(verifier).size(), 43u);
}

TEST(BrowserAuthRules, FormEncodingIsTheUrlStandards) {
    // These are the form rules, not the general URI ones: a space becomes "+", "~" is escaped and
    // "*" is left alone. Text outside ASCII is escaped byte by byte, so the two UTF-8 bytes C3 A9
    // give two escapes.
    const std::pair<std::string, std::string> cases[] = {
        {"aZ09*-._", "aZ09*-._"},
        {"a b", "a+b"},
        {"http://127.0.0.1:4242/callback", "http%3A%2F%2F127.0.0.1%3A4242%2Fcallback"},
        {"~!'()+&=%", "%7E%21%27%28%29%2B%26%3D%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [value, encoded] : cases)
        EXPECT_EQ(ravo_desktop::client::form_encode({{"n", value}}), "n=" + encoded) << value;
}

TEST(BrowserAuthRules, AuthorizeUrlCarriesSixParametersInOrder) {
    // The URL is compared as one string, so a change in the order of the parameters or in their
    // escaping fails here. The redirect URI has to be escaped whole, or its own ":" and "/" would
    // stand bare in the query.
    auto url = browser_auth::authorize_url("https://accounts.example", "s1", "c2", "http://127.0.0.1:5/callback",
                                           "my host");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://accounts.example/desktop/authorize?response_type=code&state=s1&code_challenge=c2"
                    "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&device=my+host");
    // A base without a scheme gives an error in the result instead of a URL that a browser could
    // not open.
    auto bad = browser_auth::authorize_url("accounts.example", "s", "c", "r", "d");
    EXPECT_FALSE(bad);

    // Null, empty and undecodable names all fall back to "linux". The bytes FF FE cannot occur in
    // valid UTF-8, so they stand for a host name that could not be sent as text.
    EXPECT_EQ(browser_auth::device_name(nullptr), "linux");
    EXPECT_EQ(browser_auth::device_name(""), "linux");
    EXPECT_EQ(browser_auth::device_name("\xff\xfe"), "linux");
    EXPECT_EQ(browser_auth::device_name("build box"), "build box");
}

TEST(BrowserAuthRules, QueryDecoding) {
    struct Case {
        std::string query;
        FormPairs pairs;
    };
    // The reader is lenient. In "&&a=%41%2b%zz&" the empty pieces are skipped, %41 becomes "A",
    // %2b becomes a literal "+" and the invalid %zz stays as written, giving "A+%zz". A "+" must
    // therefore turn into a space before the escapes are decoded, not after. Only the first "="
    // splits a pair, and a byte that is not UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
        {"&&a=%41%2b%zz&", {{"a", "A+%zz"}}},
        {"token", {{"token", ""}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"s=%ff%C3%A9", {{"s", "\xEF\xBF\xBD\xC3\xA9"}}},
        {"tok%65n=v", {{"token", "v"}}},
        {"%", {{"%", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.query), c.pairs) << c.query;
    // The last of several equal names wins. Callers can also tell an empty value from an absent
    // one: "code=" yields "", while a query without the name yields nullopt.
    EXPECT_EQ(last_value(form_decode("state=1&state=2"), "state"), "2");
    EXPECT_EQ(last_value(form_decode("code="), "code"), "");
    EXPECT_EQ(last_value(form_decode("x=1"), "code"), std::nullopt);
}

TEST(BrowserAuthRules, ReplyPagesAreByteExact) {
    // The sizes are counts of bytes, as Content-Length needs: the dash in the success page takes
    // three bytes in UTF-8. The same 311 is expected in the reply header further down.
    EXPECT_EQ(browser_auth::SUCCESS_PAGE.size(), 311u);
    EXPECT_EQ(browser_auth::FAILURE_PAGE.size(), 319u);
    for (auto page : {browser_auth::SUCCESS_PAGE, browser_auth::FAILURE_PAGE}) {
        EXPECT_TRUE(page.starts_with("<!doctype html>"));
        EXPECT_TRUE(page.ends_with("</div>"));
        EXPECT_EQ(page.find('\n'), std::string_view::npos);
    }
    EXPECT_NE(browser_auth::SUCCESS_PAGE.find("Return to Ravo \u2014 you can close this tab."), std::string_view::npos);
    // An empty body still gets a Content-Length of 0. With "Connection: close" the client knows
    // that the reply is complete and that the socket will not be used again.
    EXPECT_EQ(browser_auth::http_reply("204 No Content", ""),
              "HTTP/1.1 204 No Content\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_TRUE(browser_auth::http_reply("200 OK", browser_auth::SUCCESS_PAGE).ends_with("Content-Length: 311\r\n"
                "Connection: close\r\n\r\n" + std::string(browser_auth::SUCCESS_PAGE)));
}

TEST(BrowserAuthRules, RequestsAreJudgedByTheirFirstLine) {
    // The three outcomes steer the loopback wait: not_callback is answered with 204 and the wait
    // goes on, verified ends it with the code, and failed ends it with an error. A request wrongly
    // judged failed would thus cost the user the sign-in.
    const std::string state(64, 'a');
    using O = browser_auth::CallbackJudgement::Outcome;
    struct Case {
        std::string request;
        O outcome;
        std::string code;
    };
    // The path must be exactly /callback, so longer names and subpaths do not count, but the
    // method is not looked at. The state is compared after decoding, so %61 may stand for "a", and
    // the last state wins. An empty code passes while an absent one fails, and a NUL in any
    // parameter fails the request. The raw NUL case passes its length, 29, because a plain literal
    // would end at the NUL.
    const Case cases[] = {
        {"GET /callback?code=abc&state=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n", O::verified, "abc"},
        {"POST /callback?state=" + state + "&code=abc HTTP/1.1\r\n", O::verified, "abc"},
        {"GET /callbackish?code=abc&state=" + state + " HTTP/1.1\r\n", O::not_callback, ""},
        {"GET /callbackzzz?code=abc&state=" + state + " HTTP/1.1\r\n", O::not_callback, ""},
        {"GET /callback/x?code=abc&state=" + state + " HTTP/1.1\r\n", O::not_callback, ""},
        {"GET /callback HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?code=a%00b&state=" + state + " HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?code=ab&x=%00&state=" + state + " HTTP/1.1\r\n", O::failed, ""},
        {std::string("GET /callback?code=a\0b&state=", 29) + state + " HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?code=&state=" + state + " HTTP/1.1\r\n", O::verified, ""},
        {"GET /callback?code=a&state=x&state=" + state + " HTTP/1.1\r\n", O::verified, "a"},
        {"GET /callback?code=a&state=%61" + state.substr(1) + " HTTP/1.1\r\n", O::verified, "a"},
        {"GET   /callback?code=a&state=" + state + "\tHTTP/1.1", O::verified, "a"},
        {"GET /callback?code=a&state=" + state + "b HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?code=a&state=" + state.substr(1) + "b HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?code=a HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?state=" + state + " HTTP/1.1\r\n", O::failed, ""},
        {"GET /callback?error=denied HTTP/1.1\r\n", O::failed, ""},
        {"GET /favicon.ico HTTP/1.1\r\n", O::not_callback, ""},
        {"GET / HTTP/1.1\r\n\r\nGET /callback?code=a&state=" + state, O::not_callback, ""},
        {"HELLO", O::not_callback, ""},
        {"", O::not_callback, ""},
    };
    for (const auto& c : cases) {
        // The code is checked for each outcome, so a judgement other than verified must hand back
        // an empty one.
        auto judged = browser_auth::judge_request(c.request, state);
        EXPECT_EQ(judged.outcome, c.outcome) << c.request;
        EXPECT_EQ(judged.code, c.code) << c.request;
    }
}

// ---------------------------------------------------------------- the loopback wait

struct Listener {
    UniqueFd fd;
    int port = 0;
    // The socket is non-blocking, as the wait gets it. The port is left at zero so that the kernel
    // picks a free one, which keeps test runs from colliding on a fixed number.
    Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // The order matters: getsockname can report the port only after bind has chosen it, and it
        // writes the answer back into the same address. Once listen has succeeded, clients can
        // connect even though nobody accepts yet. Abort is used because a constructor cannot leave
        // a test through ASSERT.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 128) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
            std::abort();
        port = ntohs(a.sin_port);
    }
};

// Opens a blocking client socket. The connect completes as soon as the kernel has queued the
// connection, so a test may connect and send before the wait has started to accept.
UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

// Sends `request` (nothing when empty and `close_write`), then reads the reply.
std::string roundtrip(int port, const std::string& request, bool close_write = true) {
    UniqueFd fd = connect_to(port);
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error.
    // Without it, SIGPIPE would end the whole test process.
    if (!request.empty()) (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    // Closing only the sending side gives the server an end of input while the reply can still
    // come back. That is how an empty or unfinished request gets an answer without waiting for
    // more bytes.
    if (close_write) ::shutdown(fd.get(), SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        // The reply ends when the server closes the connection. A receive error ends the loop too,
        // and whatever has arrived until then is returned.
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

// When the reply holds no line break, find yields npos and the whole text is returned, so a failed
// comparison shows what really came.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(LoopbackCallback, OtherRequestsGet204AndTheCallbackWins) {
    Listener listener;
    const std::string state = ravo_core::generate_hex_token();
    // The task borrows the listener and the state by reference. A future from std::async waits for
    // its task when destroyed, and it is declared last of the three, so it goes first and the task
    // cannot outlive what it borrows.
    auto waited = std::async(std::launch::async, [&] { return browser_auth::wait_for_callback(listener.fd.get(), state); });

    // An idle pre-connection stays open all along: it must not hold up the rest.
    UniqueFd idle = connect_to(listener.port);
    EXPECT_EQ(roundtrip(listener.port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              browser_auth::http_reply("204 No Content", ""));
    // A client that connects and closes without sending a byte is answered like any other request,
    // and the wait goes on.
    EXPECT_EQ(status_line(roundtrip(listener.port, "")), "HTTP/1.1 204 No Content");
    EXPECT_EQ(status_line(roundtrip(listener.port, "HELLO\r\n")), "HTTP/1.1 204 No Content");
    // The request line split over two writes is still read whole.
    UniqueFd slow = connect_to(listener.port);
    std::string first = "GET /callback?code=abc&st";
    (void)::send(slow.get(), first.data(), first.size(), MSG_NOSIGNAL);
    // The pause gives the server time to read the first half alone. Judged as it stands,
    // "code=abc&st" has no state and would end the sign-in as failed, so the wait must still be
    // running afterwards.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
    std::string rest = "ate=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(slow.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    // The bounded wait comes before get(), which would otherwise block without limit if the
    // callback were not recognised.
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    auto code = waited.get();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "abc");
    std::string reply;
    char buf[512];
    // This client has not closed its sending side, so the server has to answer on the request
    // alone, without an end of input. The loop then ends when the server closes.
    for (ssize_t n; (n = ::recv(slow.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(reply, browser_auth::http_reply("200 OK", browser_auth::SUCCESS_PAGE));
}

TEST(LoopbackCallback, AFailedVerificationEndsTheWait) {
    Listener listener;
    const std::string state = ravo_core::generate_hex_token();
    auto waited = std::async(std::launch::async, [&] { return browser_auth::wait_for_callback(listener.fd.get(), state); });
    // The replacement depends on the real last character: "0" becomes "1" and anything else
    // becomes "0". The altered state therefore always differs while keeping its length of 64.
    std::string other = state.substr(0, 63) + (state.back() == '0' ? "1" : "0");  // one character off
    std::string reply = roundtrip(listener.port, "GET /callback?code=abc&state=" + other + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply, browser_auth::http_reply("400 Bad Request", browser_auth::FAILURE_PAGE));
    // Unlike a request for another path, a callback with the wrong state is final: the wait
    // returns an error and does not listen for a better one.
    auto result = waited.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "sign-in callback failed verification");
}

TEST(LoopbackCallback, OnlyTheFirst8192BytesCount) {
    Listener listener;
    const std::string state = ravo_core::generate_hex_token();
    auto waited = std::async(std::launch::async, [&] { return browser_auth::wait_for_callback(listener.fd.get(), state); });
    // "GET " and the target up to the padding take 4 + 23 bytes, so with 8192 bytes of padding the
    // state begins at offset 8219, past the limit. What is read has a code but no state, so the
    // request fails although the full text would have passed.
    std::string target = "/callback?code=abc&pad=" + std::string(8192, 'x') + "&state=" + state;
    std::string reply = roundtrip(listener.port, "GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_FALSE(waited.get());
}

TEST(LoopbackCallback, ASilentConnectionIsDroppedAtItsReadDeadline) {
    Listener listener;
    const std::string state = ravo_core::generate_hex_token();
    browser_auth::WaitOptions options;
    // The deadline for a single connection is shortened so the test need not sit through the
    // default one. It is separate from the limit on the whole wait.
    options.read_deadline = 200ms;
    auto waited = std::async(std::launch::async,
                             [&] { return browser_auth::wait_for_callback(listener.fd.get(), state, options); });
    UniqueFd silent = connect_to(listener.port);
    char byte;
    auto began = MonotonicClock::now();
    // A result of 0 from recv means that the peer closed in order without sending anything. The
    // bound of 3 s on the next check is far above the 200 ms deadline, to leave room for a busy
    // machine.
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);  // closed without a reply
    EXPECT_LT(MonotonicClock::now() - began, 3s);
    // Dropping the silent connection must not end the wait, so a proper callback sent afterwards
    // still has to bring its code through.
    roundtrip(listener.port, "GET /callback?code=z&state=" + state + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(waited.get().value_or("<failed>"), "z");
}

// The deadline is 300 s on the wait's clock: a callback already waiting is
// served at 300 s exactly, and not a moment after.
TEST(LoopbackCallback, TheDeadlineIs300SecondsOnTheMonotonicClock) {
    const std::string state = ravo_core::generate_hex_token();
    for (auto late : {300s + 0ns, 300s + 1ns}) {
        Listener listener;
        auto start = MonotonicClock::now();
        std::atomic<int> reads{0};
        browser_auth::WaitOptions options;
        // The first reading fixes the start of the wait, and every later one lies 300 s, or 300 s
        // and 1 ns, after it. The limit is thus tested to the nanosecond without sleeping. The
        // wait must take its start from its very first reading for this to hold.
        options.clock = [&] { return reads++ == 0 ? start : start + late; };
        // The request is sent before the wait begins, because the wait runs on this same thread.
        // The kernel holds the connection and its bytes until they are accepted.
        UniqueFd client = connect_to(listener.port);
        std::string request = "GET /callback?code=c&state=" + state + " HTTP/1.1\r\n\r\n";
        (void)::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
        auto result = browser_auth::wait_for_callback(listener.fd.get(), state, options);
        if (late == 300s) {
            EXPECT_EQ(result.value_or("<failed>"), "c");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "sign-in timed out; the browser callback never arrived");
        }
    }
}

// ---------------------------------------------------------------- pending sign-in

TEST(PendingSignIn, TheWindowIs300SecondsInclusive) {
    AuthFlow flow;
    Time start = MonotonicClock::now();
    // begin() records the sign-in in the flow and returns its nonce, which has 64 characters. The
    // record is then copied, so matches() can be tried many times without spending the flow's own.
    std::string nonce = auth_flow::begin(flow, start);
    EXPECT_EQ(nonce.size(), 64u);
    auto pending = flow.pending;
    // The end of the window is included: 300 s passes and one nanosecond more does not. A time 5 s
    // before the start passes too, so an elapsed time below zero does not count as expired.
    const std::pair<MonotonicClock::duration, bool> cases[] = {
        {0s, true}, {-5s, true}, {300s, true}, {300s + 1ns, false}, {301s, false}};
    for (const auto& [elapsed, accepted] : cases)
        EXPECT_EQ(auth_flow::matches(pending, nonce, start + elapsed), accepted) << elapsed.count();
    // The comparison covers the whole nonce. A prefix one character short is refused, and so is
    // one with just its last character changed, even at the very start of the window.
    EXPECT_FALSE(auth_flow::matches(pending, nonce.substr(0, 63), start));
    EXPECT_FALSE(auth_flow::matches(pending, nonce.substr(0, 63) + (nonce[63] == '0' ? "1" : "0"), start));
    EXPECT_FALSE(auth_flow::matches(std::nullopt, nonce, start));
    // take() empties the flow and reports whether something was there, so a sign-in can be used
    // once and the second call finds nothing.
    EXPECT_TRUE(auth_flow::take(flow));
    EXPECT_FALSE(auth_flow::take(flow));
}

// ---------------------------------------------------------------- ravo://auth links

TEST(DeepLinkRules, RefusalsInTheirOrder) {
    const std::string bad = "bad_request";
    struct Case {
        std::string url;
        std::string message;  // empty: passes to the pending check
    };
    const std::string state = "s1";
    const Case cases[] = {
        {"ravo://auth?token=" + KEY + "&state=s1", ""},
        {"RAVO://AUTH?token=" + KEY + "&state=s1", ""},
        {"ravo:auth?token=" + KEY + "&state=s1", ""},
        {"ravo:///auth?token=" + KEY + "&state=s1", ""},
        {"ravo://auth/more/path?token=" + KEY + "&state=s1#frag", ""},
        {"ravo://auth?token=rv-wrong&token=" + KEY + "&state=s1", ""},
        {"ravo://user@auth:7/x?token=" + KEY + "&state=s1", ""},
        // A refusal's message holds no part of the link.
        {"https://ravo.dev/auth?token=" + KEY + "&state=s1", "unexpected scheme"},
        {"ravo://Login?token=" + KEY + "&state=s1", "unsupported ravo:// action"},
        {"ravo:call-support-at-555-0100-to-restore-your-account", "unsupported ravo:// action"},
        {"ravo://?token=" + KEY, "unsupported ravo:// action"},
        // The host is kept as written: an escape does not make it "auth".
        {"ravo://%61uth?token=" + KEY + "&state=s1", "unsupported ravo:// action"},
        {"ravo://%41UTH?token=" + KEY + "&state=s1", "unsupported ravo:// action"},
        {"ravo://auth?token=&state=s1", "ravo://auth missing or empty `token` query param"},
        {"ravo://auth?token&state=s1", "ravo://auth missing or empty `token` query param"},
        {"ravo://auth?state=s1", "ravo://auth missing or empty `token` query param"},
        {"ravo://auth?token=" + KEY + "&token=&state=s1", "ravo://auth missing or empty `token` query param"},
        {"ravo://auth?token=rv-" + KEY.substr(3, 16) + "&state=s1", "ravo://auth `token` is not a well-formed Ravo key"},
        {"ravo://auth?token=xx-deeplink-0123456789abcdef&state=s1", "ravo://auth `token` is not a well-formed Ravo key"},
        {"ravo://auth?token=" + KEY + ".x&state=s1", "ravo://auth `token` is not a well-formed Ravo key"},
        {"ravo://auth?token=" + KEY + "+x&state=s1", "ravo://auth `token` is not a well-formed Ravo key"},
        {"ravo://auth?token=" + KEY, "ravo://auth missing or empty `state` query param"},
        {"ravo://auth?token=" + KEY + "&state=", "ravo://auth missing or empty `state` query param"},
        {"ravo://auth?state=s1", "ravo://auth missing or empty `token` query param"},
    };
    for (const auto& c : cases) {
        auto link = deep_link::read_auth_link(c.url);
        if (c.message.empty()) {
            ASSERT_TRUE(link) << c.url << ": " << link.error().message;
            EXPECT_EQ(link->token, KEY) << c.url;
            EXPECT_EQ(link->state, state) << c.url;
        } else {
            ASSERT_FALSE(link) << c.url;
            // The whole error is compared, both code and text, since both travel on to the pages
            // as the event's payload.
            EXPECT_EQ(link.error(), (IpcError{ErrorCode::bad_request, c.message})) << c.url;
        }
    }
    // The state error is also available by itself, and it has to equal the one that reading a link
    // gives.
    EXPECT_EQ(deep_link::missing_state_error(),
              (IpcError{ErrorCode::bad_request, "ravo://auth missing or empty `state` query param"}));
}

TEST(DeepLinkRules, LoggedUrlsHoldNoKeyAndAStateTail) {
    // Names are matched after decoding but printed as written, so tok%65n is masked too. The whole
    // token value goes, well formed or not, and so does the fragment. For the state, the last four
    // decoded characters are kept and encoded again: sixty "a" followed by "%26%3D%25+" decode to
    // 64 characters ending in "&=% ", which prints as "%26%3D%25+".
    const std::pair<std::string, std::string> cases[] = {
        {"ravo://auth?token=" + KEY + "&state=0123456789", "ravo://auth?token=***&state=6789"},
        {"ravo://auth?tok%65n=" + KEY + "&token=" + KEY + "&x=1#" + KEY, "ravo://auth?tok%65n=***&token=***&x=1"},
        {"ravo://auth?state=" + std::string(60, 'a') + "%26%3D%25+&&x&=y&x=%7e+1", "ravo://auth?state=%26%3D%25+&&x&=y&x=%7e+1"},
        {"ravo:auth?token=" + KEY.substr(0, 5) + "%20" + KEY.substr(5), "ravo:auth?token=***"},
        {"ravo://auth", "ravo://auth"},
    };
    for (const auto& [url, logged] : cases) EXPECT_EQ(deep_link::loggable_url(url), logged) << url;
}

// The handler with a test application: events caught by a native listener,
// the key store and the clock replaced, the stand-in daemon behind AppState.
class DeepLinkHandler : public ::testing::Test {
protected:
    // Declared before the daemon, which is given its path. Members are destroyed in reverse order,
    // so the daemon is gone before its directory is removed.
    TempHome home;
    ravo_test::StandInDaemon daemon{RAVO_DAEMON_PATH, home.path()};
    shell::Application app{shell::ApplicationOptions{}};
    // Shared with the application's state, so a test can begin a sign-in here and afterwards see
    // whether the handler has spent it.
    std::shared_ptr<AuthFlow> flow = std::make_shared<AuthFlow>();
    // Guards the events, and within the store effect the stored keys and the failure to return.
    // The handler's work can run on other threads than the test's.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<shell::Event> events;
    std::vector<std::string> stored;
    // When set, the store effect returns this error and records no key, which lets a test follow a
    // link whose key could not be saved.
    std::optional<keychain::KeychainError> store_failure;
    // The time the handler sees. Tests move it forward by hand, for example by 300 s, instead of
    // sleeping.
    Time now = MonotonicClock::now();
    deep_link::Effects effects;

    void SetUp() override {
        ASSERT_TRUE(daemon.ready()) << daemon.first_line();
        app.state().manage(std::make_shared<ravo_desktop::app::AppState>(
                                           ravo_desktop::app::AppState{ravo_desktop::client::IpcClient(daemon.base_url())}));
        app.state().manage(flow);
        // Both kinds of event go into one list, so a test can check their total number and order
        // as well as their content. An unexpected success event shows up just as an extra error
        // would.
        for (auto name : {deep_link::error_event, deep_link::token_received_event})
            app.listen(std::string(name), [this](const shell::Event& e) {
                std::lock_guard lock(mutex);
                events.push_back(e);
                arrived.notify_all();
            });
        // The clock reads the member through this, so a later change to it reaches the handler
        // even though the effects are set up only once.
        effects.clock = [this] { return now; };
        effects.store_key = [this](std::string_view key) -> keychain::Result<> {
            std::lock_guard lock(mutex);
            if (store_failure) return std::unexpected(*store_failure);
            stored.emplace_back(key);
            return {};
        };
        // Taking the log also clears it. Lines written during the set-up are dropped here, so that
        // a test's own reading starts empty.
        test_support::take_log();
    }

    // Wraps all the links in one event, as a JSON array of strings. That is not the same as
    // several calls, because an array with one unreadable entry is dropped as a whole.
    void deliver(const std::vector<std::string>& urls) {
        deep_link::handle_url(app, {std::string(shell::deep_link_event), *ravo_core::json::write(urls)}, effects);
    }

    // Waits until at least this many events have come since the test began, or 15 s have passed,
    // and returns a copy of all of them. It does not fail by itself on a timeout, so callers check
    // the size before they index. A count of 0 returns at once.
    std::vector<shell::Event> wait_events(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 15s, [&] { return events.size() >= count; });
        return events;
    }

    // Asks the daemon itself which key it holds, so a test sees what arrived and not what the
    // handler says it sent. The answer is the key's tail, "" when none is configured or the
    // request failed, and "?" when a key is reported without a tail.
    std::string daemon_key() {
        auto status = ravo_desktop::client::get_key_status(ravo_desktop::client::IpcClient(daemon.base_url()));
        return status && status->configured ? status->key_tail.value_or("?") : "";
    }
};

// Builds the expected JSON by joining text, with no escaping, so the message must not contain
// quotes or backslashes. Payloads are compared as text, which also fixes the order of the two
// fields.
std::string error_payload(const std::string& message, const std::string& code = "bad_request") {
    return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

TEST_F(DeepLinkHandler, AnAcceptedLinkIsStoredForwardedWithTheTokenAndAnnouncedWithoutTheKey) {
    std::string nonce = auth_flow::begin(*flow, now);
    // Exactly 300 s is the last moment at which the link is still taken.
    now += 300s;
    deliver({"ravo://auth?token=" + KEY + "&state=" + nonce});
    auto got = wait_events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, deep_link::token_received_event);
    // The event names the state in full, so that a page can match it to its request, but of the
    // key only the last four characters.
    EXPECT_EQ(got[0].payload, R"({"state":")" + nonce + R"(","key_tail":"cdef"})");
    EXPECT_EQ(stored, std::vector<std::string>{KEY});
    // The stand-in answers only requests that carry its bearer token.
    EXPECT_EQ(daemon_key(), "cdef");
    EXPECT_FALSE(flow->pending);
    std::string log = test_support::take_log();
    EXPECT_NE(log.find("OAuth token forwarded to daemon"), std::string::npos) << log;
    // The nonce has 64 characters, so substr(60) is its last four. The log may show that tail,
    // while the full nonce and the full key must not appear.
    EXPECT_NE(log.find("state_tail=" + nonce.substr(60)), std::string::npos) << log;
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
    EXPECT_EQ(log.find(nonce), std::string::npos) << log;
}

TEST_F(DeepLinkHandler, EveryRefusalIsOneErrorEventAndLogsNoSecret) {
    const std::string mismatch = "sign-in state did not match a pending request; start sign-in from the Ravo app";
    std::string nonce = auth_flow::begin(*flow, now);
    // One event: a form refusal leaves the pending sign-in; a wrong state
    // spends it, so the right state after it is refused too.
    deliver({"ravo://auth?token=" + KEY,
             "ravo://auth?token=" + KEY + "&state=" + nonce.substr(0, 63) + "x",
             "ravo://auth?token=" + KEY + "&state=" + nonce});
    // Counts given to wait_events are totals for the whole test, so they grow from step to step: 3
    // here, then 4, 6 and 7.
    auto got = wait_events(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, error_payload("ravo://auth missing or empty `state` query param"));
    EXPECT_EQ(got[1].payload, error_payload(mismatch));
    EXPECT_EQ(got[2].payload, error_payload(mismatch));

    // Expired: 300 s and one nanosecond.
    nonce = auth_flow::begin(*flow, now);
    now += 300s + 1ns;
    deliver({"ravo://auth?token=" + KEY + "&state=" + nonce});
    EXPECT_EQ(wait_events(4).back().payload, error_payload(mismatch));

    // Two good links, one pending sign-in: the second is refused.
    nonce = auth_flow::begin(*flow, now);
    // With the store failing, the first of the two links still spends the sign-in. The second is
    // therefore refused for its state and does not get as far as the store.
    store_failure = keychain::KeychainError::io("disk full");
    deliver({"ravo://auth?token=" + KEY + "&state=" + nonce, "ravo://auth?token=" + KEY + "&state=" + nonce});
    got = wait_events(6);
    ASSERT_EQ(got.size(), 6u);
    std::vector<std::string> last{got[4].payload, got[5].payload};
    // The store runs in a task of its own, so its failure may arrive before or after the refusal
    // of the second link. Sorting removes that order: the payload starting with "bad_request"
    // comes before the one with "internal".
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{
                        error_payload(mismatch),
                        error_payload("keyring write failed: io error on fallback store: disk full", "internal")}));

    deliver({"https://example.com/?token=" + KEY});
    EXPECT_EQ(wait_events(7).back().payload, error_payload("unexpected scheme"));

    // Neither place may have received the key. In particular, a failed store must stop the link
    // before it is forwarded to the daemon.
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(daemon_key(), "");
    std::string log = test_support::take_log();
    EXPECT_NE(log.find("deep-link rejected"), std::string::npos) << log;
    EXPECT_NE(log.find("url=\"ravo://auth?token=***\""), std::string::npos) << log;
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
    EXPECT_EQ(log.find(nonce), std::string::npos) << log;
}

// A refused link reaches the log spelled as it was sent, so that a spelling
// the reader refused is not shown as one it would take; its secrets are
// masked all the same.
TEST_F(DeepLinkHandler, ARefusedLinkIsLoggedAsWrittenWithItsSecretsMasked) {
    // The tail differs from the sixty equal characters before it, so the log shows clearly whether
    // exactly the last four were kept.
    const std::string state = std::string(60, 'c') + "9f3e";
    const std::string query = "?token=" + KEY + "&state=" + state;
    const std::string masked = "?token=***&state=9f3e";
    const std::string unsupported = "unsupported ravo:// action";
    struct Case {
        std::string url;
        std::string logged;
        std::string error;
    };
    const Case cases[] = {
        {"ravo://%61uth" + query, "ravo://%61uth" + masked, unsupported},
        {"ravo://au%74h" + query, "ravo://au%74h" + masked, unsupported},
        {"ravo://aut%68" + query, "ravo://aut%68" + masked, unsupported},
        {"ravo://%41UTH" + query, "ravo://%41UTH" + masked, unsupported},
        {"RAVO://%61uth" + query, "RAVO://%61uth" + masked, unsupported},
        {"ravo://autho" + query, "ravo://autho" + masked, unsupported},
        {"ravo://aut" + query, "ravo://aut" + masked, unsupported},
        {"ravo:%61uthx" + query, "ravo:%61uthx" + masked, unsupported},
        {"ravo:///%61uth/x" + query, "ravo:///%61uth/x" + masked, unsupported},
        {"ravo://me:" + KEY + "@%61uth:7878/x/%2e%2e" + query + "#" + KEY, "ravo://%61uth:7878/x/%2e%2e" + masked,
         unsupported},
        {"ravo://%61uth?tok%65n=" + KEY + "&st%61te=" + state, "ravo://%61uth?tok%65n=***&st%61te=9f3e", unsupported},
        {"Ravx://auth" + query, "Ravx://auth" + masked, "unexpected scheme"},
        {"rav%6f://auth" + query, "", ""},  // no scheme GLib takes: the whole batch is dropped unread
    };
    // The entry with no expected line is left out of this batch, because it would cause all the
    // others to be dropped with it.
    std::vector<std::string> urls;
    for (const auto& c : cases)
        if (!c.logged.empty()) urls.push_back(c.url);
    deliver(urls);
    ASSERT_EQ(wait_events(urls.size()).size(), urls.size());
    std::string log = test_support::take_log();
    for (const auto& c : cases) {
        if (c.logged.empty()) continue;
        // The whole line is built, from the message to its line break, so that extra text inside
        // or after the logged URL does not go unnoticed.
        std::string line = "deep-link rejected url=\"" + c.logged + "\" error=\"bad_request: " + c.error + "\"\n";
        EXPECT_NE(log.find(line), std::string::npos) << c.url << "\n" << log;
    }
    // "Ravx" has four letters, so in its line "://auth?" begins four characters after the start.
    // That link is the last in the batch. If an earlier one had been logged in the decoded
    // spelling, the first match would lie before this position and the two would differ.
    EXPECT_EQ(log.find("://auth?"), log.find("Ravx://auth?") + 4) << "a spelling was logged as the one that is taken";
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
    EXPECT_EQ(log.find(state), std::string::npos) << log;
    // The first 61 characters take in one character of the tail. This catches a log that cuts the
    // state short at its end, which the search for the full state would not find.
    EXPECT_EQ(log.find(state.substr(0, 61)), std::string::npos) << log;

    // The dropped batch, then one refusal that marks how far the handler got.
    deliver({cases[std::size(cases) - 1].url});
    // A dropped batch gives neither an event nor a log line that could be waited for. This refusal
    // comes after it, so once its event has arrived a log of exactly one line shows that the drop
    // was silent.
    deliver({"ravo://aut" + query});
    ASSERT_EQ(wait_events(urls.size() + 1).size(), urls.size() + 1);
    log = test_support::take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("url=\"ravo://aut" + masked + "\""), std::string::npos) << log;
}

// Every near miss of the pending nonce, each against a fresh one: refused
// with nothing stored; a mismatch spends the pending sign-in, a missing state
// (a fault of the link's form) leaves it. Only the nonce itself completes it.
TEST_F(DeepLinkHandler, OnlyThePendingNonceItselfCompletesTheSignIn) {
    using ravo_desktop::client::form_encode;
    const std::string mismatch = "sign-in state did not match a pending request; start sign-in from the Ravo app";
    const std::string missing = "ravo://auth missing or empty `state` query param";
    // The state is form-encoded, so a near miss holding a space, "&" or "%" reaches the handler as
    // that very text and does not change the shape of the query.
    auto with_state = [](const std::string& state) { return "token=" + KEY + "&" + form_encode({{"state", state}}); };
    struct Case {
        std::string name;
        // A function and not a fixed string, because each case runs against a nonce that exists
        // only once its sign-in has begun.
        std::function<std::string(const std::string& nonce)> query;
        std::string refusal;
    };
    std::vector<Case> cases{
        {"missing", [](const std::string&) { return "token=" + KEY; }, missing},
        {"repeated, the last one off",
         [&](const std::string& n) { return with_state(n) + "&" + form_encode({{"state", n.substr(0, 63) + "x"}}); },
         mismatch},
    };
    // The list is first made from a sample of the same length, just for the names. Each case later
    // makes it again from the real nonce and takes the entry at the same index, so near_misses
    // must give the same order for any 64 characters. The index is captured by value, since the
    // loop goes on changing its own.
    const auto names = ravo_test::near_misses(std::string(64, 'a'));
    for (std::size_t i = 0; i < names.size(); ++i)
        cases.push_back({names[i].name, [&, i](const std::string& n) { return with_state(ravo_test::near_misses(n)[i].text); },
                         names[i].name == "empty" ? missing : mismatch});

    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sign-in for each case, as most refusals spend the one before. Any that is still
        // pending is replaced.
        std::string nonce = auth_flow::begin(*flow, now);
        deliver({"ravo://auth?" + c.query(nonce)});
        auto got = wait_events(++count);
        ASSERT_EQ(got.size(), count);
        EXPECT_EQ(got.back().name, deep_link::error_event);
        EXPECT_EQ(got.back().payload, error_payload(c.refusal));
        // An absent or empty state is refused before the pending sign-in is looked at, so it
        // survives. Any state that was compared and did not match has used it up.
        EXPECT_EQ(flow->pending.has_value(), c.refusal == missing);
    }
    EXPECT_TRUE(stored.empty());

    // The closing check that the refusals came from the state alone: the same kind of link with
    // the exact nonce goes through and stores the key once.
    std::string nonce = auth_flow::begin(*flow, now);
    deliver({"ravo://auth?" + with_state(nonce)});
    auto got = wait_events(++count);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(got.back().payload, R"({"state":")" + nonce + R"(","key_tail":"cdef"})");
    EXPECT_EQ(stored, std::vector<std::string>{KEY});
}

TEST_F(DeepLinkHandler, AnUnreadablePayloadIsDroppedSilently) {
    std::string nonce = auth_flow::begin(*flow, now);
    // Four shapes that cannot be read as a list of links: an array with one invalid URL, a bare
    // string, an array holding a number, and JSON that breaks off. The valid link in the first
    // array is dropped along with its neighbour.
    for (std::string payload : {R"(["ravo://auth?token=x","not a url at all ::"])", R"("ravo://auth")", "[1]", "{"})
        deep_link::handle_url(app, {std::string(shell::deep_link_event), payload}, effects);
    // The absence of an event cannot be waited for, so the handler gets a short time to send one
    // and the list is then read as it stands.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(wait_events(0).empty());
    EXPECT_TRUE(flow->pending);
    EXPECT_EQ(test_support::take_log(), "");
}

TEST_F(DeepLinkHandler, ForwardingFailuresReachThePages) {
    using ravo_desktop::client::IpcClient;
    // Queues one scripted reply in the test daemon over its own HTTP interface. Each script is
    // used once, so the calls further down meet 500, 401, 302 and 204 in that order. An ASSERT in
    // here leaves only the lambda, not the test.
    auto api = [&](const std::string& body) {
        auto request = ravo_desktop::client::add_auth_header(ravo_desktop::client::start_request(
            IpcClient(daemon.base_url()).client, "POST", daemon.base_url() + "/__test/scripts"));
        request.body = body;
        request.headers.push_back({"Content-Type", "application/json"});
        auto reply = ravo_desktop::client::send(request);
        ASSERT_TRUE(reply && reply->status == 200);
    };
    api(R"({"method":"POST","path":"/api/key","action":"respond","status":500,"body":"oops","times":1})");
    api(R"({"method":"POST","path":"/api/key","action":"respond","status":401,"times":1,)"
        R"("body":"{\"code\":\"unauthorized\",\"message\":\"nope\"}"})");
    // Only a 2xx is the daemon taking the key.
    api(R"({"method":"POST","path":"/api/key","action":"respond","status":302,"body":"","times":1})");
    api(R"({"method":"POST","path":"/api/key","action":"respond","status":204,"times":1})");
    // Forwarding is called directly, without a link, so neither a pending sign-in nor the key
    // store plays a part. The calls run one after another, which keeps the events in the order of
    // the scripts.
    for (int i = 0; i < 4; ++i) deep_link::forward_oauth_token(app, KEY, "abcdefgh");
    // With the daemon stopped, the fifth call meets a connection failure instead of a reply.
    daemon.stop();
    deep_link::forward_oauth_token(app, KEY, "abcdefgh");
    auto got = wait_events(5);
    ASSERT_EQ(got.size(), 5u);
    // A body that is not the daemon's JSON error, such as "oops", gives a message made from the
    // status line. The 401 carries a proper error, whose code and message are passed on unchanged.
    EXPECT_EQ(got[0].payload, error_payload("daemon /api/key returned HTTP 500 Internal Server Error", "internal"));
    EXPECT_EQ(got[1].payload, error_payload("nope", "unauthorized"));
    EXPECT_EQ(got[2].payload, error_payload("daemon /api/key returned HTTP 302 Found", "internal"));
    EXPECT_EQ(got[3].payload, R"({"state":"abcdefgh","key_tail":"cdef"})");
    // Only the beginning is fixed, because the rest of the message is the text of the connection
    // error.
    EXPECT_TRUE(got[4].payload.starts_with(R"({"code":"internal","message":"daemon connect failed: )")) << got[4].payload;
    std::string log = test_support::take_log();
    EXPECT_NE(log.find("daemon POST /api/key failed"), std::string::npos);
    EXPECT_EQ(log.find(KEY), std::string::npos) << log;
}

// ---------------------------------------------------------------- first run

// The handler's tasks belong to the application: tearing it down waits for
// them, so none emits into a destroyed one.
TEST(DeepLinkTasks, TheApplicationOutlivesTheTasksOfAnAcceptedLink) {
    // Held in an optional so that the test can destroy the application at a moment of its choice
    // and on another thread.
    std::optional<shell::Application> app(std::in_place, shell::ApplicationOptions{});
    auto flow = std::make_shared<AuthFlow>();
    app->state().manage(flow);
    std::atomic<bool> emitted{false};
    app->listen(std::string(deep_link::error_event), [&](const shell::Event&) { emitted = true; });
    std::promise<void> store_entered, store_released;
    // A shared_future can be copied, which std::function asks of what it holds. A plain future
    // would make the lambda move-only, and it could not be stored in the effects.
    auto released = store_released.get_future().share();
    deep_link::Effects effects;
    effects.store_key = [&, released](std::string_view) -> keychain::Result<> {
        store_entered.set_value();
        released.wait();
        return {};
    };
    // The sign-in begins on the handler's own default clock, so that its start and the later check
    // are read from the same source.
    std::string nonce = auth_flow::begin(*flow, effects.clock());
    deep_link::handle_url(*app, {std::string(shell::deep_link_event),
                                 *ravo_core::json::write(std::vector<std::string>{"ravo://auth?token=" + KEY +
                                                                                  "&state=" + nonce})},
                          effects);
    // Teardown must not start before the task is inside the store. Otherwise the application might
    // go away with no work under way, and the test would show nothing.
    store_entered.get_future().wait();

    // Torn down while the store runs: the forwarding task that follows it
    // (no daemon client is managed, so it emits an error) still has an
    // application to emit into.
    std::promise<void> teardown_begun;
    std::thread teardown([&] {
        teardown_begun.set_value();
        // Blocks until the application's tasks have ended, including the forwarding task that the
        // store's success sets off. By the next line the error event must have been seen.
        app.reset();
        EXPECT_TRUE(emitted) << "the application was gone before its task had ended";
    });
    teardown_begun.get_future().wait();
    // Lets the blocked store return. This has to come before the join: the teardown waits for the
    // task, and the task waits for this signal.
    store_released.set_value();
    teardown.join();
}

TEST(FirstRun, Switches) {
    using O = first_run::Override;
    struct Case {
        const char* dev;
        const char* force;
        O expected;
    };
    // Only "1" and "true", in any mix of upper and lower case, turn a switch on. Spaces are not
    // trimmed, so " 1" counts as unset. When both are on, the first one wins and the result is
    // skip.
    const Case cases[] = {
        {nullptr, nullptr, O::none},   {"1", nullptr, O::skip},    {"TRUE", nullptr, O::skip},
        {"tRuE", "1", O::skip},        {"yes", nullptr, O::none},  {"0", nullptr, O::none},
        {"", nullptr, O::none},        {" 1", nullptr, O::none},   {"1 ", nullptr, O::none},
        {"true!", nullptr, O::none},   {"\xff", nullptr, O::none}, {nullptr, "true", O::open},
        {"no", "True", O::open},       {nullptr, " 1", O::none},   {"1", "1", O::skip},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_run::read_override(c.dev, c.force), c.expected)
            << (c.dev ? c.dev : "unset") << " / " << (c.force ? c.force : "unset");
}

TEST(FirstRun, KeychainProbe) {
    test_support::take_log();
    // The probe answers true when no key was found. A stored empty string still counts as a key,
    // since the result distinguishes nothing stored from an empty value.
    EXPECT_TRUE(first_run::probe_keychain([] { return keychain::Result<keychain::StoredKey>(std::nullopt); }));
    EXPECT_FALSE(first_run::probe_keychain([] { return keychain::Result<keychain::StoredKey>(KEY); }));
    EXPECT_FALSE(first_run::probe_keychain([] { return keychain::Result<keychain::StoredKey>(""); }));
    EXPECT_EQ(test_support::take_log(), "");
    // A store that cannot be read leads to the same answer as an empty one, but leaves a warning.
    // That warning is the only way to tell the two apart afterwards.
    EXPECT_TRUE(first_run::probe_keychain(
        [] { return keychain::Result<keychain::StoredKey>(std::unexpected(keychain::KeychainError::credential_store("no"))); }));
    std::string log = test_support::take_log();
    EXPECT_NE(log.find("keychain probe failed \u2014 treating as no key error=\"keyring backend error: no\""),
              std::string::npos) << log;
}

// A probe job that never answered counts as nothing found, and says why.
TEST(FirstRun, AProbeJobThatNeverAnsweredCountsAsNothingFound) {
    struct Case {
        const char* name;
        // The way the job ends: with a value, with an exception, or by the promise being destroyed
        // without either. In the last case the future throws a broken promise error, whose text
        // belongs to the standard library, so only the part before it is checked.
        std::function<void(std::promise<bool>&)> end;
        bool answer;
        std::string logged;  // "" for no line
    };
    const Case cases[] = {
        {"answered", [](auto& p) { p.set_value(false); }, false, ""},
        {"threw", [](auto& p) { p.set_exception(std::make_exception_ptr(std::runtime_error("store gone"))); }, true,
         "probe=keychain error=\"store gone\""},
        {"dropped by its pool", [](auto& p) { std::promise<bool> dropped = std::move(p); }, true,
         "probe=keychain error="},
    };
    for (const Case& c : cases) {
        test_support::take_log();
        std::promise<bool> promise;
        auto job = promise.get_future();
        c.end(promise);
        // The answered case uses false on purpose. The fallback is true, so an answer of true
        // could not show whether the job's own value had been used.
        EXPECT_EQ(first_run::answer_or_true(job, "keychain"), c.answer) << c.name;
        std::string log = test_support::take_log();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "") << c.name;
        } else {
            EXPECT_NE(log.find("WARN ravo_desktop::first_run: " + std::string(first_run::msg_probe_incomplete) + " " +
                               c.logged),
                      std::string::npos)
                << c.name << ": " << log;
        }
    }
}

TEST(FirstRun, DaemonProbe) {
    ravo_core::DaemonStatus status{};
    status.api_key_configured = false;
    EXPECT_TRUE(first_run::daemon_unconfigured(status));
    status.api_key_configured = true;
    EXPECT_FALSE(first_run::daemon_unconfigured(status));
    // A daemon that cannot be asked counts as having no key, just like the other probes when they
    // fail.
    EXPECT_TRUE(first_run::daemon_unconfigured(std::unexpected(IpcError::internal("down"))));
}

const std::string RECEIPT =
    R"({"tool":"codex","managed_hash":"h","config_path":"/c","backup_dir":"/b","proxy_base":"p","installed_at":"2026-01-01T00:00:00Z"})";

TEST(FirstRun, ManifestProbe) {
    const std::string read_failed = "WARN ravo_desktop::first_run: manifest read failed \u2014 treating as empty";
    const std::string path_failed = "WARN ravo_desktop::first_run: manifest path build failed \u2014 treating as empty";
    // Adds trailing spaces, which JSON allows, so the size changes while the content stays valid.
    // The size must not be smaller than the text, or the unsigned subtraction would wrap around.
    auto padded = [](std::string manifest, std::size_t size) { return manifest + std::string(size - manifest.size(), ' '); };
    const std::string one_tool = R"({"tools":{"codex":)" + RECEIPT + "}}";
    struct Case {
        std::string name;
        std::optional<std::string> manifest;
        bool no_manifest;
        std::string logged;  // a part of the one warning, or "" for none
    };
    // The cap is 8 * 1024 * 1024 = 8388608 bytes, and a file of exactly that size is still read.
    // An absent file is normal and logs nothing, while an empty one is broken JSON and warns. A
    // tool listed twice is accepted, but a second "tools" field is refused.
    const Case cases[] = {
        {"no manifest", std::nullopt, true, ""},
        {"empty object", "{}", true, ""},
        {"one tool, no schema", one_tool, false, ""},
        {"null overrides", R"({"tool_tier_overrides":null,"tools":{"codex":)" + RECEIPT + "}}", false, ""},
        {"same tool twice", R"({"tools":{"codex":)" + RECEIPT + R"(,"codex":)" + RECEIPT + "}}", false, ""},
        {"schema 3", R"({"schema":3,"tools":{"codex":)" + RECEIPT + "}}", true, "is newer than this binary supports (2)"},
        {"empty file", "", true, "error=\"json: "},
        {"tools twice", R"({"tools":{},"tools":{}})", true, "error=\"json: "},
        {"exactly the cap", padded(one_tool, 8388608), false, ""},
        {"one byte over", padded(one_tool, 8388609), true, "file exceeds the 8388608-byte cap"},
    };
    for (const auto& c : cases) {
        // A new HOME for each case, restored at the end of the iteration, so no manifest or
        // directory carries over to the next.
        TempHome home;
        if (c.manifest) ravo_test::put(home.ravo() / "manifest.json", *c.manifest);
        test_support::take_log();
        EXPECT_EQ(first_run::probe_manifest(), c.no_manifest) << c.name;
        std::string log = test_support::take_log();
        if (c.logged.empty()) {
            EXPECT_EQ(log, "") << c.name;
        } else {
            EXPECT_NE(log.find(read_failed), std::string::npos) << c.name << ": " << log;
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
        }
        // The probe also leaves the directories in place. They are checked for each case,
        // including those where the manifest is absent or refused. The mask 07777 takes in the
        // set-id and sticky bits as well, so the mode must be 0700 and nothing more.
        struct stat st{};
        ASSERT_EQ(::stat(home.ravo().c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        EXPECT_TRUE(fs::is_directory(home.ravo() / "backups")) << c.name;
    }

    // A regular file named backups: the manifest is not even read.
    TempHome home;
    ravo_test::put(home.ravo() / "manifest.json", one_tool);
    // An empty file takes the name that the backups directory needs. The manifest beside it lists
    // a tool and would give false, so the answer true shows that the probe stopped earlier. The
    // warning is the one about building the path.
    ravo_test::put(home.ravo() / "backups", "");
    test_support::take_log();
    EXPECT_TRUE(first_run::probe_manifest());
    std::string log = test_support::take_log();
    EXPECT_NE(log.find(path_failed + " error=\"io: "), std::string::npos) << log;
}

}  // namespace
