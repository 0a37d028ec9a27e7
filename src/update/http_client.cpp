#include "update/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

#include "build_settings.h"

namespace mvr::update {
namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::vector<std::uint8_t>*>(user);
    body->insert(body->end(), data, data + size * n);
    return size * n;
}

CURLcode use_system_trust_store(CURL*, void* ssl_ctx, void*) {
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK
                                                                                : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Result<HttpReply> http_get(const std::string& url, const HttpOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return AppError::io("client HTTP non disponibile");
    HttpReply reply;
    char error[CURL_ERROR_SIZE] = {0};
    const std::string agent = std::string("MVR-Fetchwell/") + build::kVersion;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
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
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
        return AppError::io("richiesta a " + redact_url(url) + " fallita: " + text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace mvr::update
