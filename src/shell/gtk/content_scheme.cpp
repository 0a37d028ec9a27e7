// The program's own scheme: the embedded files, served from the context.
#include "shell/gtk/gtk_shell_impl.h"

#include <string>
#include <string_view>

namespace mvr::shell {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string u = uri ? uri : "";
    std::string prefix = std::string(kContentScheme) + "://" + kContentHost;
    Served s;
    // The authority ends at a path, a query or a fragment ("fetchwell://localhost?x" too).
    bool own = u.compare(0, prefix.size(), prefix) == 0 &&
               (u.size() == prefix.size() || std::string_view("/?#").find(u[prefix.size()]) != std::string_view::npos);
    if (!own) {
        s.status = 404;
        s.content_type = "text/plain";
        s.body = "not found";
    } else {
        std::string rest = u.substr(prefix.size());
        if (rest.empty()) rest = "/";
        s = impl->content.serve(rest);
    }
    auto* bytes = g_bytes_new(s.body.data(), s.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(s.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(s.status), nullptr);
    if (!s.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, s.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : s.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The type also among the headers: a fetch() of the page reads it only there.
    if (!s.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", s.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

}  // namespace mvr::shell
