#pragma once
// The one wrapper of the HTTP library under both HTTP clients: the backend's (http_client.h)
// and the update service's (update/http_client.h). It holds every rule the two share, so
// that a client says only what it trusts, which protocols it speaks and where a body goes:
//
// - User-Agent "MVR-Fetchwell/<version>", Accept "*/*", HTTP/1.1 only;
// - at most 10 redirects in a row; a request to an https address follows redirects to https
//   only (the library reads every redirect it follows, so it is the one to refuse the way
//   down); a redirect's own body may hold at most `kMaxRedirectBodyBytes`;
// - proxies from HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (lower case first);
// - no time-out; the speed floor (speed_floor.h) ends a transfer that stalls or trickles;
// - the reply bound counts every byte received for the request, the bodies of the redirects
//   followed on the way included, and a final reply that announces more than the bound
//   fails on its head.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr {

enum class HttpMethod { Get, Post };

// Callbacks of a transfer. Either may answer false to stop the transfer at once.
struct StreamHandlers {
    // The final reply's head has arrived (redirects already followed). content_length is
    // the announced body size, when the reply names one.
    std::function<bool(int status, std::optional<std::int64_t> content_length)> on_response;
    // One piece of the final reply's body, in order.
    std::function<bool(std::string_view chunk)> on_chunk;
};

// What a client checks server certificates against.
struct TrustStore {
    // PEM certificates in memory, kept alive by the caller; for the server and a proxy alike.
    std::string_view pem;
    // Else a PEM file.
    std::optional<std::string> ca_file;
    // Neither: the system's trust store (OpenSSL's default verify paths).
};

enum class Protocols { HttpAndHttps, HttpsOnly };

// A redirect's body is a short note for people ("Moved: <a href=...>"), a few hundred bytes;
// the longest address a server or proxy takes is 8 KiB, and a note that repeats it twice
// fits in 16 KiB. The library reads the body of every redirect it follows, to keep the
// connection, without handing it over: anything longer is no redirect but a way to hold the
// request open or to fill it past its bound.
inline constexpr std::uint64_t kMaxRedirectBodyBytes = std::uint64_t{16} << 10;

// "MVR-Fetchwell/<version>". Out of line, so that a build setting rebuilds no includer.
std::string default_user_agent();

struct TransferOptions {
    std::string user_agent = default_user_agent();
    // No real link stays under 1 KiB/s for two minutes (the slowest still in use, 2G data
    // and dial-up, move several KiB a second); a transfer that does is stalled or trickled
    // on purpose, and would hold whatever waits behind it.
    long stall_bytes_per_second = 1024;
    long stall_seconds = 120;
    TrustStore trust;
    Protocols protocols = Protocols::HttpAndHttps;
    // Connections, DNS answers and the library's transfer handles kept and shared by every
    // transfer of the core, from any thread; each kept handle keeps its own TLS sessions.
    bool pool_connections = false;
};

struct TransferRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Further header lines ("Name: value").
    std::vector<std::string> headers;
    // The body of a POST.
    std::optional<std::string> body;
    // The most bytes the request may receive, every hop counted; 0: no bound.
    std::uint64_t max_reply_bytes = 0;
};

enum class TransferEnd {
    Complete,             // the final reply was read whole
    StoppedByHandler,     // a handler answered false
    TooManyRedirects,     // an eleventh redirect in a row; `next_url` names it
    BadAddress,           // a scheme not spoken, or an address that does not read
    TooSlow,              // under the speed floor
    TooLarge,             // past `max_reply_bytes`, received or announced
    RedirectBodyTooLong,  // a redirect's body past `kMaxRedirectBodyBytes`
    Cancelled,            // cancel_all()
    Failed,               // any other failure of the transfer; `error_text` says which
};

struct TransferOutcome {
    TransferEnd end = TransferEnd::Failed;
    int status = 0;          // of the final reply; 0 before its head
    bool head_done = false;  // the final reply's head arrived
    std::string url;         // the address of the last request made
    std::string next_url;    // TooManyRedirects: the redirect not followed
    long redirects = 0;      // redirects followed
    std::string error_text;  // the library's own words on the failure
};

class TransferCore {
public:
    // Null when the HTTP library cannot be set up or the user agent holds a control
    // character (it goes into every request's header, where a line break would end it).
    static std::unique_ptr<TransferCore> create(TransferOptions options);
    ~TransferCore();
    TransferCore(const TransferCore&) = delete;
    TransferCore& operator=(const TransferCore&) = delete;

    // One request with its redirects; safe to call from any number of threads at once.
    TransferOutcome perform(const TransferRequest& request, const StreamHandlers& handlers);

    // Ends every transfer in flight and every later one as Cancelled.
    void cancel_all();

    const TransferOptions& options() const;

    struct Impl;

private:
    explicit TransferCore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mvr
