// The daemon client: one blocking operation per endpoint of the daemon's
// loopback API, each returning the endpoint's record or an IpcError.
// Operations run on worker threads; any number may run at once on one client
// or its copies, which share the HTTP clients and their open connections.
// Form encoding is our own: libcurl encodes a space as %20 rather than '+'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc.h"

namespace ravo_desktop::client {

using ravo_core::IpcError;

// ravo_core::daemon_origin
std::string default_base_url();

struct Header {
    std::string name;
    std::string value;
    // Never written to any log or debugging output.
    bool sensitive = false;
};

class HttpClient;

// A request being built. Once `failed` is set, later steps leave it so and
// sending reports "builder error" without touching the network.
struct Request {
    std::shared_ptr<const HttpClient> client;
    std::string method;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    bool failed = false;

    bool has_header(std::string_view name) const;  // names compare without case
};

// A reply whose head arrived. `body_complete` is false when the body could
// not be read to its end (time-out, broken connection, over the size cap).
struct Reply {
    long status = 0;
    std::string body;
    bool body_complete = true;
};

// An HTTP client failure, before or while the reply was read.
struct ClientError {
    enum class Kind {
        builder,              // the request could not be built; nothing was sent
        send,                 // connecting, sending or waiting for the head failed
        decode,               // a 2xx body could not be read or decoded
        foreign_listener,     // the port is held by another user; nothing was sent
        unverified_listener,  // the port's owner could not be determined; nothing was sent
    };
    Kind kind = Kind::send;
    std::string url;
};

// One request client: a total time-out per request (connect, send, head and
// body) and a pool of connection caches whose open connections later requests
// reuse. Safe for concurrent use; nothing is locked while a request runs.
class HttpClient {
public:
    HttpClient(std::chrono::milliseconds timeout, std::size_t max_body);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::chrono::milliseconds timeout() const { return timeout_; }
    std::size_t max_body() const { return max_body_; }

    std::expected<Reply, ClientError> send(const Request& request) const;

private:
    struct ConnectionCache;
    std::unique_ptr<ConnectionCache> acquire() const;
    void release(std::unique_ptr<ConnectionCache> cache) const;

    std::chrono::milliseconds timeout_;
    std::size_t max_body_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

struct ClientOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    std::chrono::milliseconds batch_timeout = std::chrono::seconds(300);
    std::size_t max_body = std::size_t{64} << 20;  // larger replies are undecodable
};

// Cheap to copy: a copy has its own base URL and shares both request clients.
struct IpcClient {
    IpcClient();
    explicit IpcClient(std::string base_url, ClientOptions options = {});

