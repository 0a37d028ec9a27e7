/*
 * Swaps each named spdlog logger for a debug-level one that writes "<level> <logger>: <text>"
 * lines into a store shared with LogCapture, and puts the old loggers back in the destructor; the
 * store's mutex guards the lines against logging threads.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace mvr::test {

namespace {
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

protected:
    // Folds spdlog's levels into four words: err and critical become "error", warn and info keep
    // their names, and every other level, trace included, is written as "debug".
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const char* level = "debug";
        switch (msg.level) {
            case spdlog::level::err:
            case spdlog::level::critical: level = "error"; break;
            case spdlog::level::warn: level = "warn"; break;
            case spdlog::level::info: level = "info"; break;
            default: break;
        }
        std::string line = std::string(level) + " " + std::string(msg.logger_name.data(), msg.logger_name.size()) +
                           ": " + std::string(msg.payload.data(), msg.payload.size());
        std::lock_guard lk(store_->m);
        store_->lines.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::shared_ptr<LogCapture::Store> store_;
};
}  // namespace

LogCapture::LogCapture(std::vector<std::string> targets)
    : targets_(std::move(targets)), store_(std::make_shared<Store>()) {
    auto sink = std::make_shared<CaptureSink>(store_);
    for (const auto& t : targets_) {
        // spdlog::get gives null when no logger has that name; the null is still pushed so
        // previous_ stays index-aligned with targets_ and the destructor restores nothing for it.
        previous_.push_back(spdlog::get(t));
        // register_logger throws when the name is already taken, so the old logger is dropped
        // first.
        spdlog::drop(t);
        auto logger = std::make_shared<spdlog::logger>(t, sink);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
}

LogCapture::~LogCapture() {
    for (size_t i = 0; i < targets_.size(); ++i) {
        spdlog::drop(targets_[i]);
        if (previous_[i]) spdlog::register_logger(previous_[i]);
    }
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lk(store_->m);
    return store_->lines;
}

// Compares whole lines, so a line matches only when it is exactly `line`.
bool LogCapture::has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
}

void LogCapture::clear() {
    std::lock_guard lk(store_->m);
    store_->lines.clear();
}

}  // namespace mvr::test
