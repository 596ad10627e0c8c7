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
    std::string_view path = g_uri_get_path(uri);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return ascii_lower(std::string(path));
}

IpcError bad_request(std::string message) { return {ErrorCode::bad_request, std::move(message)}; }

std::string tail(std::string_view text, std::size_t count) {
    // Characters, not bytes, so the cut never splits a UTF-8 sequence.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= count) return std::string(text);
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
    std::string token = last_value(pairs, "token").value_or("");
    std::string state = last_value(pairs, "state").value_or("");
    if (token.empty()) return std::unexpected(bad_request("ravo://auth missing or empty `token` query param"));
    if (!ravo_core::check_key_format(token))
        return std::unexpected(bad_request("ravo://auth `token` is not a well-formed Ravo key"));
    if (state.empty()) return std::unexpected(missing_state_error());
    return AuthLink{std::move(token), std::move(state)};
}

std::string loggable_url(std::string_view url) {
    shell::UriHandle uri = parse(url);
    if (!uri) return "<unparsable>";
    std::string out = text_or_empty(g_uri_get_scheme(uri.get())) + ":";
    if (const char* host = g_uri_get_host(uri.get())) {
        out += "//";
        out += host;
        if (int port = g_uri_get_port(uri.get()); port > 0) out += ":" + std::to_string(port);
    }
    out += g_uri_get_path(uri.get());
    if (const char* query = g_uri_get_query(uri.get())) {
        FormPairs pairs = form_decode(query);
        for (auto& [name, value] : pairs) {
            if (name == "token") value = token_mask;
            else if (name == "state") value = tail(value, 4);
        }
        out += "?" + client::form_encode(pairs);
    }
    return out;
}

IpcError missing_state_error() { return bad_request("ravo://auth missing or empty `state` query param"); }

void emit_error(shell::Application& app, const IpcError& error) {
    auto emitted = app.emit(error_event, ravo_core::ipc_error_to_json(error));
    if (!emitted) log::warn(log_target, "failed to emit ERROR event", {{"emit_error", emitted.error().message}});
}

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
