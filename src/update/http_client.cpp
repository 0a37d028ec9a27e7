/*
 * Fetches a URL with two bounded HTTPS GETs: one gathers the body in memory and one streams it to
 * a descriptor. Both build a fresh transfer core per call through get, which lets only 2xx bodies
 * reach the consumer and maps each way a transfer can end to a status or an Io error. That error
 * names the redacted URL. A consumer that fails records its reason in failure, which outranks the
 * transfer's own ending.
 */
#include "update/http_client.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "base/posix_io.h"
#include "http/transfer.h"

namespace mvr::update {
namespace {

std::string too_large(std::uint64_t limit) { return "risposta oltre " + std::to_string(limit) + " byte"; }

// One GET through the transfer core, trusting the system's store (or the test build's
// file), https only. `take` gets the body of a 2xx reply, at most `limit` bytes with the
// redirects before it; false stops the transfer, with `failure` saying why.
Result<long> get(const std::string& url, const HttpOptions& options, std::uint64_t limit,
                 const std::function<bool(std::string_view)>& take, std::optional<std::string>& failure) {
    TransferOptions o;
    o.stall_bytes_per_second = options.stall_bytes_per_second;
    o.stall_seconds = options.stall_seconds;
    o.trust.ca_file = options.ca_file;
    // Redirects to plain http are refused along with the first URL.
    o.protocols = Protocols::HttpsOnly;
    auto core = TransferCore::create(std::move(o));
    if (!core) return AppError::io("client HTTP non disponibile");

    TransferRequest request;
    request.url = url;
    // The core enforces the byte bound, so the consumers need no counting of their own.
    request.max_reply_bytes = limit;
    StreamHandlers h;
    // A non-2xx status returns false, so its body never reaches take.
    h.on_response = [](int status, std::optional<std::int64_t>) { return status >= 200 && status < 300; };
    h.on_chunk = take;
    const TransferOutcome out = core->perform(request, h);
    const std::string failed = "richiesta a " + redact_url(url) + " fallita: ";
    // Checked before out.end: a take that returned false ends as StoppedByHandler, which would
    // otherwise pass for success.
    if (failure) return AppError::io(failed + *failure);
    switch (out.end) {
        case TransferEnd::Complete:
        // With no failure recorded, a stop comes from the status check, so a non-2xx reply returns
        // its status for the caller to judge.
        case TransferEnd::StoppedByHandler: return static_cast<long>(out.status);
        case TransferEnd::TooLarge: return AppError::io(failed + too_large(limit));
        case TransferEnd::TooSlow:
            // The text is built from the configured floor and window, so it matches what the core
            // enforced.
            return AppError::io(failed + "Operation too slow. Less than " +
                                std::to_string(options.stall_bytes_per_second) + " bytes/sec transferred the last " +
                                std::to_string(options.stall_seconds) + " seconds");
        case TransferEnd::RedirectBodyTooLong:
            return AppError::io(failed + "reindirizzamento con un corpo oltre " +
                                std::to_string(kMaxRedirectBodyBytes) + " byte");
        default: return AppError::io(failed + out.error_text);
    }
}

}  // namespace

Result<HttpReply> http_get(const std::string& url, const HttpOptions& options) {
    HttpReply reply;
    std::optional<std::string> failure;
    // An error from get returns at once, and reply is then never returned.
    reply.status = MVR_TRY(get(
        url, options, options.max_description_bytes,
        [&](std::string_view chunk) {
            // Chunks arrive in order and are appended, so the body is the concatenation of every
            // chunk.
            reply.body.insert(reply.body.end(), chunk.begin(), chunk.end());
            return true;
        },
        failure));
    return reply;
}

Result<long> http_get_to_file(const std::string& url, const HttpOptions& options, int fd) {
    std::optional<std::string> failure;
    // Bytes are written from the descriptor's current offset. Positioning or truncating it
    // beforehand is the caller's job.
    return get(
        url, options, options.max_package_bytes,
        [&](std::string_view chunk) {
            // write_all returns an errno. A failed write records the reason and stops the
            // transfer, so get reports the write error instead of the status.
            if (int err = posix::write_all(fd, chunk); err != 0) {
                failure = std::string("file temporaneo del pacchetto: ") + std::strerror(err);
                return false;
            }
            return true;
        },
        failure);
}

}  // namespace mvr::update
