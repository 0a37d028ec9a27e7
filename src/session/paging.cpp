#include "session/paging.h"

#include <openssl/evp.h>

#include "base/log.h"

namespace mvr {

CursorTrail::Step CursorTrail::after_page(const std::optional<std::string>& next) {
    ++pages_;
    if (!next) return Step::Done;
    Digest d{};
    unsigned int len = 0;
    // Only when OpenSSL cannot allocate: a cursor that cannot be told apart stops the paging.
    if (EVP_Digest(next->data(), next->size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
        return Step::Repeated;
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
