/*
 * Turns each daemon operation into one blocking HTTP exchange: prepare joins the URL and adds the
 * token, further steps may add a query or JSON body, run sends the request, and a reader makes the
 * reply a record or an IpcError. Requests pass from step to step by value, and a failed flag set
 * on the way makes send report a builder error without connecting. HttpClient::send takes a
 * connection cache out of the mutex-guarded pool, drives a fresh curl handle over it and returns
 * the cache, unless the listener's owner was refused. That check sits between connecting and the
 * first request byte, so the token is not sent before it.
 */
#include "desktop/client/ipc_client.h"

#include "core/text.h"
#include "core/unique_fd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <strings.h>

#include "core/bounded_file.h"
#include "core/data_dir.h"
#include "core/fatal_exit.h"
#include "desktop/client/http_status.h"
#include "desktop/client/listen_owner.h"

namespace ravo_desktop::client {

using namespace ravo_core;

namespace {

// Bounds the caches kept for later, not the requests running at once: after 12 simultaneous
// requests, 8 caches go back to an empty pool and the other 4 close with their connections.
constexpr std::size_t max_idle_caches = 8;

// Also the end of the road when curl cannot allocate a handle, list or string. Because it does not
// return, callers use the pointer right after their null check.
[[noreturn]] void fatal_client_build() {
    ravo_core::fatal_exit("building the HTTP client cannot fail with the default configuration");
}

// Strings that curl hands out, here from curl_url_get and curl_easy_escape, must go back through
// curl_free rather than delete.
struct CurlStringDeleter {
    void operator()(char* p) const { curl_free(p); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Whether curl can send to `url` at all: it parses, and its scheme is http or
// https. Decided before any connection, so that a peer's odd reply is never
// mistaken for a request that could not be built.
bool buildable_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) fatal_client_build();
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* raw_scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, CurlStringDeleter> scheme(raw_scheme);
    return std::string_view(scheme.get()) == "http" || std::string_view(scheme.get()) == "https";
}

}  // namespace

std::string default_base_url() { return std::string(ravo_core::daemon_origin); }

// The sizes are compared first, so a mere prefix does not match: "content-type" finds
// "Content-Type" but not "Content-Type-Options". The bounded compare also spares `name` from
// needing a terminating null.
bool Request::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) return true;
    return false;
}

// ---------------------------------------------------------------- HttpClient

// A connection cache of its own (a curl share object), used by one request at
// a time. Each request gets a fresh easy handle attached to it: an easy handle
// reused after a reset can keep state of the previous reply (libcurl 7.88
// reads freed memory when a reused handle meets a folded first header line),
// while the connections, which live in the share, are reused all the same.
struct HttpClient::ConnectionCache {
    CURLSH* share = nullptr;

    ConnectionCache() : share(curl_share_init()) {
        // Only connections are shared. No lock callbacks are installed, so two threads must not
        // use one share at once; acquire ensures this by taking the cache out of the pool for the
        // whole request.
        if (!share || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
            fatal_client_build();
    }
    // Closes the cached connections; no easy handle is attached any more.
    ~ConnectionCache() { curl_share_cleanup(share); }
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;
};

// The idle list works as a stack: release pushes at the back and acquire pops from there, so the
// most recently used cache, whose connections are likeliest to be still open, goes out first.
struct HttpClient::Pool {
    std::mutex mutex;  // guards only the idle list, never a request
    std::vector<std::unique_ptr<ConnectionCache>> idle;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::size_t max_body)
    : timeout_(timeout), max_body_(max_body), pool_(std::make_unique<Pool>()) {
    // Must come before the first ConnectionCache, whose constructor already calls into libcurl and
    // needs the global initialisation done.
    init_process();
    pool_->idle.push_back(std::make_unique<ConnectionCache>());
}

// Defined here rather than in the header because destroying pool_ needs the complete Pool and
// ConnectionCache types.
HttpClient::~HttpClient() = default;

// Hands over sole ownership and never waits for another request: with no idle cache it builds a
// new one, after the inner block has dropped the lock.
std::unique_ptr<HttpClient::ConnectionCache> HttpClient::acquire() const {
    {
        std::lock_guard lock(pool_->mutex);
        if (!pool_->idle.empty()) {
            auto cache = std::move(pool_->idle.back());
            pool_->idle.pop_back();
            return cache;
        }
    }
    return std::make_unique<ConnectionCache>();
}

// A surplus cache stays in the parameter, which is destroyed after the local lock guard, so
// closing its connections does not hold up other threads at the mutex.
void HttpClient::release(std::unique_ptr<ConnectionCache> cache) const {
    std::lock_guard lock(pool_->mutex);
    if (pool_->idle.size() < max_idle_caches) pool_->idle.push_back(std::move(cache));
    // otherwise the cache and its connections close when `cache` goes
}

namespace {

// What the two reply callbacks gather during one transfer. head_done lets send tell a reply with a
// broken body from no reply at all.
struct Transfer {
    CURL* easy;
    std::string body;
    std::size_t max_body;
    bool head_done = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // The body never grows past max_body, so the subtraction cannot wrap, as adding the sizes
    // could. With a cap of 10 and 8 bytes held, a chunk of 2 still fits; a chunk of 3 is refused
    // whole, and send then returns the 8 bytes as an incomplete body.
    if (n > t->max_body - t->body.size()) return 0;  // aborts the transfer
    t->body.append(data, n);
    return n;
}

// curl calls this once per header line, the blank line that ends a head included. The data has no
// terminating null, hence the view with a length, and returning anything but n would abort the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) t->head_done = true;  // a 1xx head is followed by the real one
    }
    return n;
}

