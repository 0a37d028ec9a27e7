#include "base/json_writer.h"

#include "base/utf8.h"

namespace mvr {

std::string dump_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        size_t prefix = 0;
        size_t len = utf8::sequence_length(p + i, n - i, &prefix);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += prefix ? prefix : 1;
        }
    }
    return out;
}

}  // namespace mvr
