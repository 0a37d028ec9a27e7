#pragma once
// Where a mirror page loop goes after each page: on to the next cursor, or stop because no
// cursor came, a cursor came back, or the pass reached its bound of pages.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace mvr {

// The most pages one pass reads. A backend that hands out a new cursor with every page
// would otherwise keep a pass (and the cycle around it) paging for ever. Pages hold tens to
// hundreds of files; even at 50 a page this is a million files, more than the whole history
// of the busiest lab, while an endless chain ends within minutes.
inline constexpr std::uint32_t kMaxPagesPerPass = 20000;

class CursorTrail {
public:
    enum class Step { Follow, Done, Repeated, TooMany };
    explicit CursorTrail(std::uint32_t max_pages) : max_pages_(max_pages) {}

    // After one page has been handled, with the cursor it named.
    Step after_page(const std::optional<std::string>& next) {
        ++pages_;
        if (!next) return Step::Done;
        if (seen_.contains(*next)) return Step::Repeated;
        if (pages_ >= max_pages_) return Step::TooMany;
        seen_.insert(*next);
        return Step::Follow;
    }

private:
    std::uint32_t max_pages_;
    std::uint32_t pages_ = 0;
    std::unordered_set<std::string> seen_;
};

}  // namespace mvr
