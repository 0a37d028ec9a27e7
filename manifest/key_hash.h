#pragma once
// The hash of the embedded-file table, shared by the build-time packer and the lookup.
// The packer searches for a seed and a power-of-two slot count under which every key gets a
// slot of its own, so a lookup costs one hash and at most one key comparison.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mvr::manifest {

inline std::uint64_t key_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // final mix so that the low bits depend on every byte
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

struct TableShape {
    std::uint64_t seed = 0;
    std::size_t slot_count = 1;  // a power of two
};

// Slot index of every key under `shape`, or nothing when two keys share a slot.
inline std::optional<std::vector<std::size_t>> place_keys(const std::vector<std::string_view>& keys, TableShape shape) {
    std::vector<bool> taken(shape.slot_count, false);
    std::vector<std::size_t> slots;
    slots.reserve(keys.size());
    for (auto k : keys) {
        std::size_t s = key_hash(shape.seed, k) & (shape.slot_count - 1);
        if (taken[s]) return std::nullopt;
        taken[s] = true;
        slots.push_back(s);
    }
    return slots;
}

// The first collision-free shape: slot counts from twice the key count upwards, a bounded
// number of seeds each. Keys must be distinct.
inline TableShape choose_shape(const std::vector<std::string_view>& keys) {
    TableShape shape;
    while (shape.slot_count < 2 * keys.size()) shape.slot_count *= 2;
    for (;; shape.slot_count *= 2) {
        for (shape.seed = 0; shape.seed < 4096; ++shape.seed)
            if (place_keys(keys, shape)) return shape;
    }
}

}  // namespace mvr::manifest
