#pragma once
// 128-bit identifiers as the backend sends them.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mvr {

class Uuid {
public:
    Uuid() = default;  // all zero
    explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Reads 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in curly brackets,
    // or that form after "urn:uuid:"; digits in either case. On failure `why` (when
    // given) tells what was wrong.
    static std::optional<Uuid> parse(std::string_view text, std::string* why = nullptr);

    // 36 lower-case characters with hyphens.
    std::string to_string() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace mvr

template <>
struct std::hash<mvr::Uuid> {
    size_t operator()(const mvr::Uuid& u) const noexcept {
        size_t h = 1469598103934665603ull;
        for (uint8_t b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