// curl comes here only when it needs a new socket, so a reused connection leaves the flag false.
// SOCK_CLOEXEC keeps programs started by this process from inheriting the connection.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* opened = static_cast<bool*>(user);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    *opened = true;
    return fd;
}

// Points at locals of HttpClient::send. The reason for a refusal travels through `refused`,
// because curl's own result only says that a callback aborted the transfer.
struct PrereqContext {
    bool* opened_socket;
    std::optional<ClientError::Kind>* refused;
};

// Runs after connecting and before the first byte of the request is sent.
int on_connected(void* user, char* peer_ip, char*, int peer_port, int) {
    auto* ctx = static_cast<PrereqContext*>(user);
    // No new socket means a connection from the cache, which passed the check when it was opened;
    // refused connections never get back into the pool.
    if (!*ctx->opened_socket) return CURL_PREREQFUNC_OK;
    *ctx->opened_socket = false;
    // A missing or unparsable address, or a port out of range, counts as unreadable. The range
    // test also keeps the cast from wrapping: 70000 would otherwise be looked up as port 4464.
    auto address = listen_owner::parse_address(peer_ip ? peer_ip : "");
    auto verdict = address && peer_port > 0 && peer_port <= 0xffff
                       ? listen_owner::check(*address, static_cast<std::uint16_t>(peer_port), ::geteuid())
                       : listen_owner::Verdict::unreadable;
    // Fails closed: a verdict other than owned aborts, and one that is neither owned nor foreign
    // is reported as unverified.
    switch (verdict) {
        case listen_owner::Verdict::owned: return CURL_PREREQFUNC_OK;
        case listen_owner::Verdict::foreign: *ctx->refused = ClientError::Kind::foreign_listener; break;
        default: *ctx->refused = ClientError::Kind::unverified_listener; break;
    }
    return CURL_PREREQFUNC_ABORT;
}

// An empty value makes curl leave the header out instead of sending it blank.
std::string header_line(const Header& h) { return h.name + ": " + h.value; }

}  // namespace

