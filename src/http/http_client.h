#pragma once
// The HTTP client of the backend, shared by every backend request and every file download
// (the update service has its own, update/http_client.h, that trusts the system's roots). Safe for concurrent use from
// any number of threads: connections, DNS answers and TLS sessions are pooled and reused across threads.
//
// Fixed behaviour: User-Agent "MVR-Fetchwell/<version>", Accept "*/*", HTTP/1.1 only, at most
// 10 redirects in a row, only http and https (also as redirect targets), proxies from
// HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (lower case first, then upper case),
// server certificates (host name included) checked against the root certificates built
// into the program. A request to an https address follows redirects to https only. No
// time-out is set; a transfer that moves fewer than `stall_bytes_per_second` a second over
// any `stall_seconds` of its time (bursts included) fails as `Network`, and so does a reply
// body of send() beyond `max_reply_bytes`.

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

#include "build_settings.h"
#include "errors/app_error.h"

namespace mvr {

struct HttpClientOptions {
    std::string user_agent = std::string("MVR-Fetchwell/") + build::kVersion;
    // No real link stays under 1 KiB/s for two minutes (the slowest still in use, 2G data
    // and dial-up, move several KiB a second); a transfer that does is stalled or trickled
    // on purpose, and would hold the cycle behind it.
    long stall_bytes_per_second = 1024;
    long stall_seconds = 120;
    // The most a reply body of send() (a JSON reply) may hold. A mirror page is well under a
    // MiB; a reply beyond this is no reply of the backend, and is not held in memory.
    std::size_t max_reply_bytes = std::size_t{32} << 20;
};

enum class HttpMethod { Get, Post };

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

// Callbacks of a streamed download. Either may answer false to stop the transfer at once.
struct StreamHandlers {
    // The final reply's head has arrived (redirects already followed). content_length is
    // the announced body size, when the reply names one.
    std::function<bool(int status, std::optional<std::int64_t> content_length)> on_response;
    // One piece of the body, in order.
    std::function<bool(std::string_view chunk)> on_chunk;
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
