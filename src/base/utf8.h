#pragma once
// UTF-8 checks shared by the reader and the writers.
#include <cstddef>

namespace mvr::utf8 {
// Length of the well-formed sequence at `p` (at most `avail` bytes), or 0 when it is not
// well-formed; `*valid_prefix` gets how many bytes belong to the broken start.
size_t sequence_length(const unsigned char* p, size_t avail, size_t* valid_prefix = nullptr);
}  // namespace mvr::utf8
