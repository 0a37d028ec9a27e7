/*
 * Every Reply copy shares one State, and each way of answering swaps `answered` to true before it
 * calls the sink. So whichever of resolve, reject, reject_text or the State destructor comes first
 * is the only one delivered. The destructor runs once the last copy is released and rejects with a
 * text naming the command.
 */
#include "shell/reply.h"

#include <atomic>

namespace mvr::shell {
using json = nlohmann::ordered_json;

struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
    ~State() {
        if (!answered.exchange(true) && sink)
            sink(false, json("Command " + command + " ended without an answer").dump());
    }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void Reply::resolve(const json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const json::exception& e) {
        reject_text(e.what());
        return;
    }
    if (!state_->answered.exchange(true)) state_->sink(true, text);
}

void Reply::reject(const AppError& error) {
    if (!state_->answered.exchange(true)) state_->sink(false, serialize_app_error(error));
}

void Reply::reject_text(const std::string& text) {
    std::string v;
    try {
        v = json(text).dump();
    } catch (const json::exception&) {
        // Text with invalid UTF-8 makes the strict dump throw. The replace handler puts the
        // replacement character in place of the bad bytes, so a JSON string is still sent.
        v = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (!state_->answered.exchange(true)) state_->sink(false, v);
}

bool Reply::answered() const { return state_->answered.load(); }
const std::string& Reply::command() const { return state_->command; }

}  // namespace mvr::shell