// Blocks the calling thread until the reply ends, an error occurs or the time-out passes. An HTTP
// error status is still a Reply here; read_reply judges the status later.
std::expected<Reply, ClientError> HttpClient::send(const Request& request) const {
    if (request.failed) return std::unexpected(ClientError{ClientError::Kind::builder, request.url});

    if (!buildable_url(request.url)) return std::unexpected(ClientError{ClientError::Kind::builder, request.url});

    // Declared before the easy handle so that, on an early exit, the handle is destroyed first:
    // curl refuses to clean up a share that still has a handle attached.
    auto cache = acquire();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) fatal_client_build();
    CURL* e = easy.get();
    // Set when this transfer opened a socket, so that only a new connection
    // pays for the owner check and a reused one does not.
    bool opened_socket = false;
    std::optional<ClientError::Kind> refused;

    // The callbacks receive raw pointers to these locals, which works because curl_easy_perform
    // returns before they go out of scope.
    Transfer transfer{e, {}, max_body_};
    PrereqContext prereq{&opened_socket, &refused};

    curl_slist* raw_headers = nullptr;
    // curl_slist_append copies the text, so the temporary from header_line may go at once.
    for (const auto& h : request.headers) raw_headers = curl_slist_append(raw_headers, header_line(h).c_str());
    // curl would otherwise add a form content type to a POST and an Expect
    // header to a large body.
    bool post = request.body || request.method == "POST";
    // A name with a colon and nothing after it tells curl to drop the header it would add by
    // itself.
    if (post && !request.has_header("Content-Type")) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
    // Added to every request, so the list is never legitimately empty and a null below means that
    // an allocation failed.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    if (!raw_headers) fatal_client_build();
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

    curl_easy_setopt(e, CURLOPT_SHARE, cache->share);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
    // A redirect comes back as a plain 3xx reply, which read_reply turns into an error, and the
    // token is not carried on to another address.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // worker threads; SIGPIPE is ignored process-wide
    // curl reads 0 as no limit at all, so a zero timeout_ would let a silent daemon block the
    // thread for good.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    // This callback and the prerequisite one below work as a pair: the first records that a socket
    // was opened, the second checks the owner only if so.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &opened_socket);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &prereq);
    if (post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The explicit size lets a body with null bytes go out whole and gives a POST without a
        // body a length of 0.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        // curl keeps this pointer without copying, so the request must stay unchanged until the
        // transfer ends. A non-null pointer also stops curl from asking its read callback for
        // data.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        // Replaces only the verb; delete_key goes this way, as a request without a body.
        if (request.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(e);
    // Must be read while the handle still exists; it stays 0 when no status line arrived.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    easy.reset();  // detaches from the share, which may then be reused or dropped

    // Tested before rc, since a refusal also ends the transfer with an error code and would
    // otherwise be reported as a plain send failure.
    if (refused) {
        // Dropping the cache closes the unverified connection with it.
        return std::unexpected(ClientError{*refused, request.url});
    }
    release(std::move(cache));
    if (rc == CURLE_OK) return Reply{status, std::move(transfer.body), true};
    if (rc == CURLE_URL_MALFORMAT) return std::unexpected(ClientError{ClientError::Kind::builder, request.url});
    // A 200 head followed by a time-out gives status 200 with a partial body, which read_reply
    // reports as a decoding error. Without a finished head there is no status to rely on, so the
    // failure counts as send.
    if (transfer.head_done) return Reply{status, std::move(transfer.body), false};
    return std::unexpected(ClientError{ClientError::Kind::send, request.url});
}

// ---------------------------------------------------------------- IpcClient

IpcClient::IpcClient() : IpcClient(default_base_url()) {}

// The time-out belongs to the HttpClient, so the slow batch connect needs a second one: by default
// 300 seconds against 10. Each has its own pool, so the two do not share connections.
IpcClient::IpcClient(std::string base, ClientOptions options)
    : base_url(std::move(base)),
      client(std::make_shared<HttpClient>(options.timeout, options.max_body)),
      batch_client(std::make_shared<HttpClient>(options.batch_timeout, options.max_body)) {}


// Concurrent first callers wait in call_once until the set-up has finished, so none goes on with a
// half-initialised libcurl.
void init_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        // With CURLOPT_NOSIGNAL curl leaves SIGPIPE alone, and a daemon that
        // closes mid-request must not end the process. A handler someone
        // installed on purpose stays.
        struct sigaction current {};
        // A handler installed with SA_SIGINFO lives in another member of the structure, so
        // sa_handler alone cannot tell that none is set.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal_client_build();
    });
}

std::string join_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url;
    url.reserve(base_url.size() + path.size());
    url.append(base_url).append(path);
    return url;
}

