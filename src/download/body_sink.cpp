/*
 * Takes a download body in chunks, writes it through writer_ and hashes it with hash_. Chunks
 * gather in cur_ until kBuffer; that first full buffer is written at once, and from then on
 * (direct_) each chunk is written as it arrives. Each filled buffer is queued for a worker thread,
 * started when first needed, which hashes the buffers in order. Writing stays on the calling
 * thread and hashing on the worker; m_ guards queue_, done_ and failure_. finish writes what is
 * left and joins the worker; stop drops queued buffers and joins.
 */
#include "download/body_sink.h"

#include <utility>

namespace mvr {

bool BodySink::append(std::string_view chunk) {
    // In direct mode the chunk reaches the file first, and cur_ keeps it only for the hash.
    if (direct_ && !write_piece(chunk)) return false;
    cur_.insert(cur_.end(), chunk.begin(), chunk.end());
    if (cur_.size() < kBuffer) return true;
    if (!direct_) {
        if (!write_piece({cur_.data(), cur_.size()})) return false;
        direct_ = true;
    }
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(m_);
    // Back-pressure: the caller blocks while kQueued buffers wait for hashing, unless the worker
    // has failed.
    cv_.wait(lock, [&] { return queue_.size() < kQueued || failure_; });
    if (failure_) return false;
    queue_.push_back(std::move(cur_));
    cur_ = {};
    cur_.reserve(kBuffer);
    cv_.notify_all();
    return true;
}

Result<void> BodySink::finish() {
    // Before direct mode nothing has reached the file, so all of cur_ is written here; in direct
    // mode its bytes are already written and only the hash still needs them.
    const bool written = write_piece(direct_ ? std::string_view() : std::string_view(cur_.data(), cur_.size()));
    if (!worker_.joinable()) {
        if (!written) return *failure_;
        // A body that never filled a buffer is hashed on this thread, with no worker.
        if (!cur_.empty() && !hash_.update(cur_.data(), cur_.size())) return AppError::io("SHA-256 non disponibile");
        cur_.clear();
        return ok();
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        // After a failed write the leftover bytes are dropped instead of hashed.
        if (written && !cur_.empty()) queue_.push_back(std::move(cur_));
        cur_.clear();
        done_ = true;
    }
    cv_.notify_all();
    worker_.join();
    if (failure_) return *failure_;
    return ok();
}

bool BodySink::write_piece(std::string_view piece) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (failure_) return false;
    }
    if (piece.empty()) return true;
    auto r = writer_.write(piece.data(), piece.size());
    if (r.ok()) return true;
    std::lock_guard<std::mutex> lock(m_);
    failure_ = std::move(r).error();
    cur_.clear();
    return false;
}

void BodySink::run() {
    while (true) {
        std::vector<char> b;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            b = std::move(queue_.front());
            queue_.pop_front();
        }
        // Freeing a slot wakes an append that is waiting for room.
        cv_.notify_all();
        if (!hash_.update(b.data(), b.size())) {
            std::lock_guard<std::mutex> lock(m_);
            failure_ = AppError::io("SHA-256 non disponibile");
            queue_.clear();
            cv_.notify_all();
            return;
        }
    }
}

void BodySink::stop() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_);
        queue_.clear();
        done_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

}  // namespace mvr
