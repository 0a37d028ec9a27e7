#pragma once
// Event sink and notifier that remember what passed through them, for tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/events.h"

namespace mvr::test {

struct RecordedEvent {
    std::string name;
    std::string payload;  // JSON text
};

class RecordingEventSink final : public EventSink {
public:
    std::optional<std::string> emit(std::string_view event, std::string_view payload_json) override;
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> named(const std::string& name) const;
    // Waits (real time, bounded) until `n` events of that name have come; answers whether they did.
    bool wait_for(const std::string& name, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Every later emit fails with this text.
    void fail_with(std::string text);

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> failure_;
};

struct RecordedNotification {
    std::string title;
    std::string body;
};

class RecordingNotifier final : public Notifier {
public:
    std::optional<std::string> show(std::string_view title, std::string_view body) override;
    std::vector<RecordedNotification> shown() const;
    void fail_with(std::string text);

private:
    mutable std::mutex m_;
    std::vector<RecordedNotification> shown_;
    std::optional<std::string> failure_;
};

}  // namespace mvr::test
