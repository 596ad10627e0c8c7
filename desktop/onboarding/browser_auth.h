// Browser sign-in: an authorization-code exchange with PKCE (S256) and a
// loopback redirect. The browser opens the account service's authorize page,
// comes back to a short-lived listener on 127.0.0.1 with a code, and the code
// is traded for the account's API key, which is stored and handed to the
// daemon. No verifier, state, code or key ever reaches a log or an error text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc.h"
#include "core/unique_fd.h"
#include "desktop/client/ipc_client.h"
#include "desktop/onboarding/auth_flow.h"

namespace ravo_desktop::onboarding::browser_auth {

using ravo_core::IpcError;
using ravo_core::KeyStatus;

// The account web service's https origin, a build setting.
extern const std::string_view WEB_ORIGIN;

extern const std::string_view SUCCESS_PAGE;  // 311 bytes
extern const std::string_view FAILURE_PAGE;  // 319 bytes

// Where the sign-in goes: the origin and, for tests only, the file of the
// certificate authority that signed its certificate (the system's trust
// store otherwise). TLS is verified either way.
struct AccountService {
    std::string origin;
    std::optional<std::filesystem::path> ca_file;
};

// The service every sign-in of this process uses: WEB_ORIGIN unless a test
// program chose another. Only an https origin is taken; false otherwise.
AccountService account_service();
bool use_account_service(AccountService service);

// ---------------------------------------------------------------- pure parts

// base64url (no padding) of the SHA-256 of the verifier's bytes: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// HOSTNAME when set, valid UTF-8 and not empty; otherwise "linux".
std::string device_name(const char* hostname);

// "{origin}/desktop/authorize?response_type=code&state=..&code_challenge=..
// &code_challenge_method=S256&redirect_uri=..&device=..", or the parser's
// text when the origin does not make a URL.
std::expected<std::string, std::string> authorize_url(std::string_view origin, std::string_view state,
                                                      std::string_view challenge, std::string_view redirect_uri,
                                                      std::string_view device);

// Status line, Content-Type, Content-Length of the body, Connection: close,
// an empty line, the body; every line ended by CR LF.
std::string http_reply(std::string_view status, std::string_view body);

// The second field of the request's first line (text before the first LF,
// one CR before it dropped), fields split by runs of white space; or "".
std::string request_target(std::string_view request_text);

// What one request to the listener gets and what it does to the wait.
struct CallbackJudgement {
    enum class Outcome { not_callback, verified, failed } outcome;
    std::string code;  // when verified
};
// A target whose path is not exactly "/callback" is not the callback; one
// holding a NUL byte fails; otherwise its last "code" and "state" decide, the
// state compared in constant time.
CallbackJudgement judge_request(std::string_view request_bytes, std::string_view expected_state);

// ---------------------------------------------------------------- the wait

using Clock = std::function<MonotonicClock::time_point()>;

struct WaitOptions {
    Clock clock = [] { return MonotonicClock::now(); };
    // How long one connection may take to send its request line.
    std::chrono::milliseconds read_deadline{5000};
};

// How the browser's opener ended, told from any thread, also after the
// sign-in is over: a failure ends a wait that watches it at once.
class OpenerOutcome {
public:
    OpenerOutcome();
    void report(std::expected<void, std::string> outcome);
    // Readable once a failure was reported; -1 when no event descriptor could be made.
    int fd() const { return fd_.get(); }
    std::optional<std::string> failure() const;

private:
    ravo_core::UniqueFd fd_;
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
};

// Serves the listener until a callback is judged, the opener fails, or 300 s
// pass on the clock (from the call). Other requests get 204 and the wait goes
// on; several connections are read at once, so an idle one cannot hold up
// the callback. The code, or the error message.
std::expected<std::string, std::string> wait_for_callback(int listener_fd, std::string_view expected_state,
                                                          const WaitOptions& options = {},
                                                          const OpenerOutcome* opener = nullptr);

// ---------------------------------------------------------------- the sign-in

// Opens an http(s) URL in the user's browser without waiting for it, and
// tells `finished` how the opener ended (its error text on failure).
using OpenerFinished = std::function<void(std::expected<void, std::string>)>;
using BrowserOpener = std::function<void(const std::string& url, OpenerFinished finished)>;
BrowserOpener default_browser_opener();

struct SignInOptions {
    AccountService service = account_service();
    BrowserOpener open_browser = default_browser_opener();
    WaitOptions wait;
    // The token exchange's whole time-out, times `time_scale`.
    std::chrono::milliseconds exchange_timeout{20000};
    double time_scale = 1.0;
};

// The whole sign-in: the daemon's KeyStatus once the key is stored locally
// and handed to the daemon, or an IpcError (code "internal" for every
// failure of its own; the daemon client's error unchanged), each end logged.
// Blocks the calling worker for up to 300 s plus the exchange.
std::expected<KeyStatus, IpcError> sign_in(const client::IpcClient& daemon);
std::expected<KeyStatus, IpcError> sign_in(const client::IpcClient& daemon, const SignInOptions& options);

}  // namespace ravo_desktop::onboarding::browser_auth
