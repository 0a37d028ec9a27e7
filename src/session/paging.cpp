#include "session/paging.h"

#include <openssl/evp.h>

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

}  // namespace mvr