std::expected<std::string, IpcError> path_segment(std::string_view id) {
    // Escaping cannot defuse these two, as curl leaves dots unescaped. Longer runs such as "..."
    // are ordinary names and pass.
    if (id == "." || id == "..")
        return std::unexpected(IpcError::internal("an id may not be \".\" or \"..\": it would address another path"));
    // curl_easy_escape takes length 0 as a request to call strlen, and an empty view need not
    // point at a terminated string.
    if (id.empty()) return std::string();
    // A slash inside the id is encoded too, so it cannot start another segment: "a/b c" becomes
    // "a%2Fb%20c".
    std::unique_ptr<char, CurlStringDeleter> escaped(curl_easy_escape(nullptr, id.data(), static_cast<int>(id.size())));
    if (!escaped) fatal_client_build();
    return std::string(escaped.get());
}

// The pairs keep their order, and duplicates are kept as well. The pair q and "a b&c" becomes
// "q=a+b%26c", so an '&' within a value cannot be taken for a separator.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view text) {
        // The byte must be unsigned: a negative char would give a negative index into hex. Byte
        // 0xC3 splits into 12 and 3 and is written "%C3".
        for (unsigned char c : text) {
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                        c == '-' || c == '.' || c == '_';
            if (keep) out += static_cast<char>(c);
            else if (c == ' ') out += '+';
            else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

namespace {

// A line break in a header value would begin a new header line. Tab is allowed, and so are bytes
// from 0x80 up, which a signed char would make negative and thus wrongly reject.
bool has_control_byte(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    return false;
}

}  // namespace

Request start_request(std::shared_ptr<const HttpClient> client, std::string method, std::string url) {
    // A URL curl cannot parse, or of another scheme, fails when it is sent,
    // as "builder error" and before anything reaches the network.
    return Request{std::move(client), std::move(method), std::move(url), {}, {}, false};
}

Request add_auth_header(Request request) {
    auto path = ravo_core::socket_token_path();
    if (!path) return request;
    auto token = ravo_core::read_socket_token(*path);
    // An absent token is not an error here: the request goes out without the header and the
    // daemon's answer decides.
    if (!token || request.failed) return request;
    std::string value = "Bearer " + *token;
    if (has_control_byte(value)) {
        // Marks the request failed instead of dropping the header, so a damaged token shows up as
        // a builder error rather than as an unauthenticated request.
        request.failed = true;
        return request;
    }
    request.headers.push_back({"Authorization", std::move(value), true});
    return request;
}

// Expects a URL without a query, since it always adds its own '?'; pass all pairs in one call.
// With no pairs the URL stays as it is, without a bare '?'.
Request add_query(Request request, const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (request.failed || pairs.empty()) return request;
    request.url += '?';
    request.url += form_encode(pairs);
    return request;
}

Request add_key_body(Request request, std::string key) {
    return add_json_body(std::move(request), SetKeyRequest{std::move(key)});
}

std::expected<Reply, ClientError> send(const Request& request) {
    // The null test comes before the client is used, so a request built without one gives a
    // builder error too.
    if (request.failed || !request.client) return std::unexpected(ClientError{ClientError::Kind::builder, request.url});
    return request.client->send(request);
}

// The kind survives only as message text. The send and listener messages include the full URL with
// its query, but no header, so the token stays out of them.
IpcError transport_error(const ClientError& error) {
    switch (error.kind) {
        case ClientError::Kind::builder: return IpcError::internal("builder error");
        case ClientError::Kind::decode: return IpcError::internal("error decoding response body");
        case ClientError::Kind::foreign_listener:
            return IpcError::internal("daemon port held by another user for url (" + error.url + ")");
        case ClientError::Kind::unverified_listener:
            return IpcError::internal("daemon port owner could not be verified for url (" + error.url + ")");
        case ClientError::Kind::send: break;
    }
    return IpcError::internal("error sending request for url (" + error.url + ")");
}

// Does not look at the status, so the caller must already know that the reply is an error. A
// truncated body is not parsed, and a body that does not read as an IpcError gives nothing.
std::optional<IpcError> parse_ipc_error(const Reply& reply) {
    if (!reply.body_complete) return std::nullopt;
    auto error = ravo_core::json::read<IpcError>(reply.body);
    if (!error) return std::nullopt;
    return std::move(*error);
}

// The daemon's own error wins over the generic text. A 404 with a plain HTML body falls through to
// "daemon returned HTTP 404 Not Found".
IpcError status_error(const Reply& reply) {
    if (auto error = parse_ipc_error(reply)) return std::move(*error);
    auto code = static_cast<unsigned>(reply.status);
    return IpcError::internal("daemon returned HTTP " + std::to_string(code) + " " +
                              std::string(reason_phrase(code)));
}

std::expected<KeyStatus, IpcError> read_key_reply(const Reply& reply) { return read_reply<KeyStatus>(reply); }

std::expected<ProxyState, IpcError> read_proxy_reply(const Reply& reply) { return read_reply<ProxyState>(reply); }

// ---------------------------------------------------------------- operations

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// How every operation starts: the URL, a request on the chosen client, the token.
Request prepare(const IpcClient& c, const std::shared_ptr<const HttpClient>& http, const char* method,
                std::string_view path) {
    // Takes the HTTP client apart from `c` so that the batch connect can choose the longer
    // time-out while sharing the base URL and token handling.
    return add_auth_header(start_request(http, method, join_url(c.base_url, path)));
}

// Joins the two failure routes: without a reply the ClientError is translated here, and with one
// `read` decides on both status and body. Unless told otherwise, it reads T from JSON.
template <typename T, typename Read = decltype(&read_reply<T>)>
std::expected<T, IpcError> run(const Request& request, Read read = &read_reply<T>) {
    auto reply = send(request);
    if (!reply) return std::unexpected(transport_error(reply.error()));
    return read(*reply);
}

// "/api/tools/" + segment + "/connect"; the id is checked before anything else.
std::expected<std::string, IpcError> id_path(std::string_view prefix, std::string_view id, std::string_view suffix) {
    // Only the id is encoded; prefix and suffix go in as given. The id "a b" yields
    // "/api/tools/a%20b/connect", and an empty id leaves two slashes in a row.
    auto segment = path_segment(id);
    if (!segment) return std::unexpected(segment.error());
    std::string path(prefix);
    path += *segment;
    path += suffix;
    return path;
}

template <typename T>
std::expected<T, IpcError> get(const IpcClient& c, std::string_view path) {
    return run<T>(prepare(c, c.client, "GET", path));
}

// For endpoints that take no input: the method name alone makes HttpClient::send issue a POST,
// with an empty body.
template <typename T>
std::expected<T, IpcError> post(const IpcClient& c, std::string_view path) {
    return run<T>(prepare(c, c.client, "POST", path));
}

template <typename T>
std::expected<T, IpcError> post_to_id(const IpcClient& c, std::string_view prefix, std::string_view id,
                                      std::string_view suffix) {
    auto path = id_path(prefix, id, suffix);
    // A refused id ends here, before the token file is read or a request is built.
    if (!path) return std::unexpected(path.error());
    return post<T>(c, *path);
}

}  // namespace

