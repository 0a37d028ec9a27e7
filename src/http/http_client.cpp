/*
 * The backend's HTTP client is a thin layer over TransferCore. create() turns HttpClientOptions
 * and the linked-in root certificates into TransferOptions and builds one core that every later
 * call shares. send() and stream_get() each build a TransferRequest and pass it through
 * Impl::perform. perform turns the core's TransferOutcome into a StreamOutcome, or into a Network
 * AppError whose text names the redacted address. send() gathers a 2xx body through handlers that
 * stop any other status at its head.
 */
#include "http/http_client.h"
#include "base/log_escape.h"

#include <spdlog/spdlog.h>

namespace mvr::detail {
// The root certificates as PEM text linked into the program, with the text's byte size and the
// number of certificates it holds.
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;
extern const int kBuiltinRootsCount;
}  // namespace mvr::detail

namespace mvr {

namespace {

// Gives a short reason for the debug log. Ends without a fixed phrase fall back to the core's own
// error text, whose pointer lives only as long as `out`.
const char* why(const TransferOutcome& out) {
    switch (out.end) {
        case TransferEnd::TooSlow: return "under the speed bound";
        case TransferEnd::TooLarge: return "past the reply bound";
        case TransferEnd::RedirectBodyTooLong: return "a redirect's body past its bound";
        case TransferEnd::Cancelled: return "cancelled";
        default: return out.error_text.c_str();
    }
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    std::unique_ptr<TransferCore> core;

    Result<StreamOutcome> perform(TransferRequest request, const StreamHandlers& handlers);
};

// An empty built-in list fails at once. A core that rejects the options, such as PEM without a
// readable certificate (see the TransferCore test), fails as the same builder error.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    if (detail::kBuiltinRootsPemSize == 0) return from_http_error(HttpFailure::Builder, std::nullopt);
    TransferOptions t;
    t.user_agent = options.user_agent;
    t.stall_bytes_per_second = options.stall_bytes_per_second;
    t.stall_seconds = options.stall_seconds;
    t.trust.pem = std::string_view(detail::kBuiltinRootsPem, detail::kBuiltinRootsPemSize);
    t.protocols = Protocols::HttpAndHttps;
    t.pool_connections = true;
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->core = TransferCore::create(std::move(t));
    if (!impl->core) return from_http_error(HttpFailure::Builder, std::nullopt);
    // The constructor is private, so std::make_shared cannot reach it, and the object is made with
    // new instead.
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

int HttpClient::builtin_root_count() { return detail::kBuiltinRootsCount; }

void HttpClient::cancel_all() { impl_->core->cancel_all(); }

// Both good endings still need a head, since without one there is no status to report.
// StoppedByHandler also covers send() refusing a non-2xx head, so that refusal is a success
// carrying the refused status.
Result<StreamOutcome> HttpClient::Impl::perform(TransferRequest request, const StreamHandlers& handlers) {
    const TransferOutcome out = core->perform(request, handlers);
    if (out.end == TransferEnd::Complete || out.end == TransferEnd::StoppedByHandler) {
        if (!out.head_done) return from_http_error(HttpFailure::Request, out.url);
        return StreamOutcome{out.status, out.end == TransferEnd::StoppedByHandler, out.url};
    }
    spdlog::debug("http: {} ({})", why(out), log_escape(redact_url(out.url)));
    // The address each case names differs. TooManyRedirects names the one it would have gone to
    // next, and a redirect whose body ran too long names the address reached. A bad address names
    // the request's own URL unless a redirect led there.
    switch (out.end) {
        case TransferEnd::TooLarge:
            return AppError::network("response body larger than " + std::to_string(request.max_reply_bytes) +
                                     " bytes for url (" + redact_url(out.url) + ")");
        case TransferEnd::TooManyRedirects: return from_http_error(HttpFailure::Redirect, out.next_url);
        case TransferEnd::RedirectBodyTooLong: return from_http_error(HttpFailure::Redirect, out.url);
        case TransferEnd::BadAddress:
            if (out.redirects > 0) return from_http_error(HttpFailure::Redirect, out.url);
            return from_http_error(HttpFailure::Builder, request.url);
        // Every other end, TooSlow and Cancelled included, is a body error once a head has arrived
        // and a sending error before. A stall during a redirect's body therefore reads as "error
        // sending request".
        default:
            if (out.head_done) return from_http_error(HttpFailure::Body, out.url);
            return from_http_error(HttpFailure::Request, out.url);
    }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
    TransferRequest t;
    t.method = request.method;
    t.url = request.url;
    if (request.bearer) t.headers.push_back("Authorization: Bearer " + *request.bearer);
    if (request.json_body) {
        t.headers.emplace_back("Content-Type: application/json");
        t.body = request.json_body;
    }
    t.max_reply_bytes = impl_->options.max_reply_bytes;
    HttpResponse response;
    StreamHandlers h;
    // Returning false for a non-2xx status stops the transfer at its head. The body of an error
    // reply is never read, and response.body stays empty.
    h.on_response = [&](int status, std::optional<std::int64_t>) {
        response.status = status;
        return status >= 200 && status < 300;
    };
    h.on_chunk = [&](std::string_view chunk) {
        response.body.append(chunk);
        return true;
    };
    // The bound travels inside the request, so the core ends with TooLarge once the bytes it
    // counts pass it.
    auto out = MVR_TRY(impl_->perform(std::move(t), h));
    response.status = out.status;
    response.url = out.url;
    return response;
}

Result<StreamOutcome> HttpClient::stream_get(const std::string& url, const StreamHandlers& handlers) {
    TransferRequest t;
    t.url = url;
    return impl_->perform(std::move(t), handlers);
}

}  // namespace mvr
