#pragma once
// Texts put together end to end into one new string, sized once. Written instead of
// `"text" + std::string(...)`: that form inserts the literal at the front of the temporary,
// and g++ 12 at -O3 warns on that insert (-Wrestrict, a false alarm on overlapping copies),
// which a Release build with warnings as errors stops on.

#include <string>
#include <string_view>

namespace mvr {

template <typename... Parts>
std::string concat(const Parts&... parts) {
    const std::string_view views[] = {std::string_view(parts)...};
    std::size_t size = 0;
    for (std::string_view v : views) size += v.size();
    std::string out;
    out.reserve(size);
    for (std::string_view v : views) out.append(v);
    return out;
}

}  // namespace mvr