std::expected<DaemonStatus, IpcError> get_status(const IpcClient& c) { return get<DaemonStatus>(c, "/api/status"); }

std::expected<ProxyState, IpcError> start_proxy(const IpcClient& c) {
    return run<ProxyState>(prepare(c, c.client, "POST", "/api/proxy/start"), read_proxy_reply);
}

std::expected<ProxyState, IpcError> stop_proxy(const IpcClient& c) {
    return run<ProxyState>(prepare(c, c.client, "POST", "/api/proxy/stop"), read_proxy_reply);
}

std::expected<KeyStatus, IpcError> set_key(const IpcClient& c, std::string key) {
    return run<KeyStatus>(add_key_body(prepare(c, c.client, "POST", "/api/key"), std::move(key)), read_key_reply);
}

std::expected<KeyStatus, IpcError> get_key_status(const IpcClient& c) {
    return run<KeyStatus>(prepare(c, c.client, "GET", "/api/key"), read_key_reply);
}

// Setting, reading and deleting the key share one path, so only the verb tells them apart.
std::expected<KeyStatus, IpcError> delete_key(const IpcClient& c) {
    return run<KeyStatus>(prepare(c, c.client, "DELETE", "/api/key"), read_key_reply);
}

std::expected<std::vector<ToolDescriptor>, IpcError> detect_tools(const IpcClient& c) {
    return post<std::vector<ToolDescriptor>>(c, "/api/tools/detect");
}

std::expected<std::vector<ToolWiring>, IpcError> list_tools(const IpcClient& c) {
    return get<std::vector<ToolWiring>>(c, "/api/tools");
}

