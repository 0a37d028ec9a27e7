#pragma once
// Pieces shared by the installers of the update packages: the failure text and reading a
// package archive with libarchive.
#include "errors/app_error.h"

#include <archive.h>

#include <string>

namespace mvr::update::install_support {

inline AppError fail(const std::string& why) {
    return AppError::io("installazione dell'aggiornamento fallita: " + why);
}

// An archive reader that is freed with its owner.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

// The reader's last error, or a general text when it has none.
inline std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "archivio illeggibile";
}

}  // namespace mvr::update::install_support
