#pragma once
// UTF-8 checks shared by the JSON reader and writers, the settings file, the store and the
// commands: well-formed means no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace mvr::utf8 {
// Length of the well-formed sequence at `p` (at most `avail` bytes), or 0 when it is not
// well-formed; `*valid_prefix` gets how many bytes belong to the broken start.
size_t sequence_length(const unsigned char* p, size_t avail, size_t* valid_prefix = nullptr);

// Whether all of `s` is well-formed UTF-8.
bool is_valid(std::string_view s);
}  // namespace mvr::utf8
