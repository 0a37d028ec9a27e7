#pragma once
// The two ways the engine speaks to the outside: events to the web interface and desktop
// notifications. The shell provides the real implementations; tests record.

#include <optional>
#include <string>
#include <string_view>

namespace mvr {

// The events the program sends to the page, by the names the page listens to. A new event is
// one name and one row of kProgramEvents here.
namespace events {
inline constexpr char kJobsUpdated[] = "jobs:updated";
inline constexpr char kSessionRestored[] = "session:restored";
inline constexpr char kAlertCollision[] = "alert:collision";
inline constexpr char kMirrorProgress[] = "mirror:progress";
inline constexpr char kMirrorHistoryDone[] = "mirror:history-done";
inline constexpr char kMirrorHistoryError[] = "mirror:history-error";
inline constexpr char kPollingChanged[] = "polling:changed";
inline constexpr char kTrayOpenSettings[] = "tray:open-settings";
inline constexpr char kTrayLogout[] = "tray:logout";
inline constexpr char kUpdateAvailable[] = "update:available";
inline constexpr char kSyncUnfetched[] = "sync:unfetched";
// Told to the shell after every completed cycle, with every clash that still stands (new or
// known, possibly none): the cause of the clash banner. No page listens to it.
inline constexpr char kStandingClashes[] = "clashes:standing";
}  // namespace events

struct ProgramEvent {
    std::string_view name;
    // A page that starts listening gets the latest payload again.
    bool kept_for_new_page = false;
};

inline constexpr ProgramEvent kProgramEvents[] = {
    {events::kJobsUpdated, true},          // the job rows, after a cycle or a link
    {events::kSessionRestored, false},     // the user, signed in again without the page
    {events::kAlertCollision, true},       // the files that clash with the user's (a banner)
    {events::kMirrorProgress, true},       // the history download's counts
    {events::kMirrorHistoryDone, false},   // the history download ended
    {events::kMirrorHistoryError, false},  // ... or failed, with the reason
    {events::kPollingChanged, false},      // paused or running again
    {events::kTrayOpenSettings, false},    // the tray's "Settings"
    {events::kTrayLogout, false},          // the tray's sign-out
    {events::kUpdateAvailable, true},      // a verified update waits (a banner)
    {events::kSyncUnfetched, true},        // the files a cycle left unfetched and why (a banner until none)
};

// Whether `event` is one of kProgramEvents whose latest payload a new page gets back.
constexpr bool kept_for_new_page(std::string_view event) {
    for (const ProgramEvent& e : kProgramEvents)
        if (e.name == event) return e.kept_for_new_page;
    return false;
}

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
