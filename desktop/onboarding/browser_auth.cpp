/*
 * Signs the user in through the system browser and a one-off HTTP listener on the loopback
 * address, as an authorization code flow with PKCE. run_sign_in opens the listener first, because
 * its port is part of the redirect address in the browser's URL. It then waits for the callback,
 * exchanges the code for an API key over HTTPS, stores the key in the keyring and hands it to the
 * daemon; the first step that fails ends the run with its text. One thread polls all sockets,
 * while the opener's outcome and the account service setting sit behind mutexes of their own.
 */
#include "desktop/onboarding/browser_auth.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "desktop/client/http_status.h"
#include "desktop/log/log.h"
#include "desktop/onboarding/form_query.h"
#include "desktop/onboarding/keychain.h"
#include "desktop/windows/windows.h"
#include "shell/glib_owners.h"

#ifndef RAVO_WEB_ORIGIN
#error "RAVO_WEB_ORIGIN must name the account service's origin"
#endif

namespace ravo_desktop::onboarding::browser_auth {

// Body of the token request. The redirect address must be the very string the authorize page got,
// and the verifier is the text whose hash went there as the challenge.
struct TokenRequest {
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
};

struct TokenResponse {
    std::string api_key;
};

}  // namespace ravo_desktop::onboarding::browser_auth

// A specialization has to stand in its template's namespace and before the first use of
// json::write or json::read on the type, so the outer namespace is closed above and opened again
// below.
template <>
struct ravo_core::json::Record<ravo_desktop::onboarding::browser_auth::TokenRequest> {
    using T = ravo_desktop::onboarding::browser_auth::TokenRequest;
    static constexpr std::string_view name = "TokenRequest";
    static constexpr auto fields = std::tuple{field("code", &T::code), field("code_verifier", &T::code_verifier),
                                              field("redirect_uri", &T::redirect_uri)};
};

template <>
struct ravo_core::json::Record<ravo_desktop::onboarding::browser_auth::TokenResponse> {
    using T = ravo_desktop::onboarding::browser_auth::TokenResponse;
    static constexpr std::string_view name = "TokenResponse";
    static constexpr auto fields = std::tuple{field("api_key", &T::api_key)};
};

