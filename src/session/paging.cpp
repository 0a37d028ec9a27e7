/*
 * Checks each fetched page's next cursor against the byte bound before a pass uses the page. It
 * also tracks the cursors a pass has followed, so paging stops on a repeat or at the page bound,
 * and each stop is logged.
 */
#include "session/paging.h"

#include <openssl/evp.h>

#include "base/log.h"

namespace mvr {

Result<void> take_page_logged(const PageNames& names, const std::optional<std::string>& cursor,
                              std::optional<std::uint32_t> days, std::size_t items,
                              const std::optional<std::string>& next) {
    auto log = logs::get(logs::kSession);
    if (!cursor_fits(next)) {
        log->error("{}: cursore di {} byte oltre il limite di {}, pagina rifiutata", names.endpoint, next->size(),
                   kMaxCursorBytes);
        return AppError::network("error decoding response body");
    }
    log->debug("{}: pagina cursore={} giorni={}: {} voci, prossimo cursore={}", names.pass, cursor_text(cursor),
               days ? std::to_string(*days) : "tutti", items, cursor_text(next));
    return ok();
}

CursorTrail::Step CursorTrail::after_page(const std::optional<std::string>& next) {
    // The page is counted before any check. With a bound of 3, the third page that names a new
    // cursor returns TooMany, and its cursor is never followed.
    ++pages_;
    if (!next) return Step::Done;
    Digest d{};
    unsigned int len = 0;
    // Only when OpenSSL cannot allocate: a cursor that cannot be told apart stops the paging.
    if (EVP_Digest(next->data(), next->size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
        return Step::Repeated;
    // A repeat is reported ahead of the bound. Only a cursor that is followed is stored in seen_.
    if (seen_.contains(d)) return Step::Repeated;
    if (pages_ >= max_pages_) return Step::TooMany;
    seen_.insert(d);
    return Step::Follow;
}

CursorTrail::Step CursorTrail::after_page_logged(const std::optional<std::string>& next, std::string_view endpoint) {
    const Step step = after_page(next);
    if (step == Step::Repeated)
        logs::get(logs::kSession)->warn("{}: cursore ripetuto, interrompo la paginazione", endpoint);
    if (step == Step::TooMany)
        logs::get(logs::kSession)
            ->error("{}: raggiunto il limite di {} pagine, interrompo la paginazione", endpoint, max_pages_);
    return step;
}

}  // namespace mvr
