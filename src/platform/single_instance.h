#pragma once
// One running agent per user: the first launch holds the guard and listens; a later launch
// hands its working folder and arguments to it and ends.
//
// Names are built from the application identifier with "-sim" (the guard and its
// listening end). The hand-over text is the working folder and the arguments (the program
// path first) joined by vertical bars and ended by a NUL byte, sent with the data kind
// kHandOverKind; the receiver reads it up to the NUL, replaces invalid UTF-8 and splits it
// at every bar.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace mvr::platform {

inline constexpr uint32_t kHandOverKind = 1542;
// A question with no text: does the agent work? It answers from its main loop, 'y' once
// mark_working() was called and 'n' before; a stuck main loop does not answer at all.
inline constexpr uint32_t kWorkingQueryKind = 1543;
// The receiver reads at most this many bytes of one hand-over.
inline constexpr size_t kHandOverMaxBytes = 64 * 1024;

struct Launch {
    std::string working_dir;
    std::vector<std::string> args;  // the program path first
};

// "<working_dir>|<arg0>|<arg1>...\0"
inline std::string encode_hand_over(const Launch& l) {
    std::string s = l.working_dir;
    for (const auto& a : l.args) {
        s += '|';
        s += a;
    }
    s += '\0';
    return s;
}

// The text up to the first NUL with invalid UTF-8 replaced by U+FFFD, split at every bar:
// the first piece is the working folder, the rest the arguments.
inline Launch decode_hand_over(std::string_view data) {
    if (auto nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
    std::string text = utf8::replace_invalid_bytes(data);
    Launch l;
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t bar = text.find('|', start);
        pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    l.working_dir = pieces.front();
    l.args.assign(pieces.begin() + 1, pieces.end());
    return l;
}

struct SingleInstanceOptions {
    // How long a launch that finds the guard taken keeps trying to reach the running agent
    // before it starts as a full instance.
    std::chrono::milliseconds retry_for{3000};
    // Folder of the guard's files; empty: the user's runtime folder. Systems that name
    // their guard globally (a named mutex) ignore it.
    std::filesystem::path runtime_dir;
};

class SingleInstance {
public:
    enum class Outcome {
        First,       // this process is the agent: call listen()
        HandedOver,  // another agent took the launch: end with exit code 0
        Unguarded,   // the guard is unusable or no agent listens: start anyway
        NoAnswer,    // the running agent took the launch but did not act on it: say so, end
    };

    // Takes the guard or hands the launch over. Never throws.
    static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const Launch& launch,
                                                   Outcome& outcome, const SingleInstanceOptions& options = {});
    virtual ~SingleInstance() = default;

    // The process id of the agent that holds the guard and listens, if one does.
    static std::optional<long> holder(const std::string& identifier, const SingleInstanceOptions& options = {});

    // Asks the agent that holds the guard, when it is the process `pid`, whether it works:
    // its main loop's answer within `bound`, or none (not that agent, or its loop is stuck).
    static std::optional<bool> ask_working(const std::string& identifier, long pid, std::chrono::milliseconds bound,
                                           const SingleInstanceOptions& options = {});

    // From now on the main loop answers that this agent works (its setup is through and its
    // page or first cycle has come).
    virtual void mark_working() = 0;

    // Receives later launches of the same user; the callback runs on the main loop's thread.
    virtual void listen(std::function<void(Launch)> on_second_launch) = 0;
};

}  // namespace mvr::platform