namespace ravo_desktop::onboarding::browser_auth {

const std::string_view WEB_ORIGIN = RAVO_WEB_ORIGIN;

const std::string_view SUCCESS_PAGE =
    "<!doctype html><meta charset=utf-8><title>Ravo</title><body style=\"font-family:system-ui;background:#0d0d0d;"
    "color:#e6e6e6;display:grid;place-items:center;height:100vh;margin:0\"><div style=\"text-align:center\">"
    "<h1 style=\"color:#ff6b35\">You're signed in.</h1><p>Return to Ravo \u2014 you can close this tab.</p></div>";

const std::string_view FAILURE_PAGE =
    "<!doctype html><meta charset=utf-8><title>Ravo</title><body style=\"font-family:system-ui;background:#0d0d0d;"
    "color:#e6e6e6;display:grid;place-items:center;height:100vh;margin:0\"><div style=\"text-align:center\">"
    "<h1 style=\"color:#ff5f57\">Sign-in couldn't be verified.</h1><p>Start sign-in again from the Ravo app.</p>"
    "</div>";

namespace {

constexpr std::string_view log_target = "ravo_desktop::browser_auth";
constexpr std::size_t max_request_bytes = 8192;
// At this count the listener is no longer polled; further connections wait in the kernel's backlog
// until one here is closed.
constexpr std::size_t max_connections = 32;
constexpr std::size_t max_token_reply = 64 * 1024;

using ravo_core::UniqueFd;

std::string errno_text(int error) { return std::strerror(error); }

std::mutex service_mutex;
// Callers hold service_mutex for as long as they use the reference.
AccountService& service_setting() {
    static AccountService service{std::string(WEB_ORIGIN), std::nullopt};
    return service;
}

std::expected<shell::UriHandle, std::string> parse_uri(const std::string& text, GUriFlags flags) {
    shell::ErrorHandle error;
    shell::UriHandle uri(g_uri_parse(text.c_str(), flags, error.out()));
    if (!uri) return std::unexpected(error && error.get()->message ? error.get()->message : "invalid URL");
    return uri;
}

IpcError failure(std::string message) { return IpcError::internal(std::move(message)); }

// ---------------------------------------------------------------- listener

// Every byte of the reply, on a socket that may be non-blocking; a peer that
// stopped reading is given a second, then dropped.
std::expected<void, std::string> write_http_reply(int fd, std::string_view status, std::string_view body) {
    std::string reply = http_reply(status, body);
    std::string_view left = reply;
    while (!left.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the SIGPIPE
        // would end the process by default. A send may take only part of the text: of 1000 bytes
        // with 600 accepted, the last 400 go round again.
        ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{fd, POLLOUT, 0};
            if (::poll(&out, 1, 1000) <= 0) return std::unexpected(std::string("write timed out"));
            continue;
        }
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// One accepted browser connection. read_by is set at accept and not moved by later bytes, so a
// peer that trickles its request gains no time. Once complete is set, the connection is judged in
// the same round of wait_for_callback.
struct Connection {
    UniqueFd fd;
    std::string bytes;
    MonotonicClock::time_point read_by;
    bool complete = false;
};

// Reads what is there; complete at the end of the request line, at the
// size cap, at the peer's end or at a read error (judged on what came).
void read_some(Connection& c) {
    char buffer[max_request_bytes];
    for (;;) {
        // Never zero here: reaching the cap sets complete, and a complete connection is not read
        // again. A recv with no room would return 0 and look like the peer's end.
        std::size_t room = max_request_bytes - c.bytes.size();
        ssize_t n = ::recv(c.fd.get(), buffer, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            c.complete = true;
            return;
        }
        c.bytes.append(buffer, static_cast<std::size_t>(n));
        // The request line alone decides, so the first newline ends the reading and the headers
        // are not waited for.
        if (c.bytes.size() >= max_request_bytes || c.bytes.find('\n') != std::string::npos) {
            c.complete = true;
            return;
        }
    }
}

// ---------------------------------------------------------------- token exchange

struct CurlDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What on_token_body needs between calls. The handle is borrowed from exchange_code, for looking
// up the status; the body never grows past max_token_reply.
struct Exchange {
    CURL* easy;
    std::string body;
    bool too_large = false;
};

// Called by libcurl for each piece of the body. Returning less than it was given makes libcurl
// stop with a write error, so both early returns end the transfer, and exchange_code finds the
// real reason in the status or in too_large.
size_t on_token_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    long status = 0;
    curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return 0;  // a refusal's body is not read
    std::size_t n = size * count;
    // Compared with the room left, so the sum cannot overflow. With 60000 bytes held there is room
    // for 5536, and a piece of 6000 ends the transfer.
    if (n > max_token_reply - x->body.size()) {
        x->too_large = true;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

std::expected<std::string, std::string> exchange_code(const AccountService& service, std::chrono::milliseconds timeout,
                                                      const TokenRequest& request) {
    client::init_process();
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("http client: could not create an HTTP handle"));
    auto body = ravo_core::json::write(request);
    if (!body) return std::unexpected("token exchange request failed: " + body.error().message);

    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name without a value tells libcurl to leave that header out, so the body is sent
    // without waiting for a 100 Continue.
    if (raw) raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    if (!headers) return std::unexpected(std::string("http client: out of memory"));

    std::string url = service.origin + "/api/desktop/token";
    char error_text[CURL_ERROR_SIZE] = {};
    Exchange exchange{easy.get(), {}};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed, so the code and verifier are posted to this one URL only; a 302
    // ends below as a rejected sign-in.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (service.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, service.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // libcurl keeps only the pointer, so the body must stay alive and unchanged until the transfer
    // is over. The size set before it spares libcurl from measuring the text.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_token_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);

    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // The order of these checks matters. Status 0 means no HTTP reply came at all, as with a
    // failed connection or TLS handshake. A refusal and an oversized body both also leave a write
    // error in rc, so they are told apart before rc is looked at: a 403 with a body is reported as
    // a rejection, not as a malformed response. What remains for rc is a good status whose body
    // broke off, for instance at the timeout.
    if (status == 0) return std::unexpected("token exchange request failed: " + detail);
    if (status < 200 || status > 299) {
        auto code = static_cast<unsigned>(status);
        return std::unexpected("sign-in rejected by server (HTTP " + std::to_string(code) + " " +
                               std::string(client::reason_phrase(code)) + ")");
    }
    if (exchange.too_large) return std::unexpected(std::string("malformed token response: reply too large"));
    if (rc != CURLE_OK) return std::unexpected("malformed token response: " + detail);
    auto token = ravo_core::json::read<TokenResponse>(exchange.body);
    if (!token) return std::unexpected("malformed token response: " + token.error().message);
    return std::move(token->api_key);
}

}  // namespace

// Returns a copy, so a sign-in under way keeps its service when use_account_service changes the
// setting.
AccountService account_service() {
    std::lock_guard lock(service_mutex);
    return service_setting();
}

bool use_account_service(AccountService service) {
    // Anything but an https origin is refused and the setting in force stays.
    if (!service.origin.starts_with("https://")) return false;
    std::lock_guard lock(service_mutex);
    service_setting() = std::move(service);
    return true;
}

// SHA-256 of the verifier in unpadded base64url, the S256 method of PKCE. The 32 bytes are 256
// bits, which make 42 groups of six and 4 bits over, so the result has 43 characters.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned int i = 0; i < length; ++i) {
        // bits works as a shift register of which only the lowest count bits are still to be
        // written; older ones are masked off below and fall out at the top. A first byte of 0xAB
        // gives 101010, which is 42 and the letter q, and keeps 11 for the next round.
        bits = (bits << 8) | digest[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    // The 4 bits left over are moved up by 2 and filled with zeros to make the last character.
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

std::string device_name(const char* hostname) {
    // A null, empty or non-UTF-8 name falls through to the fixed one.
    if (hostname && *hostname && ravo_core::json::valid_utf8(hostname)) return hostname;
    return "linux";
}

std::expected<std::string, std::string> authorize_url(std::string_view origin, std::string_view state,
                                                      std::string_view challenge, std::string_view redirect_uri,
                                                      std::string_view device) {
    auto page = parse_uri(std::string(origin) + "/desktop/authorize", G_URI_FLAGS_NONE);
    if (!page) return std::unexpected(page.error());
    // The new query must be the only one. This drops a query the origin brought along, and the cut
    // at the hash sign below drops its fragment, since anything appended after that sign would
    // count as fragment and never reach the server.
    shell::CString text(g_uri_to_string_partial(page->get(), G_URI_HIDE_QUERY));
    std::string url(text.get());
    if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
    url += '?';
    // Only the challenge passes through the browser; the verifier stays in this process until the
    // token request. Encoding keeps a character such as an ampersand in the device name from
    // starting a new parameter.
    url += client::form_encode({{"response_type", "code"},
                                {"state", std::string(state)},
                                {"code_challenge", std::string(challenge)},
                                {"code_challenge_method", "S256"},
                                {"redirect_uri", std::string(redirect_uri)},
                                {"device", std::string(device)}});
    return url;
}

std::string http_reply(std::string_view status, std::string_view body) {
    std::string reply = "HTTP/1.1 ";
    reply += status;
    reply += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    // Counted in bytes, as HTTP wants it. Together with the close header it tells the browser that
    // the page is whole and no second request is expected here.
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

// Returns the second word of the first line: GET /callback?code=a HTTP/1.1 gives /callback?code=a.
// The method is not looked at. Empty input or a line of one word gives an empty string, which
// judge_request takes as not being the callback.
std::string request_target(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    int field = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        // Reached when only blanks were left on the line.
        if (i == start) break;
        if (++field == 2) return std::string(line.substr(start, i - start));
    }
    return {};
}

CallbackJudgement judge_request(std::string_view request_bytes, std::string_view expected_state) {
    std::string target = request_target(ravo_core::lossy_utf8(request_bytes));
    // The path has to match in full, with or without a query. A browser's extra request for
    // /favicon.ico is therefore no failure, and the wait goes on.
    if (target.substr(0, target.find('?')) != "/callback") return {CallbackJudgement::Outcome::not_callback, {}};
    FormPairs pairs;
    // The parser wants an absolute address, hence the prefix. The encoded flag leaves percent
    // escapes alone, so form_decode is the one to undo them after splitting: a %26 inside a value
    // does not cut it in two. A target that does not parse leaves no pairs and ends as failed.
    if (auto uri = parse_uri("http://127.0.0.1" + target, G_URI_FLAGS_ENCODED)) {
        if (const char* query = g_uri_get_query(uri->get())) pairs = form_decode(query);
    }
    // A NUL, written or escaped, would cut the code short wherever it is
    // handled as C text.
    auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    // The raw target is searched too, because parse_uri hands it over as C text and sees nothing
    // behind a NUL.
    bool nul = holds_nul(target);
    for (const auto& [name, value] : pairs) nul = nul || holds_nul(name) || holds_nul(value);
    if (nul) return {CallbackJudgement::Outcome::failed, {}};
    auto code = last_value(pairs, "code");
    auto state = last_value(pairs, "state");
    if (code && state && ravo_core::same_secret(*state, expected_state))
        return {CallbackJudgement::Outcome::verified, std::move(*code)};
    return {CallbackJudgement::Outcome::failed, {}};
}

// The descriptor only wakes the poll in wait_for_callback; the text of the failure travels in
// failure_.
OpenerOutcome::OpenerOutcome() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OpenerOutcome::report(std::expected<void, std::string> outcome) {
    // An opener that ended well says nothing about the sign-in, so success is dropped. Of several
    // failures the first is kept.
    if (outcome) return;
    {
        std::lock_guard lock(mutex_);
        if (failure_) return;
        failure_ = std::move(outcome.error());
    }
    // Signalled after the text is stored, so a woken waiter finds it. Without a descriptor the
    // waiter still sees the failure when its poll next returns, within 60 s.
    if (fd_) (void)::eventfd_write(fd_.get(), 1);
}

std::optional<std::string> OpenerOutcome::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Each round checks the opener and the time, polls, reads, accepts, and then judges the complete
// requests. A request for /callback decides the sign-in either way; other paths are answered and
// forgotten. Returning closes the remaining connections, as the list owns their descriptors.
std::expected<std::string, std::string> wait_for_callback(int listener_fd, std::string_view expected_state,
                                                          const WaitOptions& options, const OpenerOutcome* opener) {
    const auto deadline = options.clock() + sign_in_window;
    std::list<Connection> connections;
    for (;;) {
        if (opener)
            if (auto failed = opener->failure()) return std::unexpected("could not open browser: " + *failed);
        auto now = options.clock();
        // Exactly at the deadline the wait still goes on, the same edge as within_window.
        if (now > deadline) return std::unexpected(std::string("sign-in timed out; the browser callback never arrived"));

        auto next = deadline;
        for (const auto& c : connections) next = std::min(next, c.read_by);
        // Time to the nearest deadline: with 200 s left overall and a connection due in 1.5 s, the
        // poll gets 1500 ms. Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout
        // that spins.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        std::vector<pollfd> fds;
        bool accepting = connections.size() < max_connections;
        fds.push_back({listener_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
        // Last, so that the connections' indexes stay as they are.
        if (opener && opener->fd() >= 0) fds.push_back({opener->fd(), POLLIN, 0});
        // A negative timeout would make poll wait forever, so a time already past becomes 0. The
        // upper limit fits an int and has the clock read again at least once a minute.
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
        if (ready < 0 && errno != EINTR) return std::unexpected("loopback accept: " + errno_text(errno));

        // Entry 0 is the listener, and entry n belongs to connection n. This holds only while the
        // list is as it was when fds was filled, so accepting and erasing come after this loop.
        std::size_t index = 1;
        for (auto& c : connections) {
            if (ready > 0 && (fds[index].revents & (POLLIN | POLLHUP | POLLERR))) read_some(c);
            ++index;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                // An accepted socket does not inherit the listener's non-blocking mode on Linux,
                // so it is asked for here; read_some relies on it to return once the data is used
                // up.
                int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    connections.push_back({UniqueFd(fd), {}, options.clock() + options.read_deadline});
                    // Read at once, since this connection has no entry in fds for this round and
                    // its request may already be there.
                    read_some(connections.back());
                    if (connections.size() >= max_connections) break;
                    continue;
                }
                // A peer that gave up before it was accepted is no fault of the listener; the next
                // one is tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return std::unexpected("loopback accept: " + errno_text(errno));
            }
        }

        // Read again because the poll may have slept for a long time.
        now = options.clock();
        for (auto it = connections.begin(); it != connections.end();) {
            if (!it->complete) {
                // Silent past its deadline: dropped without a reply.
                it = now > it->read_by ? connections.erase(it) : std::next(it);
                continue;
            }
            auto judged = judge_request(it->bytes, expected_state);
            switch (judged.outcome) {
                case CallbackJudgement::Outcome::not_callback:
                    (void)write_http_reply(it->fd.get(), "204 No Content", "");
                    it = connections.erase(it);
                    continue;
                case CallbackJudgement::Outcome::verified:
                    (void)write_http_reply(it->fd.get(), "200 OK", SUCCESS_PAGE);
                    return std::move(judged.code);
                case CallbackJudgement::Outcome::failed:
                    (void)write_http_reply(it->fd.get(), "400 Bad Request", FAILURE_PAGE);
                    return std::unexpected(std::string("sign-in callback failed verification"));
            }
        }
    }
}

BrowserOpener default_browser_opener() {
    return [](const std::string& url, OpenerFinished finished) { windows::open_in_browser(url, std::move(finished)); };
}

std::expected<KeyStatus, IpcError> sign_in(const client::IpcClient& daemon) { return sign_in(daemon, SignInOptions{}); }

namespace {

// Does the work for sign_in, which logs its failure in one place. The verifier and the state are
// separate random tokens: the state goes out in the URL and must come back in the callback, while
// the verifier proves to the token endpoint that the caller began this sign-in.
std::expected<KeyStatus, IpcError> run_sign_in(const client::IpcClient& daemon, const SignInOptions& options) {
    const std::string verifier = ravo_core::generate_hex_token();
    const std::string challenge = pkce_challenge(verifier);
    const std::string state = ravo_core::generate_hex_token();

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(failure("could not open loopback listener: " + errno_text(errno)));
    int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below reads back which it was.
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 128) != 0)
        return std::unexpected(failure("could not open loopback listener: " + errno_text(errno)));
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(failure("loopback addr: " + errno_text(errno)));
    const unsigned port = ntohs(address.sin_port);

    // Names the bound IPv4 address itself, because a host name such as localhost could lead the
    // browser to ::1, where nothing listens.
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    auto url = authorize_url(options.service.origin, state, challenge, redirect_uri, device_name(std::getenv("HOSTNAME")));
    if (!url) return std::unexpected(failure("bad authorize url: " + url.error()));
    // Shared: the opener may end long after this sign-in did.
    auto opener = std::make_shared<OpenerOutcome>();
    options.open_browser(*url, [opener](std::expected<void, std::string> ended) { opener->report(std::move(ended)); });
    // Catches an opener that failed within the call, before the log claims to be waiting; a later
    // failure reaches the wait through the same object.
    if (auto failed = opener->failure()) return std::unexpected(failure("could not open browser: " + *failed));
    log::info(log_target, "browser sign-in: waiting for loopback callback", {{"port", port}});

    auto code = wait_for_callback(listener.get(), state, options.wait, opener.get());
    if (!code) return std::unexpected(failure(code.error()));

    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.exchange_timeout * options.time_scale);
    auto key = exchange_code(options.service, timeout, {*code, verifier, redirect_uri});
    if (!key) return std::unexpected(failure(key.error()));
    // Checked before it is stored, so a malformed reply leaves the keyring and the daemon as they
    // were.
    if (!ravo_core::check_key_format(*key)) return std::unexpected(failure("server returned a malformed API key"));
    if (auto stored = keychain::write_key(*key); !stored)
        return std::unexpected(failure("keyring: " + keychain::display(stored.error())));
    auto status = client::set_key(daemon, *key);
    // The daemon's own error is passed on as it came, while the earlier steps wrap their text as
    // internal errors.
    if (!status) return std::unexpected(status.error());
    log::info(log_target, "browser sign-in complete; key stored");
    return status;
}

}  // namespace

std::expected<KeyStatus, IpcError> sign_in(const client::IpcClient& daemon, const SignInOptions& options) {
    auto signed_in = run_sign_in(daemon, options);
    if (!signed_in) log::warn(log_target, "browser sign-in failed", {{"error", signed_in.error().message}});
    return signed_in;
}

}  // namespace ravo_desktop::onboarding::browser_auth
