#pragma once
// Where a mirror page loop goes after each page: on to the next cursor, or stop because no
// cursor came, a cursor came back, or the pass reached its bound of pages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/log_escape.h"
#include "errors/app_error.h"

namespace mvr {

// The most pages one pass reads. A backend that hands out a new cursor with every page
// would otherwise keep a pass (and the cycle around it) paging for ever. Pages hold tens to
// hundreds of files; even at 50 a page this is a million files, more than the whole history
// of the busiest lab, while an endless chain ends within minutes.
inline constexpr std::uint32_t kMaxPagesPerPass = 20000;

// The longest cursor a pass sends back. A cursor names a position in the listing (an id or
// a time, perhaps signed, then encoded): tens of bytes, a few hundred at most. It goes back
// in the request line, where percent-encoding can make it three times longer, and servers
// refuse request lines beyond 8 KiB by default; a longer cursor could not be asked for
// reliably, and one near a megabyte makes the request hang or fail without an answer.
inline constexpr std::size_t kMaxCursorBytes = 2048;

// A page whose next cursor is longer than the bound is not read at all, like a page that
// does not decode.
inline bool cursor_fits(const std::optional<std::string>& next) { return !next || next->size() <= kMaxCursorBytes; }

// A cursor for the log: escaped as the backend's text it is, "-" for none.
inline std::string cursor_text(const std::optional<std::string>& cursor) {
    return cursor ? log_escape(*cursor) : std::string("-");
}

// The names a pass logs its pages under: the endpoint's ("mirror", "outputs/mirror") for a page
// refused or a stop of the paging, the pass's own ("lavori", "output partner") for each page
// read. Not the endpoint's for the pages: the endpoint's lines tell what a pass did, and
// readers of the log count them.
struct PageNames {
    std::string_view endpoint;
    std::string_view pass;
};

// The first step on a page of a pass, asked with `cursor` (`days` sent only when given): a
// page whose next cursor is beyond the bound is refused, with an error in the log; a page
// taken is logged at debug with its count of items.
Result<void> take_page_logged(const PageNames& names, const std::optional<std::string>& cursor,
                              std::optional<std::uint32_t> days, std::size_t items,
                              const std::optional<std::string>& next);

class CursorTrail {
public:
    enum class Step { Follow, Done, Repeated, TooMany };
    explicit CursorTrail(std::uint32_t max_pages) : max_pages_(max_pages) {}

    // After one page has been handled, with the cursor it named.
    Step after_page(const std::optional<std::string>& next);
    // The same, with a stop other than the last page logged under the endpoint's name
    // ("mirror", "outputs/mirror"): a repeated cursor as a warning, the bound as an error.
    Step after_page_logged(const std::optional<std::string>& next, std::string_view endpoint);

private:
    // Only the SHA-256 of each cursor is kept: enough to know one again, and the same few
    // bytes whatever the backend sends.
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept {
            std::size_t h;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    std::uint32_t max_pages_;
    std::uint32_t pages_ = 0;
    std::unordered_set<Digest, DigestHash> seen_;
};

}  // namespace mvr
