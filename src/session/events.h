#pragma once
// The two ways the engine speaks to the outside: events to the web interface and desktop
// notifications. The shell provides the real implementations; tests record.

#include <optional>
#include <string>
#include <string_view>

namespace mvr {

// Told to the shell after every completed cycle, with every clash that still stands (new or
// known, possibly none): the cause of the clash banner. No page listens to it.
inline constexpr const char* kStandingClashesEvent = "clashes:standing";

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` with its JSON payload text (for example "null" or a JSON array).
    // Answers nothing on success, else the bridge's error text.
    virtual std::optional<std::string> emit(std::string_view event, std::string_view payload_json) = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a desktop notification. Answers nothing on success, else the service's error text.
    virtual std::optional<std::string> show(std::string_view title, std::string_view body) = 0;
};

// Sinks that drop everything (a program without a window yet, benchmarks).
class NullEventSink final : public EventSink {
public:
    std::optional<std::string> emit(std::string_view, std::string_view) override { return std::nullopt; }
};
class NullNotifier final : public Notifier {
public:
    std::optional<std::string> show(std::string_view, std::string_view) override { return std::nullopt; }
};

}  // namespace mvr