std::expected<InstallReceipt, IpcError> connect_tool(const IpcClient& c, std::string_view id) {
    return post_to_id<InstallReceipt>(c, "/api/tools/", id, "/connect");
}

std::expected<DisconnectResult, IpcError> disconnect_tool(const IpcClient& c, std::string_view id) {
    return post_to_id<DisconnectResult>(c, "/api/tools/", id, "/disconnect");
}

// The single operation on batch_client. The ids travel in the JSON body, not in the path, so
// path_segment's encoding and its refusal of "." do not apply.
std::expected<ConnectBatchResult, IpcError> connect_tools_batch(const IpcClient& c, std::vector<std::string> ids) {
    auto request = prepare(c, c.batch_client, "POST", "/api/tools/connect-batch");
    return run<ConnectBatchResult>(add_json_body(std::move(request), ConnectBatchRequest{std::move(ids)}));
}

std::expected<ResetSummary, IpcError> reset_tools(const IpcClient& c) { return post<ResetSummary>(c, "/api/tools/reset"); }

// The limit is sent as given, 0 included; no range is enforced on this side.
std::expected<std::vector<ActivityEntry>, IpcError> list_activity(const IpcClient& c, std::uint64_t limit) {
    auto request = prepare(c, c.client, "GET", "/api/activity");
    return run<std::vector<ActivityEntry>>(add_query(std::move(request), Query{{"limit", std::to_string(limit)}}));
}

std::expected<ActivityDetail, IpcError> get_activity_detail(const IpcClient& c, std::string_view id) {
    // The detail endpoint has nothing after the id, hence the empty suffix.
    auto path = id_path("/api/activity/", id, "");
    if (!path) return std::unexpected(path.error());
    return get<ActivityDetail>(c, *path);
}

std::expected<SpendSummary, IpcError> get_spend(const IpcClient& c) { return get<SpendSummary>(c, "/api/spend"); }

std::expected<std::vector<TierInfo>, IpcError> list_tiers(const IpcClient& c) {
    return get<std::vector<TierInfo>>(c, "/api/tiers");
}

std::expected<RoutingPreview, IpcError> preview_routing(const IpcClient& c, const RoutingPreviewRequest& req) {
    return run<RoutingPreview>(add_json_body(prepare(c, c.client, "POST", "/api/routing-preview"), req));
}

std::expected<LogTail, IpcError> tail_logs(const IpcClient& c, std::uint32_t lines) {
    auto request = prepare(c, c.client, "GET", "/api/logs/tail");
    return run<LogTail>(add_query(std::move(request), Query{{"lines", std::to_string(lines)}}));
}

// `force` changes both verb and path: a POST to the test endpoint instead of a GET of the report.
std::expected<DiagnosticsReport, IpcError> get_diagnostics(const IpcClient& c, bool force) {
    return force ? post<DiagnosticsReport>(c, "/api/diagnostics/test") : get<DiagnosticsReport>(c, "/api/diagnostics");
}

std::expected<DaemonMetrics, IpcError> get_metrics(const IpcClient& c) { return get<DaemonMetrics>(c, "/api/metrics"); }

std::expected<std::vector<NotificationEntry>, IpcError> list_notifications(const IpcClient& c, bool unread) {
    auto request = prepare(c, c.client, "GET", "/api/notifications");
    // The flag is always written out, so false sends "unread=false" rather than leaving the
    // parameter off.
    return run<std::vector<NotificationEntry>>(
        add_query(std::move(request), Query{{"unread", unread ? "true" : "false"}}));
}

std::expected<NotificationEntry, IpcError> ack_notification(const IpcClient& c, std::string_view id) {
    return post_to_id<NotificationEntry>(c, "/api/notifications/", id, "/ack");
}

// Does not collide with a notification whose id is "ack-all": acknowledging that one ends in
// "/ack-all/ack".
std::expected<AckAllResult, IpcError> ack_all_notifications(const IpcClient& c) {
    return post<AckAllResult>(c, "/api/notifications/ack-all");
}

std::expected<MenuViewModel, IpcError> get_menu(const IpcClient& c) { return get<MenuViewModel>(c, "/api/menu"); }


}  // namespace ravo_desktop::client
