#pragma once
// For tests: the log lines of one target, as "<level> <message>". Replaces the target's
// logger for the capture's lifetime.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace mvr::test {

struct TargetLogCapture {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    explicit TargetLogCapture(const char* target) {
        spdlog::drop(target);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%l %v");
        logger = std::make_shared<spdlog::logger>(target, sink);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    ~TargetLogCapture() { spdlog::drop(logger->name()); }
    std::string text() {
        logger->flush();
        return out.str();
    }
};

}  // namespace mvr::test
