#pragma once
// The writer of one body as it comes: hashing and writing apart from the transfer that feeds
// them, so that a large body's digest overlaps with its receipt instead of adding to it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "download/local_path.h"
#include "errors/app_error.h"

namespace mvr {

// Hashes and writes one body. The receiving thread gathers the body in buffers of 1 MiB for
// the digest. A body within one buffer is written in one call at its end; past the first
// buffer each piece is written as it comes, while its bytes are still in the processor's
// cache (1 MiB buffers written after gathering took twice the processor time). A body larger
// than one buffer is hashed on a thread of its own, so that hashing (the slowest step on a
// processor without SHA instructions) overlaps with receiving and writing instead of adding
// to them. At most a few buffers wait at any time.
class BodySink {
public:
    BodySink(SafeFileWriter& writer, Sha256& hash) : writer_(writer), hash_(hash) { cur_.reserve(kBuffer); }
    ~BodySink() { stop(); }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // False once hashing or writing has failed; finish() then tells why.
    bool append(std::string_view chunk);
    // Everything appended is hashed and written once this succeeds.
    Result<void> finish();

private:
    static constexpr size_t kBuffer = size_t{1} << 20;
    static constexpr size_t kQueued = 4;

    // Writes bytes of the body; false (the failure kept) when that or hashing has failed.
    bool write_piece(std::string_view piece);
    void run();
    // An attempt given up half way: the thread ends without touching the digest again.
    void stop();

    SafeFileWriter& writer_;
    Sha256& hash_;
    std::vector<char> cur_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<char>> queue_;
    bool done_ = false;
    std::optional<AppError> failure_;
    std::thread worker_;
    bool direct_ = false;  // past the first buffer: each piece is written as it comes
};

}  // namespace mvr
