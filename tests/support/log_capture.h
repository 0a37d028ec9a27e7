/*
 * Adds one shared sink to each of the loggers logs::get gives for kLib, kSession and kRetention,
 * raising them to debug, and removes it in the destructor while leaving their other sinks in
 * place. Each message becomes a line of spdlog's own level name, logger name and text, and
 * lines(), count() and has() work on copies of those lines.
 */
#pragma once
// For tests: collects the lines that the engine's loggers write, as "<level> <target>: <text>".
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace mvr::test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        for (const char* t : kTargets) {
            auto l = logs::get(t);
            l->set_level(spdlog::level::debug);
            l->sinks().push_back(sink_);
        }
    }
    ~LogCapture() {
        for (const char* t : kTargets) {
            auto l = logs::get(t);
            auto& s = l->sinks();
            // Erase-remove takes out every copy of this capture's sink pointer and no other sink.
            s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
        }
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(sink_->m);
        return sink_->lines;
    }
    // Number of lines that contain `part`.
    size_t count(const std::string& part) const {
        // Searches a copy, so the lock is not held while matching substrings.
        auto l = lines();
        return std::count_if(l.begin(), l.end(),
                             [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    void clear() {
        std::lock_guard<std::mutex> lock(sink_->m);
        sink_->lines.clear();
    }

private:
    static constexpr const char* kTargets[] = {logs::kLib, logs::kSession, logs::kRetention};
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        // base_sink locks its own mutex around sink_it_, but lines() and clear() read outside that
        // path, so the lines need this separate lock.
        mutable std::mutex m;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line = std::string(spdlog::level::to_string_view(msg.level).data(),
                                           spdlog::level::to_string_view(msg.level).size()) +
                               " " + std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                               std::string(msg.payload.data(), msg.payload.size());
            std::lock_guard<std::mutex> lock(m);
            lines.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace mvr::test
