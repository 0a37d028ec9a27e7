#pragma once
// How the downloader settled a file; the text is what the `outcome` column holds.

#include <cstdint>

namespace mvr {

enum class SyncOutcome : std::uint8_t { Downloaded, Idempotent, Conflict };

constexpr const char* sync_outcome_text(SyncOutcome o) {
    switch (o) {
        case SyncOutcome::Downloaded: return "downloaded";
        case SyncOutcome::Idempotent: return "idempotent";
        case SyncOutcome::Conflict: return "conflict";
    }
    return "conflict";
}

}  // namespace mvr
