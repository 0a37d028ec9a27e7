#include "download/fetch.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "digest/digest.h"
#include "download/body_sink.h"
#include "download/copy_record.h"

namespace mvr {

bool session_still_for(const DownloadState& state, const DownloadRequest& req) {
    return !req.session_epoch || state.session_epoch.load() == *req.session_epoch;
}

namespace {

// A reply outside 2xx contributes its first 200 characters; 4 bytes hold any character.
constexpr size_t kErrorChars = 200, kErrorBytes = kErrorChars * 4;

// What one attempt gathers while the reply comes.
struct Attempt {
    int status = 0;
    std::optional<SafeFileWriter> writer;
    Sha256 hash;
    std::optional<BodySink> sink;  // after the writer and hash it uses: it ends first
    std::uint64_t received = 0;
    std::string error_body;  // start of a non-2xx body
    std::optional<AppError> failure;
};

// The size the body must have; 0 when none is announced.
std::uint64_t expected_size(const DownloadRequest& req) {
    return req.size_bytes > 0 ? static_cast<std::uint64_t>(req.size_bytes) : 0;
}

AppError size_error(const DownloadRequest& req, std::uint64_t got) {
    return AppError::io(
        fmt::format("dimensione inattesa per {}: attesi {} byte, ricevuti {}", req.filename, req.size_bytes, got));
}

// The reply's head: a 2xx status opens the temporary file the body goes to, with its hash.
bool open_body(Attempt& a, DestinationRoot& dest, const DownloadRequest& req, int status) {
    a.status = status;
    if (status < 200 || status > 299) return true;
    if (!a.hash.ok()) {
        a.failure = AppError::io("SHA-256 non disponibile");
        return false;
    }
    auto w = SafeFileWriter::open(dest.path(), req.suggested_local_path, dest.fs());
    if (!w.ok()) {
        a.failure = std::move(w).error();
        return false;
    }
    a.writer.emplace(std::move(w).value());
    a.sink.emplace(*a.writer, a.hash);
    return true;
}

// A piece of the reply: the start of an error reply's text, or bytes of the body, never more
// than announced.
bool take_piece(Attempt& a, const DownloadRequest& req, std::string_view chunk) {
    if (!a.writer) {
        const size_t room = kErrorBytes - a.error_body.size();
        a.error_body.append(chunk.substr(0, room));
        return a.error_body.size() < kErrorBytes;
    }
    a.received += chunk.size();
    const std::uint64_t expected = expected_size(req);
    if (expected > 0 && a.received > expected) {
        a.failure = size_error(req, a.received);
        return false;
    }
    if (!a.sink->append(chunk)) {
        a.failure = a.sink->finish().error();
        return false;
    }
    return true;
}

// The transfer's own failure, or the status of a reply outside 2xx with the start of its text.
std::optional<AppError> reply_error(const Attempt& a, Result<StreamOutcome>& outcome, const DownloadRequest& req) {
    // A reply outside 2xx whose body broke off still counts as that status, with an empty
    // text: a part of a body is not the server's message.
    const bool error_status = a.status != 0 && !a.writer;
    if (!outcome.ok() && !error_status) return std::move(outcome).error();
    if (a.writer) return std::nullopt;
    const char* phrase = http_reason_phrase(a.status);
    return AppError::backend(
        fmt::format("download HTTP {} {} per {}: {}", a.status, *phrase ? phrase : "<unknown status code>",
                    req.filename, outcome.ok() ? utf8::replace_invalid_subparts(a.error_body, kErrorChars) : ""));
}

// The whole body written and hashed, of the announced size and digest: its digest.
Result<std::string> checked_body(Attempt& a, const DownloadRequest& req) {
    const std::uint64_t expected = expected_size(req);
    if (expected > 0 && a.received != expected) return size_error(req, a.received);
    MVR_TRY(a.sink->finish());
    std::optional<std::string> digest = a.hash.finish();
    if (!digest) return AppError::io("SHA-256 non disponibile");
    std::string hex = std::move(*digest);
    if (req.sha256) {
        const std::string& want = *req.sha256;
        bool same = want.size() == hex.size();
        for (size_t i = 0; same && i < hex.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(want[i])) == static_cast<unsigned char>(hex[i]);
        if (!same) return AppError::io(fmt::format("sha256 mismatch per {}", req.filename));
    }
    return hex;
}

// The body takes the destination name. That happens under the db mutex after a look at the
// session, as a row is recorded: once a log-out has returned, no file of its session takes a
// name.
Result<Fetched> take_name(const DownloadState& state, Attempt& a, const std::string& local, std::string hex,
                          const DownloadRequest& req) {
    auto db = state.db.lock();
    if (!session_still_for(state, req)) return AppError::no_session();
    StoreCopyRecord record(*db, local);
    auto placed = a.writer->commit(&record);
    if (!placed.ok()) return std::move(placed).error();
    std::optional<std::string> aside;
    if (const auto& saved = a.writer->saved_aside()) aside = local.substr(0, local.rfind('/') + 1) + *saved;
    return Fetched{std::move(hex), !*placed, std::move(aside)};
}

}  // namespace

Result<Fetched> fetch_once(const DownloadState& state, DestinationRoot& dest, const std::string& local,
                           const DownloadRequest& req) {
    Attempt a;
    StreamHandlers h;
    h.on_response = [&](int status, std::optional<std::int64_t>) { return open_body(a, dest, req, status); };
    h.on_chunk = [&](std::string_view chunk) { return take_piece(a, req, chunk); };
    auto outcome = state.client->stream_get(req.url, h);
    if (a.failure) return std::move(*a.failure);
    if (auto failed = reply_error(a, outcome, req)) return std::move(*failed);
    std::string hex = MVR_TRY(checked_body(a, req));
    return take_name(state, a, local, std::move(hex), req);
}

}  // namespace mvr