    std::string base_url;
    std::shared_ptr<const HttpClient> client;        // every operation but the batch connect
    std::shared_ptr<const HttpClient> batch_client;  // only connect_tools_batch
};


// Ignores SIGPIPE (when no handler is set) and initialises libcurl, once per
// process; IpcClient's constructor calls it.
void init_process();

// ---------------------------------------------------------------- request path

// The base URL without its trailing '/' characters, then `path`.
std::string join_url(std::string_view base_url, std::string_view path);
// `id` as one percent-encoded path segment; "." and ".." are refused, since
// the URL would resolve them to another endpoint.
std::expected<std::string, IpcError> path_segment(std::string_view id);
// name=value pairs joined by '&', in application/x-www-form-urlencoded form.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

Request start_request(std::shared_ptr<const HttpClient> client, std::string method, std::string url);
// "Authorization: Bearer <token>" from ~/.ravo/socket-token, read afresh. No
// usable token leaves the request unchanged; a control character in it marks
// the request failed.
Request add_auth_header(Request request);
Request add_query(Request request, const std::vector<std::pair<std::string, std::string>>& pairs);

template <typename T>
Request add_json_body(Request request, const T& record) {
    if (request.failed) return request;
    auto text = ravo_core::json::write(record);
    if (!text) {
        request.failed = true;
        return request;
    }
    request.body = std::move(*text);
    if (!request.has_header("Content-Type")) request.headers.push_back({"Content-Type", "application/json"});
    return request;
}

// The JSON body {"api_key": key}, the key exactly as given.
Request add_key_body(Request request, std::string key);

std::expected<Reply, ClientError> send(const Request& request);

// ---------------------------------------------------------------- replies and errors

IpcError transport_error(const ClientError& error);
// The daemon's IpcError in the body of a reply outside 200-299, if it is one.
std::optional<IpcError> parse_ipc_error(const Reply& reply);
// The error of a reply outside 200-299: the daemon's own, or
// "daemon returned HTTP <code> <reason>".
IpcError status_error(const Reply& reply);

template <typename T>
std::expected<T, IpcError> read_reply(const Reply& reply) {
    if (reply.status < 200 || reply.status > 299) return std::unexpected(status_error(reply));
    if (!reply.body_complete) return std::unexpected(transport_error({ClientError::Kind::decode, {}}));
    auto value = ravo_core::json::read<T>(reply.body);
    if (!value) return std::unexpected(transport_error({ClientError::Kind::decode, {}}));
    return std::move(*value);
}

std::expected<ravo_core::KeyStatus, IpcError> read_key_reply(const Reply& reply);
std::expected<ravo_core::ProxyState, IpcError> read_proxy_reply(const Reply& reply);

// ---------------------------------------------------------------- operations

std::expected<ravo_core::DaemonStatus, IpcError> get_status(const IpcClient& client);
std::expected<ravo_core::ProxyState, IpcError> start_proxy(const IpcClient& client);
std::expected<ravo_core::ProxyState, IpcError> stop_proxy(const IpcClient& client);
std::expected<ravo_core::KeyStatus, IpcError> set_key(const IpcClient& client, std::string key);
std::expected<ravo_core::KeyStatus, IpcError> get_key_status(const IpcClient& client);
std::expected<ravo_core::KeyStatus, IpcError> delete_key(const IpcClient& client);

std::expected<std::vector<ravo_core::ToolDescriptor>, IpcError> detect_tools(const IpcClient& client);
std::expected<std::vector<ravo_core::ToolWiring>, IpcError> list_tools(const IpcClient& client);
std::expected<ravo_core::InstallReceipt, IpcError> connect_tool(const IpcClient& client, std::string_view id);
std::expected<ravo_core::DisconnectResult, IpcError> disconnect_tool(const IpcClient& client, std::string_view id);
std::expected<ravo_core::ConnectBatchResult, IpcError> connect_tools_batch(const IpcClient& client,
                                                                           std::vector<std::string> ids);
std::expected<ravo_core::ResetSummary, IpcError> reset_tools(const IpcClient& client);

std::expected<std::vector<ravo_core::ActivityEntry>, IpcError> list_activity(const IpcClient& client,
                                                                             std::uint64_t limit);
std::expected<ravo_core::ActivityDetail, IpcError> get_activity_detail(const IpcClient& client, std::string_view id);
std::expected<ravo_core::SpendSummary, IpcError> get_spend(const IpcClient& client);
std::expected<std::vector<ravo_core::TierInfo>, IpcError> list_tiers(const IpcClient& client);
std::expected<ravo_core::RoutingPreview, IpcError> preview_routing(const IpcClient& client,
                                                                   const ravo_core::RoutingPreviewRequest& req);

std::expected<ravo_core::LogTail, IpcError> tail_logs(const IpcClient& client, std::uint32_t lines);
std::expected<ravo_core::DiagnosticsReport, IpcError> get_diagnostics(const IpcClient& client, bool force);
std::expected<ravo_core::DaemonMetrics, IpcError> get_metrics(const IpcClient& client);

std::expected<std::vector<ravo_core::NotificationEntry>, IpcError> list_notifications(const IpcClient& client,
                                                                                     bool unread);
std::expected<ravo_core::NotificationEntry, IpcError> ack_notification(const IpcClient& client, std::string_view id);
std::expected<ravo_core::AckAllResult, IpcError> ack_all_notifications(const IpcClient& client);

std::expected<ravo_core::MenuViewModel, IpcError> get_menu(const IpcClient& client);

}  // namespace ravo_desktop::client
