#include "desktop/onboarding/deep_link.h"

#include <glib.h>

#include <memory>
#include <vector>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "desktop/app/app_state.h"
#include "desktop/client/http_status.h"
#include "desktop/log/log.h"
#include "desktop/onboarding/form_query.h"
#include "shell/glib_owners.h"
#include "shell/runtime.h"

namespace ravo_desktop::onboarding::deep_link {

namespace {

constexpr std::string_view log_target = "ravo_desktop::deep_link";
constexpr std::string_view token_mask = "***";

using ravo_core::ErrorCode;

shell::UriHandle parse(std::string_view url) {
    // The std::string copy supplies the terminating NUL g_uri_parse needs, which a string_view
    // does not promise. The flag keeps escapes in path and query as written, so a `%26` inside a
    // value is not taken for a separator when the query is split later.
    return shell::UriHandle(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string text_or_empty(const char* text) { return text ? text : ""; }

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The host when there is one, else the path without its leading slashes.
// GLib decodes escapes in a host, but the host of a scheme that is not
// special is kept as written, so "%61uth" is not "auth".
std::string action_of(GUri* uri, std::string_view url) {
    if (!text_or_empty(g_uri_get_host(uri)).empty()) return ascii_lower(std::string(ravo_core::written_url_host(url)));
    // `ravo:auth` and `ravo:/auth` both end as "auth" here, while `ravo:/auth/` keeps its last
    // slash and is a different action. With a host, the path is not looked at.
    std::string_view path = g_uri_get_path(uri);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return ascii_lower(std::string(path));
}

IpcError bad_request(std::string message) { return {ErrorCode::bad_request, std::move(message)}; }

// Collects the offset of each byte that is not a UTF-8 continuation byte (10xxxxxx), one per
// character. `count` must be at least 1: with 0, a non-empty text would index one past the last
// offset.
std::string tail(std::string_view text, std::size_t count) {
    // Characters, not bytes, so the cut never splits a UTF-8 sequence.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= count) return std::string(text);
    // "abcdef" with count 4 has six starts, so starts[2] is 2 and "cdef" is returned. The early
    // return above keeps the subtraction from wrapping on shorter text.
    return std::string(text.substr(starts[starts.size() - count]));
}

std::string error_field(const IpcError& error) { return ravo_core::display_ipc_error(error); }

std::string event_payload(const std::vector<std::pair<std::string, std::string>>& members) {
    ravo_core::json::Writer w;
    w.begin_object();
    for (const auto& [key, value] : members) {
        w.key(key);
        w.string(value);
    }
    w.end_object();
    return *w.take();
}

// The query as written, pair by pair, with each `token` value (its name
// read as the link's reader reads it) replaced by the mask and each `state`
// value cut to its last four characters.
std::string masked_query(std::string_view query) {
    std::string out;
    for (bool first = true;; first = false) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!first) out += '&';
        FormPairs pair = form_decode(piece);
        auto eq = piece.find('=');
        const std::string name = eq == std::string_view::npos || pair.empty() ? std::string() : pair[0].first;
        if (name == "token") {
            out.append(piece.substr(0, eq + 1)).append(token_mask);
        } else if (name == "state") {
            // form_encode of a pair with no name writes "=" and the value.
            out.append(piece.substr(0, eq)).append(client::form_encode({{"", tail(pair[0].second, 4)}}));
        } else {
            out += piece;
        }
        if (amp == std::string_view::npos) return out;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::expected<AuthLink, IpcError> read_auth_link(std::string_view url) {
    shell::UriHandle uri = parse(url);
    // The refusals quote nothing of the link: any local program, and any web
    // page through the scheme handler, could otherwise put words on our pages.
    if (!uri) return std::unexpected(bad_request("unexpected scheme"));
    std::string scheme = text_or_empty(g_uri_get_scheme(uri.get()));
    if (scheme != "ravo") return std::unexpected(bad_request("unexpected scheme"));
    if (action_of(uri.get(), url) != "auth") return std::unexpected(bad_request("unsupported ravo:// action"));
    FormPairs pairs = form_decode(text_or_empty(g_uri_get_query(uri.get())));
    // value_or folds a missing parameter into an empty one, so a single empty() test below refuses
    // both.
    std::string token = last_value(pairs, "token").value_or("");
    std::string state = last_value(pairs, "state").value_or("");
    if (token.empty()) return std::unexpected(bad_request("ravo://auth missing or empty `token` query param"));
    if (!ravo_core::check_key_format(token))
        return std::unexpected(bad_request("ravo://auth `token` is not a well-formed Ravo key"));
    if (state.empty()) return std::unexpected(missing_state_error());
    return AuthLink{std::move(token), std::move(state)};
}

std::string loggable_url(std::string_view url) {
    if (!parse(url)) return "<unparsable>";
    // Cut from the text itself: GLib decodes escapes in a host and folds the
    // scheme's case, and a refused link is to be seen as it was sent.
    std::string_view rest = url.substr(0, url.find('#'));
    std::string out(rest.substr(0, rest.find(':') + 1));
    rest.remove_prefix(out.size());
    std::optional<std::string_view> query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        // User information may hold a password: it is left out.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        out += "//";
        out += authority;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    out += rest;
    if (query) out += "?" + masked_query(*query);
    return out;
}

IpcError missing_state_error() { return bad_request("ravo://auth missing or empty `state` query param"); }

void emit_error(shell::Application& app, const IpcError& error) {
    auto emitted = app.emit(error_event, ravo_core::ipc_error_to_json(error));
    if (!emitted) log::warn(log_target, "failed to emit ERROR event", {{"emit_error", emitted.error().message}});
}

// The temporary Effects ends with this call, which is why the storing task below copies store_key
// instead of keeping a reference to it.
void handle_url(shell::Application& app, const shell::Event& event) { handle_url(app, event, Effects{}); }

void handle_url(shell::Application& app, const shell::Event& event, const Effects& effects) {
    auto urls = ravo_core::json::read<std::vector<std::string>>(event.payload);
    if (!urls) return;
    for (const auto& url : *urls)
        if (!parse(url)) return;

    if (log::enabled(log::Level::Debug, log_target)) {
        std::string listed = "[";
        for (const auto& url : *urls) listed += (listed.size() > 1 ? ", " : "") + loggable_url(url);
        log::debug(log_target, "deep-link on_open_url", {{"urls", listed + "]"}});
    }

    auto flow = app.state().get<AuthFlow>();
    for (const auto& url : *urls) {
        auto link = read_auth_link(url);
        if (!link) {
            log::warn(log_target, "deep-link rejected", {{"url", loggable_url(url)}, {"error", error_field(link.error())}});
            emit_error(app, link.error());
            continue;
        }
        auto pending = flow ? auth_flow::take(*flow) : std::nullopt;
        if (!auth_flow::matches(pending, link->state, effects.clock())) {
            log::warn(log_target, "deep-link rejected: no matching pending sign-in (CSRF state mismatch or expired)");
            emit_error(app, bad_request("sign-in state did not match a pending request; start sign-in from the Ravo app"));
            continue;
        }
        // The Secret Service may take its time (or a prompt); this thread
        // may be the GUI thread, so the store and the hand-over run elsewhere.
        // Tasks of the application: it outlives them.
        app.detach_blocking("deep-link key store", [&app, store = effects.store_key, link = std::move(*link)]() mutable {
            if (auto stored = store(link.token); !stored) {
                emit_error(app, IpcError::internal("keyring write failed: " + keychain::display(stored.error())));
                return;
            }
            app.detach("deep-link key hand-over", [&app, link = std::move(link)]() mutable {
                forward_oauth_token(app, std::move(link.token), std::move(link.state));
            });
        });
    }
}

void forward_oauth_token(shell::Application& app, std::string token, std::string state) {
    // Taken first, because the token is moved into the request body below.
    const std::string key_tail = tail(token, 4);
    auto fail = [&](const IpcError& error) {
        log::error(log_target, "daemon POST /api/key failed", {{"error", error_field(error)}});
        emit_error(app, error);
    };
    auto daemon = app.state().get<app::AppState>();
    if (!daemon) return fail(IpcError::internal("http client: the daemon client is not managed"));
    // The daemon's own client and path: the bearer token goes with the key.
    const auto& c = daemon->client;
    auto request = client::add_key_body(
        client::add_auth_header(client::start_request(c.client, "POST", client::join_url(c.base_url, "/api/key"))),
        std::move(token));
    auto reply = client::send(request);
    if (!reply) return fail(IpcError::internal("daemon connect failed: " + client::transport_error(reply.error()).message));
    if (reply->status < 200 || reply->status > 299) {
        // A readable error from the daemon goes to the pages as it is; otherwise one is made from
        // the status, such as "daemon /api/key returned HTTP 502 Bad Gateway".
        if (auto error = client::parse_ipc_error(*reply)) return fail(*error);
        auto code = static_cast<unsigned>(reply->status);
        return fail(IpcError::internal("daemon /api/key returned HTTP " + std::to_string(code) + " " +
                                       std::string(client::reason_phrase(code))));
    }
    log::info(log_target, "OAuth token forwarded to daemon \u2014 emitting OAUTH_TOKEN_RECEIVED",
              {{"state_tail", tail(state, 4)}});
    auto emitted = app.emit(token_received_event, event_payload({{"state", state}, {"key_tail", key_tail}}));
    if (!emitted) log::warn(log_target, "failed to emit OAUTH_TOKEN_RECEIVED", {{"error", emitted.error().message}});
}

}  // namespace ravo_desktop::onboarding::deep_link
