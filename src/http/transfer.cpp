#include "http/transfer.h"

#include "base/guarded.h"
#include "build_settings.h"
#include "http/speed_floor.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

namespace mvr {

std::string default_user_agent() { return std::string("MVR-Fetchwell/") + build::kVersion; }

namespace {

std::optional<std::string> env_var(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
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
        const auto& specific = starts_with_ci(url, "https://") ? https : http;
        if (specific) return *specific;
        if (all) return *all;
        return {};
    }
};

// State of one transfer, reached from the library's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const StreamHandlers* handlers = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    SpeedFloor* floor = nullptr;
    std::uint64_t max_reply_bytes = 0;
    std::optional<TransferEnd> cut;  // why a callback of ours ended the transfer

    int current_status = 0;
    bool current_has_location = false;
    bool in_redirect_body = false;  // the body being read is that of a redirect being followed
    bool head_done = false;
    int final_status = 0;

    // What the library counts as received, across hops: it counts each request from 0.
    std::uint64_t earlier_hops = 0;  // the requests before the current one
    std::uint64_t this_hop = 0;      // the most the library has said of the current one
    std::uint64_t delivered = 0;     // of the final reply's body, handed to on_chunk

    std::uint64_t received() const { return earlier_hops + std::max(this_hop, delivered); }
    bool over_bound(std::uint64_t bytes) const { return max_reply_bytes > 0 && bytes > max_reply_bytes; }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (t->cut) return 0;
    if (t->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        // A new reply: the body before it was a redirect's (or empty, after an interim reply).
        t->earlier_hops += t->this_hop;
        t->this_hop = 0;
        t->in_redirect_body = false;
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
        if (s >= 300 && s < 400 && s != 304 && t->current_has_location) {
            t->in_redirect_body = true;
            return len;
        }
        t->head_done = true;
        t->final_status = s;
        curl_off_t cl = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        std::optional<std::int64_t> length;
        if (cl >= 0) length = static_cast<std::int64_t>(cl);
        if (t->handlers->on_response && !t->handlers->on_response(s, length)) {
            t->cut = TransferEnd::StoppedByHandler;
            return 0;
        }
        // The handler takes this body: one announced beyond the bound is not waited for.
        if (length && t->over_bound(t->earlier_hops + static_cast<std::uint64_t>(*length))) {
            t->cut = TransferEnd::TooLarge;
            return 0;
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->cut) return CURL_WRITEFUNC_ERROR;
    if (t->over_bound(t->earlier_hops + t->delivered + len)) {
        t->cut = TransferEnd::TooLarge;
        return CURL_WRITEFUNC_ERROR;
    }
    t->delivered += len;
    if (t->handlers->on_chunk && len > 0 && !t->handlers->on_chunk(std::string_view(data, len))) {
        t->cut = TransferEnd::StoppedByHandler;
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cut) return 1;
    if (t->cancelled->load(std::memory_order_relaxed)) {
        t->cut = TransferEnd::Cancelled;
        return 1;
    }
    // The library's count, not what reached on_body: it also counts the bodies of the
    // redirects it follows, which never reach us.
    if (dlnow > 0) t->this_hop = std::max(t->this_hop, static_cast<std::uint64_t>(dlnow));
    if (t->in_redirect_body && t->this_hop > kMaxRedirectBodyBytes) {
        t->cut = TransferEnd::RedirectBodyTooLong;
        return 1;
    }
    if (t->over_bound(t->received())) {
        t->cut = TransferEnd::TooLarge;
        return 1;
    }
    if (t->floor->too_slow(static_cast<std::uint64_t>(std::max<curl_off_t>(dlnow, 0)) +
                           static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0)))) {
        t->cut = TransferEnd::TooSlow;
        return 1;
    }
    return 0;
}

CURLcode use_system_trust_store(CURL*, void* ssl_ctx, void*) {
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The roots in memory, parsed once for the core's life: every new connection's TLS context
// takes this store, where a blob given to the library is copied into each request's settings,
// compared with the pooled connection's and parsed again for each connection.
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Null when the text holds no certificate or one that does not read.
StorePtr parse_roots(std::string_view pem) {
    if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos) return nullptr;
    StorePtr store(X509_STORE_new());
    int certs = 0;
    bool failed = !store;
    for (int i = 0; !failed && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
            failed = X509_STORE_add_cert(store.get(), info->x509) != 1;
            ++certs;
        }
        if (!failed && info->crl) failed = X509_STORE_add_crl(store.get(), info->crl) != 1;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (failed || certs == 0) return nullptr;
    // The chain rules the library sets on a store of its own.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode use_parsed_roots(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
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

struct TransferCore::Impl {
    TransferOptions options;
    Proxies proxies;
    StorePtr roots;  // from `options.trust.pem`
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::atomic<bool> cancelled{false};
    // Handles between transfers of a pooling core, each taken by one transfer at a time: a
    // handle keeps its own state beside the shared pool (the library's event loop and its
    // wake-up sockets, buffers), which a new handle for every transfer would make again.
    Guarded<std::vector<CURL*>> idle;

    ~Impl() {
        for (CURL* e : *idle.lock()) curl_easy_cleanup(e);
        if (share) curl_share_cleanup(share);
    }

    CURL* take() {
        {
            auto free = idle.lock();
            if (!free->empty()) {
                CURL* e = free->back();
                free->pop_back();
                return e;
            }
        }
        CURL* e = curl_easy_init();
        if (e && share && curl_easy_setopt(e, CURLOPT_SHARE, share) != CURLE_OK) {
            curl_easy_cleanup(e);
            return nullptr;
        }
        return e;
    }

    // A core that pools nothing keeps no handle either: the handle's own cache would keep the
    // connection for the next transfer.
    void give_back(CURL* e) {
        if (share) {
            // Every setting goes back to its default, the pointers into the transfer's frame too.
            curl_easy_reset(e);
            try {
                idle.lock()->push_back(e);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        curl_easy_cleanup(e);
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }
};

std::unique_ptr<TransferCore> TransferCore::create(TransferOptions options) {
    std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curl_init_result != CURLE_OK) return nullptr;
    for (char c : options.user_agent)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->proxies = Proxies::from_environment();
    if (!impl->options.trust.pem.empty()) {
        impl->roots = parse_roots(impl->options.trust.pem);
        if (!impl->roots) return nullptr;
    }
    if (impl->options.pool_connections) {
        impl->share = curl_share_init();
        if (!impl->share) return nullptr;
        curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
        curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
        curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
        // TLS sessions stay with each kept handle: with handles kept, a session shared between
        // threads was resumed on one while another replaced it, a race inside OpenSSL 3.0
        // that the thread checker caught in two cycles at once.
        for (auto d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS})
            if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, d) != CURLSHE_OK) return nullptr;
    }
    return std::unique_ptr<TransferCore>(new TransferCore(std::move(impl)));
}

