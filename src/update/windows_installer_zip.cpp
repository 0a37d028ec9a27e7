/*
 * Extracts the installer the update should run from a downloaded package. A package that is
 * already NSIS or MSI is returned whole, as a copy of its bytes. A ZIP is opened with libarchive
 * straight from memory, and its regular entries are read in order. The first entry whose content
 * classifies as NSIS or MSI is returned. A failure to open or read the archive, or a ZIP with no
 * such entry, ends in fail with a message.
 */
#include "update/install_support.h"
#include "update/windows_installer.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>

namespace mvr::update {

using install_support::archive_text;
using install_support::ArchiveReader;
using install_support::fail;

Result<WindowsInstaller> windows_installer_from_package(std::span<const std::uint8_t> package) {
    auto kind = windows_package_kind(package);
    if (!kind) return fail("tipo di pacchetto non riconosciuto");
    if (*kind != WindowsPackageKind::Zip) return WindowsInstaller{*kind, {package.begin(), package.end()}};
    ArchiveReader r;
    // Only the ZIP format is enabled on the reader.
    archive_read_support_format_zip(r.a);
    if (archive_read_open_memory(r.a, package.data(), package.size()) != ARCHIVE_OK) return fail(archive_text(r.a));
    archive_entry* e = nullptr;
    while (true) {
        int h = archive_read_next_header(r.a, &e);
        if (h == ARCHIVE_EOF) break;
        // Warnings are tolerated; any code worse than a warning aborts with libarchive's message.
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN) return fail(archive_text(r.a));
        // Directories, links and other non-regular entries are skipped without reading their data.
        if (archive_entry_filetype(e) != AE_IFREG) continue;
        std::vector<std::uint8_t> bytes;
        std::array<char, 65536> buf;
        la_ssize_t n;
        // The whole entry is read in 64 KiB chunks. A return of 0 ends the entry, and a negative
        // value is an error.
        while ((n = archive_read_data(r.a, buf.data(), buf.size())) > 0)
            bytes.insert(bytes.end(), buf.data(), buf.data() + n);
        if (n < 0) return fail(archive_text(r.a));
        auto inner = windows_package_kind(bytes);
        // A ZIP nested inside the ZIP is not opened; the loop moves on to the next entry.
        if (inner && *inner != WindowsPackageKind::Zip) return WindowsInstaller{*inner, std::move(bytes)};
    }
    return fail("l'archivio ZIP non contiene un programma di installazione");
}

}  // namespace mvr::update
