#include "update/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/posix_io.h"
#include "build_settings.h"
#include "errors/speed_floor.h"

namespace mvr::update {
namespace {

CURLcode use_system_trust_store(CURL*, void* ssl_ctx, void*) {
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// What one transfer does with the body of its final reply; false stops the transfer, with
// `failure` saying why.
struct Body {
    std::function<bool(std::string_view)> take;
    std::optional<std::string> failure;
    std::uint64_t limit = 0;  // the most bytes taken; a Content-Length beyond it fails before the body
};

std::string too_large(std::uint64_t limit) { return "risposta oltre " + std::to_string(limit) + " byte"; }

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<Body*>(user);
    return body->take(std::string_view(data, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* floor = static_cast<SpeedFloor*>(user);
    return floor->too_slow(static_cast<std::uint64_t>(dlnow) + static_cast<std::uint64_t>(ulnow)) ? 1 : 0;
}

Result<long> get(const std::string& url, const HttpOptions& options, Body& body) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return AppError::io("client HTTP non disponibile");
    char error[CURL_ERROR_SIZE] = {0};
    const std::string agent = std::string("MVR-Fetchwell/") + build::kVersion;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    SpeedFloor floor(options.stall_bytes_per_second, std::chrono::seconds(options.stall_seconds));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &floor);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.limit));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        // Drop curl's compiled-in bundle and let OpenSSL load the system's own locations.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_system_trust_store);
    }
    // The library skips the bodies of the redirects it follows; the final reply's body is
    // taken only for a 2xx status.
    Body gate{[&](std::string_view chunk) {
                  long status = 0;
                  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                  return status < 200 || status > 299 || body.take(chunk);
              },
              std::nullopt};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &gate);
    CURLcode rc = curl_easy_perform(h);
    if (body.failure) return AppError::io("richiesta a " + redact_url(url) + " fallita: " + *body.failure);
    if (rc == CURLE_FILESIZE_EXCEEDED)
        return AppError::io("richiesta a " + redact_url(url) + " fallita: " + too_large(body.limit));
    if (rc != CURLE_OK) {
        std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            text = "Operation too slow. Less than " + std::to_string(options.stall_bytes_per_second) +
                   " bytes/sec transferred the last " + std::to_string(options.stall_seconds) + " seconds";
        return AppError::io("richiesta a " + redact_url(url) + " fallita: " + text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

Result<HttpReply> http_get(const std::string& url, const HttpOptions& options) {
    HttpReply reply;
    Body body;
    body.limit = options.max_description_bytes;
    body.take = [&](std::string_view chunk) {
        if (chunk.size() > options.max_description_bytes - reply.body.size()) {
            body.failure = too_large(options.max_description_bytes);
            return false;
        }
        reply.body.insert(reply.body.end(), chunk.begin(), chunk.end());
        return true;
    };
    reply.status = MVR_TRY(get(url, options, body));
    return reply;
}

Result<long> http_get_to_file(const std::string& url, const HttpOptions& options, int fd) {
    std::uint64_t written = 0;
    Body body;
    body.limit = options.max_package_bytes;
    body.take = [&](std::string_view chunk) {
        if (chunk.size() > options.max_package_bytes - written) {
            body.failure = too_large(options.max_package_bytes);
            return false;
        }
        if (int err = posix::write_all(fd, chunk); err != 0) {
            body.failure = std::string("file temporaneo del pacchetto: ") + std::strerror(err);
            return false;
        }
        written += chunk.size();
        return true;
    };
    return get(url, options, body);
}

}  // namespace mvr::update
