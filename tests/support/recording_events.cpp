/*
 * Two test doubles, an event sink and a notifier, record each call in order under their own mutex
 * and answer it with failure_, which is empty until fail_with sets a text that every later call
 * then returns as its failure.
 */
#include "support/recording_events.h"

namespace mvr::test {

std::optional<std::string> RecordingEventSink::emit(std::string_view event, std::string_view payload_json) {
    std::lock_guard lk(m_);
    events_.push_back({std::string(event), std::string(payload_json)});
    // Wakes wait_for, which recounts events of its name after each emit.
    cv_.notify_all();
    return failure_;
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
    std::lock_guard lk(m_);
    return events_;
}

std::vector<RecordedEvent> RecordingEventSink::named(const std::string& name) const {
    std::lock_guard lk(m_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

bool RecordingEventSink::wait_for(const std::string& name, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(m_);
    // Gives false if fewer than n events named `name` have arrived by the limit; events recorded
    // before the call count too.
    return cv_.wait_for(lk, limit, [&] {
        std::size_t c = 0;
        for (const auto& e : events_)
            if (e.name == name) ++c;
        return c >= n;
    });
}

void RecordingEventSink::fail_with(std::string text) {
    std::lock_guard lk(m_);
    failure_ = std::move(text);
}

std::optional<std::string> RecordingNotifier::show(std::string_view title, std::string_view body) {
    std::lock_guard lk(m_);
    shown_.push_back({std::string(title), std::string(body)});
    return failure_;
}

std::vector<RecordedNotification> RecordingNotifier::shown() const {
    std::lock_guard lk(m_);
    return shown_;
}

void RecordingNotifier::fail_with(std::string text) {
    std::lock_guard lk(m_);
    failure_ = std::move(text);
}

}  // namespace mvr::test
