#pragma once
// The answer channel of one page call.

#include "errors/app_error.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace mvr::shell {

// The answer channel of one call. Copies share it; the first answer wins and later ones are
// dropped. A call whose every copy is gone unanswered is rejected with a shell text, so no
// page promise is left waiting.
class Reply {
public:
    // ok: resolve with the JSON value text; !ok: reject with it.
    using Sink = std::function<void(bool ok, const std::string& json_text)>;
    Reply(std::string command, Sink sink);

    void resolve(
        const nlohmann::ordered_json& value);  // a value that cannot be serialised rejects with the serialiser's text
    void reject(const AppError& error);
    void reject_text(const std::string& text);
    bool answered() const;
    const std::string& command() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mvr::shell
