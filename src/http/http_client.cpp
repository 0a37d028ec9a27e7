#include "http/http_client.h"
#include "errors/log_escape.h"
#include "errors/speed_floor.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace mvr::detail {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;
extern const int kBuiltinRootsCount;
}  // namespace mvr::detail

namespace mvr {

namespace {

std::optional<std::string> env_var(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

struct Proxies {
    std::optional<std::string> http, https, all, no_proxy;
    static Proxies from_environment() {
        Proxies p;
        p.http = env_var("http_proxy", "HTTP_PROXY");
        p.https = env_var("https_proxy", "HTTPS_PROXY");
        p.all = env_var("all_proxy", "ALL_PROXY");
        p.no_proxy = env_var("no_proxy", "NO_PROXY");
        return p;
    }
    // Empty: no proxy for this address.
    std::string for_url(const std::string& url) const {
        bool https_url = url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
        const auto& specific = https_url ? https : http;
        if (specific) return *specific;
        if (all) return *all;
        return {};
    }
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const StreamHandlers* handlers = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    SpeedFloor* floor = nullptr;
    bool too_slow = false;
    int current_status = 0;
    bool current_has_location = false;
    bool head_done = false;
    int final_status = 0;
    bool stopped = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (t->stopped) return 0;
    if (t->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        int code = 0;
        if (sp != std::string_view::npos) {
            for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') break;
                code = code * 10 + (c - '0');
            }
        }
        t->current_status = code;
        t->current_has_location = false;
        return len;
    }
    if (starts_with_ci(line, "location:")) {
        t->current_has_location = true;
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        int s = t->current_status;
        if (s >= 100 && s < 200) return len;  // interim reply
        // A redirect that the library is about to follow is not the final reply.
        if (s >= 300 && s < 400 && s != 304 && t->current_has_location) return len;
        t->head_done = true;
        t->final_status = s;
        if (t->handlers && t->handlers->on_response) {
            curl_off_t cl = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
            std::optional<std::int64_t> length;
            if (cl >= 0) length = static_cast<std::int64_t>(cl);
            if (!t->handlers->on_response(s, length)) {
                t->stopped = true;
                return 0;
            }
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->stopped) return CURL_WRITEFUNC_ERROR;
    if (t->handlers && t->handlers->on_chunk && len > 0) {
        if (!t->handlers->on_chunk(std::string_view(data, len))) {
            t->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled->load(std::memory_order_relaxed)) return 1;
    t->too_slow = t->floor->too_slow(static_cast<std::uint64_t>(dlnow) + static_cast<std::uint64_t>(ulnow));
    return t->too_slow ? 1 : 0;
}

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

struct SList {
    curl_slist* list = nullptr;
    void add(const std::string& s) {
        if (auto* next = curl_slist_append(list, s.c_str())) list = next;
    }
    ~SList() { curl_slist_free_all(list); }
};

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    Proxies proxies;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::atomic<bool> cancelled{false};

    ~Impl() {
        if (share) curl_share_cleanup(share);
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }

    Result<StreamOutcome> perform(HttpMethod method, const std::string& url, const std::optional<std::string>& bearer,
                                  const std::optional<std::string>& json_body, const StreamHandlers& handlers);
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init_result != CURLE_OK || detail::kBuiltinRootsPemSize == 0)
        return from_http_error(HttpFailure::Builder, std::nullopt);
    // The user agent goes into every request's header: a line break would end the header.
    for (char c : options.user_agent)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return from_http_error(HttpFailure::Builder, std::nullopt);
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->proxies = Proxies::from_environment();
    impl->share = curl_share_init();
    if (!impl->share) return from_http_error(HttpFailure::Builder, std::nullopt);
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    for (auto d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, d) != CURLSHE_OK)
            return from_http_error(HttpFailure::Builder, std::nullopt);
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

int HttpClient::builtin_root_count() { return detail::kBuiltinRootsCount; }

void HttpClient::cancel_all() { impl_->cancelled.store(true, std::memory_order_relaxed); }

Result<StreamOutcome> HttpClient::Impl::perform(HttpMethod method, const std::string& url,
                                                const std::optional<std::string>& bearer,
                                                const std::optional<std::string>& json_body,
                                                const StreamHandlers& handlers) {
    if (cancelled.load(std::memory_order_relaxed)) return from_http_error(HttpFailure::Request, url);
    CURL* easy = curl_easy_init();
    if (!easy) return from_http_error(HttpFailure::Builder, url);
    struct Cleanup {
        CURL* e;
        ~Cleanup() { curl_easy_cleanup(e); }
    } cleanup{easy};

    SpeedFloor floor(options.stall_bytes_per_second, std::chrono::seconds(options.stall_seconds));
    Transfer t;
    t.easy = easy;
    t.handlers = &handlers;
    t.cancelled = &cancelled;
    t.floor = &floor;

    SList headers;
    headers.add("Accept: */*");
    if (bearer) headers.add("Authorization: Bearer " + *bearer);
    if (json_body) headers.add("Content-Type: application/json");

    curl_blob roots{const_cast<char*>(detail::kBuiltinRootsPem), detail::kBuiltinRootsPemSize, CURL_BLOB_NOCOPY};
    std::string proxy = proxies.for_url(url);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The library reads every redirect it follows (any 3xx with a Location, blanks of any
    // kind before the address), so it is the one to refuse a way down from https to http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_ci(url, "https:") ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    // Our own reading of the proxy variables replaces the library's (which skips HTTP_PROXY).
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy ? proxies.no_proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    if (method == HttpMethod::Post) {
        const std::string& body = json_body ? *json_body : std::string();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(easy);

    const char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string current_url = effective ? effective : url;
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);

    if (rc == CURLE_OK || (t.stopped && rc == CURLE_WRITE_ERROR)) {
        StreamOutcome out;
        out.status = t.final_status;
        out.stopped_by_handler = t.stopped;
        out.url = current_url;
        if (!t.head_done) return from_http_error(HttpFailure::Request, current_url);
        return out;
    }
    spdlog::debug("http: {} ({})", t.too_slow ? "under the speed bound" : curl_easy_strerror(rc),
                  log_escape(redact_url(current_url)));
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS: {
            const char* next = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
            return from_http_error(HttpFailure::Redirect, next ? std::string(next) : current_url);
        }
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            if (redirects > 0) return from_http_error(HttpFailure::Redirect, current_url);
            return from_http_error(HttpFailure::Builder, url);
        default:
            if (t.head_done) return from_http_error(HttpFailure::Body, current_url);
            return from_http_error(HttpFailure::Request, current_url);
    }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
    HttpResponse response;
    const std::size_t limit = impl_->options.max_reply_bytes;
    bool too_big = false;
    StreamHandlers h;
    h.on_response = [&](int status, std::optional<std::int64_t> length) {
        response.status = status;
        if (status < 200 || status >= 300) return false;
        too_big = length && static_cast<std::uint64_t>(*length) > limit;
        return !too_big;
    };
    h.on_chunk = [&](std::string_view chunk) {
        too_big = chunk.size() > limit - response.body.size();
        if (too_big) return false;
        response.body.append(chunk);
        return true;
    };
    auto out = impl_->perform(request.method, request.url, request.bearer, request.json_body, h);
    if (too_big)
        return AppError::network("response body larger than " + std::to_string(limit) + " bytes for url (" +
                                 redact_url(out.ok() ? out->url : request.url) + ")");
    if (!out.ok()) return std::move(out).error();
    response.status = out->status;
    response.url = out->url;
    return response;
}

Result<StreamOutcome> HttpClient::stream_get(const std::string& url, const StreamHandlers& handlers) {
    return impl_->perform(HttpMethod::Get, url, std::nullopt, std::nullopt, handlers);
}

}  // namespace mvr