TransferCore::TransferCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TransferCore::~TransferCore() = default;

void TransferCore::cancel_all() { impl_->cancelled.store(true, std::memory_order_relaxed); }

const TransferOptions& TransferCore::options() const { return impl_->options; }

namespace {

// The address, the request's headers, the protocols and the redirects it may follow.
void set_address(CURL* easy, const TransferRequest& request, const TransferOptions& o, const SList& headers,
                 char* error) {
    const bool https_only = o.protocols == Protocols::HttpsOnly;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https");
    // The library reads every redirect it follows (any 3xx with a Location, blanks of any
    // kind before the address), so it is the one to refuse a way down from https to http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     https_only || starts_with_ci(request.url, "https:") ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
}

// What the server's certificate (and a proxy's) is checked against.
void set_trust(CURL* easy, X509_STORE* roots, const TrustStore& trust) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (roots) {
        // The library calls this for the server's connection and for a proxy's alike.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_parsed_roots);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots);
    } else if (trust.ca_file) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, trust.ca_file->c_str());
    } else {
        // Drop the library's compiled-in bundle and let OpenSSL load the system's own places.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_system_trust_store);
    }
}

// Our own reading of the proxy variables replaces the library's (which skips HTTP_PROXY).
void set_proxy(CURL* easy, const std::string& proxy, const std::optional<std::string>& no_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void set_handlers(CURL* easy, Transfer& t) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

void set_method(CURL* easy, const TransferRequest& request) {
    if (request.method == HttpMethod::Post) {
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
}

// How the transfer ended, where it ended up, and why when it failed.
void read_outcome(CURL* easy, CURLcode rc, const Transfer& t, const char* error, TransferOutcome& out) {
    const char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) out.url = effective;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &out.redirects);
    out.status = t.final_status;
    out.head_done = t.head_done;
    out.error_text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));

    if (t.cut) {
        out.end = *t.cut;
    } else if (rc == CURLE_OK) {
        out.end = TransferEnd::Complete;
        out.error_text.clear();
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
        out.end = TransferEnd::TooManyRedirects;
        const char* next = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
        out.next_url = next ? next : out.url;
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
        out.end = TransferEnd::BadAddress;
    } else {
        out.end = TransferEnd::Failed;
    }
}

}  // namespace

TransferOutcome TransferCore::perform(const TransferRequest& request, const StreamHandlers& handlers) {
    TransferOutcome out;
    out.url = request.url;
    if (impl_->cancelled.load(std::memory_order_relaxed)) {
        out.end = TransferEnd::Cancelled;
        return out;
    }
    CURL* easy = impl_->take();
    if (!easy) {
        out.error_text = "the HTTP library cannot start a transfer";
        return out;
    }
    struct GiveBack {
        Impl& impl;
        CURL* e;
        ~GiveBack() { impl.give_back(e); }
    } give_back{*impl_, easy};

    const TransferOptions& o = impl_->options;
    SpeedFloor floor(o.stall_bytes_per_second, std::chrono::seconds(o.stall_seconds));
    Transfer t;
    t.easy = easy;
    t.handlers = &handlers;
    t.cancelled = &impl_->cancelled;
    t.floor = &floor;
    t.max_reply_bytes = request.max_reply_bytes;

    SList headers;
    headers.add("Accept: */*");
    for (const auto& h : request.headers) headers.add(h);

    char error[CURL_ERROR_SIZE] = {0};
    const std::string proxy = impl_->proxies.for_url(request.url);
    set_address(easy, request, o, headers, error);
    set_trust(easy, impl_->roots.get(), o.trust);
    set_proxy(easy, proxy, impl_->proxies.no_proxy);
    set_handlers(easy, t);
    set_method(easy, request);

    const CURLcode rc = curl_easy_perform(easy);
    read_outcome(easy, rc, t, error, out);
    return out;
}

}  // namespace mvr
