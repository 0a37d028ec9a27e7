#pragma once
// How much a test made the process read, for tests that a step does not read a file again.

#include <cstdint>
#include <fstream>
#include <string>

namespace mvr::test {

// Bytes this process has read through system calls so far ("rchar" of /proc/self/io).
inline std::uint64_t bytes_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

}  // namespace mvr::test
