#pragma once
// The store's record of a name being taken by an empty file of ours (CopyRecord): the writer
// knows no store, and the record is what lets the next pass tell a crash between the steps
// from a file of the user's.
#include <optional>
#include <string>

#include "db/database.h"
#include "download/local_path.h"
#include "errors/app_error.h"

namespace mvr {

// The taking of the real name written down in the store while it runs (SafeFileWriter::commit),
// through the store the commit holds.
class StoreCopyRecord final : public CopyRecord {
public:
    StoreCopyRecord(Database& db, const std::string& local) : db_(db), local_(local) {}
    Result<void> filling(std::optional<FileIdentity> file) override;
    void filled() override;

private:
    Database& db_;
    const std::string& local_;
    UnfinishedCopy copy_;
};

}  // namespace mvr
