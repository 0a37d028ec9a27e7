#pragma once
// Captures the log lines of some targets while it lives: each line as
// "<level> <target>: <message>" with the levels error, warn, info, debug.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace mvr::test {

class LogCapture {
public:
    // Registers a capturing logger under each target name (replacing any registered one).
    explicit LogCapture(std::vector<std::string> targets = {"mvr_fetchwell_lib", "mvr_fetchwell_lib::session"});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    void clear();

    struct Store {
        mutable std::mutex m;
        std::vector<std::string> lines;
    };

private:
    std::vector<std::string> targets_;
    std::vector<std::shared_ptr<spdlog::logger>> previous_;
    std::shared_ptr<Store> store_;
};

}  // namespace mvr::test
