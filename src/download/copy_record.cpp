/*
 * Writes the unfinished-copy row to the store while the real name is being taken, and removes it
 * once the copy is filled.
 */
#include "download/copy_record.h"

#include <chrono>

#include "base/log.h"

namespace mvr {

Result<void> StoreCopyRecord::filling(std::optional<FileIdentity> file) {
    // The start time is set only on the first call, so later fillings for the same path keep the
    // original moment.
    if (!copy_.since_unix_ns)
        copy_.since_unix_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    copy_.file = file;
    return record_unfinished_copy(db_, local_, copy_);
}

void StoreCopyRecord::filled() {
    // A failed removal is only logged: the file is already filled, and filled() returns nothing.
    if (auto r = forget_unfinished_copy(db_, local_); !r.ok())
        logs::get(logs::kSession)
            ->warn("copia di {} non cancellata dall'archivio: {}", log_escape(local_),
                   log_escape(app_error_message(r.error())));
}

}  // namespace mvr
