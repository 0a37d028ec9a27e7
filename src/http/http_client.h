#pragma once
// The HTTP client of the backend, shared by every backend request and every file download
// (the update service has its own, update/http_client.h, that trusts the system's roots).
// Safe for concurrent use from any number of threads: connections, DNS answers and TLS
// sessions are pooled and reused across threads.
//
// The rules it shares with the update client are the transfer core's (transfer.h): user
// agent, HTTP/1.1, redirects (at most 10, never from https down to http, a redirect's body
// of a few KiB at most), proxies, the speed floor and the reply bound. Of its own: server
// certificates (host name included) are checked against the root certificates built into
// the program, http and https are spoken, and the reply body of send() may hold at most
// `max_reply_bytes`, every byte received for the request counted. Every failure of a
// transfer is a `Network` error.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "http/client_options.h"
#include "http/transfer.h"

namespace mvr {

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent as "Authorization: Bearer <token>" when set.
    std::optional<std::string> bearer;
    // Sent with "Content-Type: application/json" when set.
    std::optional<std::string> json_body;
};

struct HttpResponse {
    int status = 0;
    // Only read for a 2xx status; empty otherwise.
    std::string body;
    // The address of the final reply, after redirects.
    std::string url;
};

struct StreamOutcome {
    int status = 0;  // 0 when the transfer stopped before any head arrived
    bool stopped_by_handler = false;
    std::string url;  // the address of the final reply
};

class HttpClient {
public:
    // Builds the client; fails (as `Network` "builder error") when the HTTP library or the
    // built-in root certificates cannot be set up.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request. Any final status is a success here; the caller maps statuses. The body of
    // a reply outside 2xx is not read; a 2xx body beyond `max_reply_bytes` fails as `Network`.
    Result<HttpResponse> send(const HttpRequest& request);

    // A plain GET whose body goes to the handlers piece by piece.
    Result<StreamOutcome> stream_get(const std::string& url, const StreamHandlers& handlers);

    // Ends every transfer in flight and every later one with `Network` (program shutdown).
    void cancel_all();

    // Number of certificates in the built-in list.
    static int builtin_root_count();

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mvr
