// The application scheme: every page, script and style sheet comes from the
// application's asset function, never from the file system.
#include "shell/detail/core.h"
#include "shell/detail/policy.h"

#include <exception>

namespace shell::detail {
namespace {

// Statuses not listed fall back on their range: 204 gives "OK", 403 gives "Error".
const char* reason_for(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return status < 400 ? "OK" : "Error";
    }
}

AssetResponse plain(int status, std::string text) { return {status, "text/plain; charset=utf-8", std::nullopt, std::move(text)}; }

// Failures come back as plain-text responses, including exceptions from the asset function, so the
// caller has something to finish the request with.
AssetResponse lookup(const AssetServer& assets, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_local_page(uri)) return plain(404, "not found");
    // The path stays percent-encoded: the asset function is its one decoder.
    UriHandle parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr));
    if (!parsed) return plain(404, "not found");
    // A request for /a%20b.js reaches the asset function with the %20 intact. GLib returns an
    // empty string, not null, for a URI without a path.
    std::string path = g_uri_get_path(parsed.get());
    if (!assets) return plain(404, "not found: " + path);
    try {
        return assets(path);
    } catch (const std::exception& e) {
        return plain(500, "asset " + path + " failed: " + e.what());
    } catch (...) {
        return plain(500, "asset " + path + " failed");
    }
}

}  // namespace

// The body is not copied into the stream: it moves to a heap holder, the GBytes points into that
// holder, and Body::destroy frees it with the last reference. The stream keeps its own reference,
// so the handles here may end before WebKit has read everything.
void ui_serve_scheme_request(const AssetServer& assets, WebKitURISchemeRequest* request) {
    auto response_data = lookup(assets, request);
    using Body = UserData<std::string>;
    gpointer body = Body::make(std::move(response_data.body));
    const std::string& text = Body::from(body);
    BytesHandle bytes(g_bytes_new_with_free_func(text.data(), text.size(), Body::destroy, body));
    auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = Ref<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(response_data.status),
                                          reason_for(response_data.status));
    // An empty type is left unset instead of being sent as an empty header.
    if (!response_data.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response.get(), response_data.content_type.c_str());
    // The plain error responses carry no policy and so skip this header.
    if (response_data.content_security_policy) {
        // The served policy binds the page, minus any inline-script allowance.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        auto policy = tighten_script_policy(*response_data.content_security_policy);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace shell::detail
