#pragma once
// The local SQLite store "synced.db": settled files and mirrored partner outputs.
// One connection for the whole program; the caller serialises every call (the db mutex).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/interface_records.h"
#include "api/sync_outcome.h"
#include "errors/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mvr {

class Database {
public:
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

private:
    explicit Database(sqlite3* handle) : db_(handle) {}
    void close();

    sqlite3* db_ = nullptr;
    // Every statement, prepared on first use and kept for the connection's life (one slot
    // for each statement of database.cpp).
    static constexpr int kStatements = 9;
    std::array<sqlite3_stmt*, kStatements> statements_{};
    std::uint64_t synced_writes_ = 0;  // rows of synced_files written through this connection

    friend Result<Database> open_database(const std::filesystem::path& path);
    friend struct DatabaseAccess;
};

// What the store knows of a settled file.
struct SyncedFileLookup {
    std::string local_path;
    bool conflict = false;  // the recorded outcome is exactly "conflict"
    bool operator==(const SyncedFileLookup&) const = default;
};

// A file as the file system tells it apart: device and inode.
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Creates the parent folders (`Io` on failure), opens or creates the file and its tables
// (`Db` on failure).
Result<Database> open_database(const std::filesystem::path& path);

// Writes the row of `file_id`, replacing any earlier one.
Result<void> record_synced_file(Database& db, const std::string& file_id, const std::string& local_path,
                                const std::string& sha256, SyncOutcome outcome, const std::string& updated_at);

// Nothing when no row has that id.
Result<std::optional<SyncedFileLookup>> lookup_synced_file(Database& db, const std::string& file_id);

// The rows of several ids, in their order, read in one read transaction: one shared lock for
// all of them instead of one for each.
Result<std::vector<std::optional<SyncedFileLookup>>> lookup_synced_files(Database& db,
                                                                         const std::vector<std::string>& ids);

// How many `synced_files` rows this connection has written so far: rows read earlier still
// stand while it has not moved (this connection is the only writer of the store).
std::uint64_t synced_file_writes(const Database& db);

// Inserts the row or updates every column but `scaricato_at`, which keeps its first value.
Result<void> upsert_partner_output(Database& db, const PartnerOutputRow& row);

// At most `limit` rows, greatest `scaricato_at` first.
Result<std::vector<PartnerOutputRow>> list_recent_partner_outputs(Database& db, std::int64_t limit);

// A download taking a file's real name by an empty file of its own, over which the whole body
// is then renamed (where the file system takes neither a no-replace rename nor a hard link):
// written down by its local path before the name is taken, and again with the empty file's
// identity once it exists. A crash in between leaves the row, by which the next pass knows an
// empty file still under that name for its own.
struct UnfinishedCopy {
    // When it was first written down (system clock, nanoseconds since 1970): the empty file it
    // made under the name dates from then. None in a row of a store from before it was kept.
    std::optional<std::int64_t> since_unix_ns;
    // None while the empty file is not made yet.
    std::optional<FileIdentity> file;
    bool operator==(const UnfinishedCopy&) const = default;
};
Result<void> record_unfinished_copy(Database& db, const std::string& local_path, const UnfinishedCopy& copy);
// Nothing when no copy to that path is written down.
Result<std::optional<UnfinishedCopy>> lookup_unfinished_copy(Database& db, const std::string& local_path);
Result<void> forget_unfinished_copy(Database& db, const std::string& local_path);

// A file the store records as written by a download: its local path and the digest it had.
struct RecordedFile {
    std::string local_path;
    std::string sha256;
};
// The files recorded as downloaded (outcome "downloaded") whose local path lies below the
// folder `folder` (its text, no trailing separator), in one read.
Result<std::vector<RecordedFile>> downloaded_files_under(Database& db, const std::string& folder);

// A standing clash's row renewed: its local digest and time, the rest as it is.
struct ConflictRenewal {
    std::string file_id;
    std::string local_path;
    std::string sha256;
    std::string updated_at;
};
// Renews the rows that still record those clashes at those paths (others are left as they are),
// all in one write transaction; how many were renewed.
Result<std::uint64_t> renew_conflicts(Database& db, const std::vector<ConflictRenewal>& rows);

}  // namespace mvr
