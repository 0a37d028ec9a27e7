/*
 * Keeps the sync state in one SQLite file: synced files keyed by file id, partner outputs keyed by
 * output file id, and unfinished copies keyed by local path. open_database creates the parent
 * folder, opens the connection, creates the tables and adds the since_ns column to older stores.
 * Every other function works on the open Database, preparing its statement into a per-connection
 * slot on first use and resetting it and clearing its bindings when the call returns. Text columns
 * must be stored as TEXT and be valid UTF-8. A counter on the Database grows with each row written
 * to synced_files.
 */
#include "db/database.h"

#include "base/utf8.h"

#include <sqlite3.h>

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

namespace mvr {

namespace {

// Every table is created IF NOT EXISTS, so this runs harmlessly on each open of an existing store.
// The identity and time columns of unfinished_copies may be NULL.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS synced_files ("
    "file_id TEXT PRIMARY KEY, "
    "local_path TEXT NOT NULL, "
    "sha256 TEXT NOT NULL, "
    "outcome TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS partner_outputs ("
    "job_output_file_id TEXT PRIMARY KEY, "
    "job_id TEXT NOT NULL, "
    "codice TEXT, "
    "partner_nome TEXT, "
    "tipo TEXT NOT NULL, "
    "filename TEXT NOT NULL, "
    "local_path TEXT NOT NULL, "
    "caricato_at TEXT NOT NULL, "
    "scaricato_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS unfinished_copies ("
    "local_path TEXT PRIMARY KEY, "
    "dev INTEGER, "
    "ino INTEGER, "
    "since_ns INTEGER);";

// A store from before the copy's time was kept gains its column; its rows read as having none.
constexpr const char* kHasCopySince = "SELECT 1 FROM pragma_table_info('unfinished_copies') WHERE name = 'since_ns'";
// Runs only after has_copy_since has found no since_ns column.
constexpr const char* kAddCopySince = "ALTER TABLE unfinished_copies ADD COLUMN since_ns INTEGER";

// INSERT OR REPLACE swaps the whole row for a file id that is already present.
constexpr const char* kRecordSyncedFile =
    "INSERT OR REPLACE INTO synced_files (file_id, local_path, sha256, outcome, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kLookupSyncedFile = "SELECT local_path, outcome FROM synced_files WHERE file_id = ?1";
// On conflict every column except scaricato_at is overwritten, so the first download time of an
// output stays.
constexpr const char* kUpsertPartnerOutput =
    "INSERT INTO partner_outputs (job_output_file_id, job_id, codice, partner_nome, tipo, filename, local_path, "
    "caricato_at, scaricato_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(job_output_file_id) DO UPDATE SET "
    "job_id = excluded.job_id, codice = excluded.codice, partner_nome = excluded.partner_nome, "
    "tipo = excluded.tipo, filename = excluded.filename, local_path = excluded.local_path, "
    "caricato_at = excluded.caricato_at";
// Rows come newest first by scaricato_at. In SQLite a negative LIMIT sets no bound.
constexpr const char* kListPartnerOutputs =
    "SELECT job_output_file_id, job_id, codice, partner_nome, tipo, filename, local_path, caricato_at, scaricato_at "
    "FROM partner_outputs ORDER BY scaricato_at DESC LIMIT ?1";

constexpr const char* kRecordCopy =
    "INSERT OR REPLACE INTO unfinished_copies (local_path, dev, ino, since_ns) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kLookupCopy = "SELECT dev, ino, since_ns FROM unfinished_copies WHERE local_path = ?1";
constexpr const char* kForgetCopy = "DELETE FROM unfinished_copies WHERE local_path = ?1";
// The paths below a folder sort between "<folder>/" and "<folder>0", the byte after '/'.
constexpr const char* kDownloadedUnder =
    "SELECT local_path, sha256 FROM synced_files WHERE outcome = 'downloaded' AND local_path >= ?1 AND "
    "local_path < ?2";
// Only a row that still holds that clash: another pass may have settled it meanwhile.
constexpr const char* kRenewConflict =
    "UPDATE synced_files SET sha256 = ?3, updated_at = ?4 WHERE file_id = ?1 AND local_path = ?2 AND "
    "outcome = 'conflict'";

// Gives "Error code N: " followed by SQLite's generic text for the code, for use where no
// connection message is available.
std::string code_text(int rc) { return "Error code " + std::to_string(rc) + ": " + sqlite3_errstr(rc); }

// SQLite's message for the call that just failed on this connection.
AppError db_error(sqlite3* db, int rc) {
    // The connection may be null. An empty message falls back to the code text.
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    if (msg && *msg) return AppError::db(msg);
    return AppError::db(code_text(rc));
}

// Any type other than the four listed is named "Blob".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

// A column read as text; any other stored type fails.
Result<std::string> required_text(sqlite3_stmt* st, int index) {
    // NULL fails here like any other non-text type. optional_text filters NULL out before calling
    // this.
    int type = sqlite3_column_type(st, index);
    if (type != SQLITE_TEXT) {
        const char* name = sqlite3_column_name(st, index);
        return AppError::db(std::string("Invalid column type ") + type_name(type) +
                            " at index: " + std::to_string(index) + ", name: " + (name ? name : ""));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
    int len = sqlite3_column_bytes(st, index);
    // A null text pointer reads as an empty string.
    std::string value = data ? std::string(data, static_cast<std::size_t>(len)) : std::string();
    // SQLite does not check that stored text is UTF-8, so bytes that are not valid UTF-8 fail here
    // with a conversion error.
    if (!utf8::is_valid(value))
        return AppError::db("Conversion error from type Text at index: " + std::to_string(index) +
                            ", invalid UTF-8 text");
    return value;
}

// As above, with NULL read as an absent value.
Result<std::optional<std::string>> optional_text(sqlite3_stmt* st, int index) {
    if (sqlite3_column_type(st, index) == SQLITE_NULL) return std::optional<std::string>();
    auto v = required_text(st, index);
    if (!v.ok()) return std::move(v).error();
    return std::optional<std::string>(std::move(v).value());
}

// Binds a text by reference: the caller's strings outlive the statement's step.
int bind_text(sqlite3_stmt* st, int index, const std::string& value) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying the text. ResetAfterUse clears
    // the binding before the caller's string can go away.
    return sqlite3_bind_text64(st, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int bind_optional_text(sqlite3_stmt* st, int index, const std::optional<std::string>& value) {
    return value ? bind_text(st, index, *value) : sqlite3_bind_null(st, index);
}

// Frees a one-off statement on every path. Finalizing a null statement does nothing.
struct Finalize {
    sqlite3_stmt* st;
    ~Finalize() { sqlite3_finalize(st); }
};

// A cached statement goes back to its unbound state after every use.
struct ResetAfterUse {
    sqlite3_stmt* st;
    ~ResetAfterUse() {
        // Reset ends any pending step, and clear_bindings turns every parameter back to NULL,
        // which drops the pointers to the caller's strings.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

// A Database that has been closed or moved from reports SQLITE_MISUSE's text.
AppError closed_connection() { return AppError::db(code_text(SQLITE_MISUSE)); }

Result<bool> has_copy_since(sqlite3* h) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(h, kHasCopySince, -1, &st, nullptr);
    // Constructed before the rc check so that the statement is finalized on every return,
    // including a failed prepare.
    Finalize fin{st};
    if (rc != SQLITE_OK) return db_error(h, rc);
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return db_error(h, rc);
    return rc == SQLITE_ROW;
}

Result<void> add_copy_since(sqlite3* h) {
    // MVR_TRY returns the lookup's error straight away. A column that is already there needs no
    // change.
    if (MVR_TRY(has_copy_since(h))) return ok();
    const int rc = sqlite3_exec(h, kAddCopySince, nullptr, nullptr, nullptr);
    // Another connection may have added it meanwhile.
    if (rc != SQLITE_OK && !MVR_TRY(has_copy_since(h))) return db_error(h, rc);
    return ok();
}

// The statements kept on the connection, by slot.
enum Statement : int {
    kRecord,
    kLookup,
    kUpsertPartner,
    kList,
    kRecordCopyStmt,
    kLookupCopyStmt,
    kForgetCopyStmt,
    kDownloadedUnderStmt,
    kRenewConflictStmt
};
constexpr std::array kStatementText = {kRecordSyncedFile,   kLookupSyncedFile, kUpsertPartnerOutput,
                                       kListPartnerOutputs, kRecordCopy,       kLookupCopy,
                                       kForgetCopy,         kDownloadedUnder,  kRenewConflict};

}  // namespace

// Gives the free functions in this file the connection handle, the statement slots and the write
// counter of a Database.
struct DatabaseAccess {
    static_assert(kStatementText.size() == Database::kStatements);
    static sqlite3* handle(Database& db) { return db.db_; }
    static std::uint64_t& synced_writes(Database& db) { return db.synced_writes_; }
    static std::uint64_t synced_writes(const Database& db) { return db.synced_writes_; }

    // Prepared on first use; the caller resets it after use (ResetAfterUse).
    static Result<sqlite3_stmt*> cached(Database& db, Statement which) {
        // A reference to the slot, so a newly prepared statement is stored in the Database and
        // reused on later calls.
        sqlite3_stmt*& slot = db.statements_[static_cast<size_t>(which)];
        if (slot) return slot;
        sqlite3_stmt* st = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused many
        // times.
        int rc = sqlite3_prepare_v3(db.db_, kStatementText[static_cast<size_t>(which)], -1, SQLITE_PREPARE_PERSISTENT,
                                    &st, nullptr);
        if (rc != SQLITE_OK) {
            // Frees anything a failed prepare left behind. The slot stays null, so the next call
            // tries again.
            sqlite3_finalize(st);
            return db_error(db.db_, rc);
        }
        slot = st;
        return st;
    }
};

// The source is left with a null handle, empty slots and a zero count, so its destructor closes
// nothing.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statements_(std::exchange(other.statements_, {})),
      synced_writes_(std::exchange(other.synced_writes_, 0)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // The connection held now is closed before the other one is taken over.
        close();
        db_ = std::exchange(other.db_, nullptr);
        statements_ = std::exchange(other.statements_, {});
        synced_writes_ = std::exchange(other.synced_writes_, 0);
    }
    return *this;
}

Database::~Database() { close(); }

// Statements are finalized before the connection is closed, because SQLite refuses to close a
// connection with unfinalized statements.
void Database::close() {
    for (sqlite3_stmt*& st : statements_) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

Result<Database> open_database(const std::filesystem::path& path) {
    // A bare file name has no parent, so no folder is created.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // The start fails on this text: it names the folder, which the system's does not.
        if (ec) return AppError::io(from_io_error(ec).text() + ": " + path.parent_path().string());
    }

    sqlite3* handle = nullptr;
    // SQLITE_OPEN_URI also accepts a "file:" URI as the path. SQLITE_OPEN_NOMUTEX opens the
    // connection without its own mutex, so one Database must not be used from several threads at
    // once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may return a handle even when the open fails. It is read for its message and then
        // closed, and closing a null handle does nothing.
        const char* msg = handle ? sqlite3_errmsg(handle) : nullptr;
        std::string text = (msg && *msg) ? std::string(msg) : code_text(rc);
        sqlite3_close(handle);
        return AppError::db(text + ": " + path.string());
    }
    // Ownership passes to the Database at once, so every later failure closes the connection when
    // db is destroyed.
    Database db(handle);
    // With extended result codes on, errors carry their finer SQLite codes.
    sqlite3_extended_result_codes(handle, 1);
    // Waits up to 5000 ms for locks held by other connections before a call fails as busy.
    rc = sqlite3_busy_timeout(handle, 5000);
    if (rc != SQLITE_OK) return db_error(handle, rc);

    char* err = nullptr;
    // sqlite3_exec runs every statement in the schema string. Its error message is allocated by
    // SQLite and must be freed with sqlite3_free.
    rc = sqlite3_exec(handle, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = (err && *err) ? std::string(err) : code_text(rc);
        sqlite3_free(err);
        return AppError::db(text + ": " + path.string());  // `db` closes the connection on the way out
    }
    // Errors from the column upgrade carry the store's path, like the schema errors above.
    if (auto added = add_copy_since(handle); !added.ok()) {
        return AppError::db(added.error().text() + ": " + path.string());
    }
    return db;
}

Result<void> record_synced_file(Database& db, const std::string& file_id, const std::string& local_path,
                                const std::string& sha256, SyncOutcome outcome, const std::string& updated_at) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    // Held in a local variable because the text is bound without a copy and must live until the
    // step.
    const std::string outcome_text = sync_outcome_text(outcome);
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kRecord));
    // Declared right after the statement is obtained, so that every return below resets it.
    ResetAfterUse reset{st};
    int rc = SQLITE_OK;
    if ((rc = bind_text(st, 1, file_id)) != SQLITE_OK || (rc = bind_text(st, 2, local_path)) != SQLITE_OK ||
        (rc = bind_text(st, 3, sha256)) != SQLITE_OK || (rc = bind_text(st, 4, outcome_text)) != SQLITE_OK ||
        (rc = bind_text(st, 5, updated_at)) != SQLITE_OK)
        return db_error(h, rc);
    rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return db_error(h, rc);
    // Counted only after the step has succeeded.
    ++DatabaseAccess::synced_writes(db);
    return ok();
}

namespace {

// file_id is the primary key, so at most one row comes back. Only the outcome text "conflict" sets
// the flag, and every other outcome leaves it false.
Result<std::optional<SyncedFileLookup>> lookup_one(sqlite3* h, sqlite3_stmt* st, const std::string& file_id) {
    ResetAfterUse reset{st};
    int rc = bind_text(st, 1, file_id);
    if (rc != SQLITE_OK) return db_error(h, rc);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return std::optional<SyncedFileLookup>();
    if (rc != SQLITE_ROW) return db_error(h, rc);
    std::string local_path = MVR_TRY(required_text(st, 0));
    std::string outcome = MVR_TRY(required_text(st, 1));
    return std::optional<SyncedFileLookup>(SyncedFileLookup{std::move(local_path), outcome == "conflict"});
}

}  // namespace

// Shares the kLookup slot with lookup_synced_files.
Result<std::optional<SyncedFileLookup>> lookup_synced_file(Database& db, const std::string& file_id) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kLookup));
    return lookup_one(h, st, file_id);
}

Result<std::vector<std::optional<SyncedFileLookup>>> lookup_synced_files(Database& db,
                                                                         const std::vector<std::string>& ids) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kLookup));
    std::vector<std::optional<SyncedFileLookup>> rows;
    rows.reserve(ids.size());
    // Every lookup runs inside one transaction, so the whole batch sees a single state of the
    // table. The results are in the same order as ids, with nothing for an id that has no row.
    int rc = sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return db_error(h, rc);
    for (const auto& id : ids) {
        auto row = lookup_one(h, st, id);
        if (!row.ok()) {
            AppError e = std::move(row).error();
            // The rollback's own result is ignored, so the error of the first failed lookup is the
            // one returned.
            sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
            return e;
        }
        rows.push_back(std::move(row).value());
    }
    rc = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        AppError e = db_error(h, rc);
        // If the commit fails, the transaction is rolled back so that none stays open on the
        // connection.
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
    }
    return rows;
}

// Counts writes made through this Database object, not changes made by other connections.
std::uint64_t synced_file_writes(const Database& db) { return DatabaseAccess::synced_writes(db); }

Result<void> upsert_partner_output(Database& db, const PartnerOutputRow& row) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kUpsertPartner));
    ResetAfterUse reset{st};
    int rc = SQLITE_OK;
    // codice and partner_nome go in as NULL when they are absent.
    if ((rc = bind_text(st, 1, row.job_output_file_id)) != SQLITE_OK ||
        (rc = bind_text(st, 2, row.job_id)) != SQLITE_OK || (rc = bind_optional_text(st, 3, row.codice)) != SQLITE_OK ||
        (rc = bind_optional_text(st, 4, row.partner_nome)) != SQLITE_OK ||
        (rc = bind_text(st, 5, row.tipo)) != SQLITE_OK || (rc = bind_text(st, 6, row.filename)) != SQLITE_OK ||
        (rc = bind_text(st, 7, row.local_path)) != SQLITE_OK || (rc = bind_text(st, 8, row.caricato_at)) != SQLITE_OK ||
        (rc = bind_text(st, 9, row.scaricato_at)) != SQLITE_OK)
        return db_error(h, rc);
    rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) return db_error(h, rc);
    return ok();
}

Result<std::vector<PartnerOutputRow>> list_recent_partner_outputs(Database& db, std::int64_t limit) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kList));
    ResetAfterUse reset{st};
    // The limit is bound as a 64-bit integer and passed to SQLite unchanged.
    int rc = sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(limit));
    if (rc != SQLITE_OK) return db_error(h, rc);
    std::vector<PartnerOutputRow> rows;
    // A bad column returns from inside the loop. ResetAfterUse still resets the statement, and the
    // rows gathered so far are discarded.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        PartnerOutputRow row;
        row.job_output_file_id = MVR_TRY(required_text(st, 0));
        row.job_id = MVR_TRY(required_text(st, 1));
        row.codice = MVR_TRY(optional_text(st, 2));
        row.partner_nome = MVR_TRY(optional_text(st, 3));
        row.tipo = MVR_TRY(required_text(st, 4));
        row.filename = MVR_TRY(required_text(st, 5));
        row.local_path = MVR_TRY(required_text(st, 6));
        row.caricato_at = MVR_TRY(required_text(st, 7));
        row.scaricato_at = MVR_TRY(required_text(st, 8));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return db_error(h, rc);
    return rows;
}

namespace {

// One statement on `local_path` (and, for a record, the copy), each row handed to `on_row`.
template <typename OnRow>
Result<void> run_on_copy(Database& db, Statement which, const std::string& local_path, const UnfinishedCopy& copy,
                         OnRow on_row) {
    // Serves all three copy statements: record, lookup and forget each pass their own slot and a
    // row handler.
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, which));
    ResetAfterUse reset{st};
    int rc = SQLITE_OK;
    if ((rc = bind_text(st, 1, local_path)) != SQLITE_OK) return db_error(h, rc);
    const auto bind_int = [&](int index, std::optional<sqlite3_int64> v) {
        return v ? sqlite3_bind_int64(st, index, *v) : sqlite3_bind_null(st, index);
    };
    // Only the record statement has four parameters. Lookup and forget bind just the path, so the
    // copy they pass is empty and not read.
    if (sqlite3_bind_parameter_count(st) >= 4) {
        // An identity is stored as the 64-bit pattern of the unsigned value, read back the same way.
        const auto& f = copy.file;
        // A missing file identity binds dev and ino as NULL, and a missing time binds since_ns as
        // NULL.
        if ((rc = bind_int(2, f ? std::optional(static_cast<sqlite3_int64>(f->dev)) : std::nullopt)) != SQLITE_OK ||
            (rc = bind_int(3, f ? std::optional(static_cast<sqlite3_int64>(f->ino)) : std::nullopt)) != SQLITE_OK ||
            (rc = bind_int(4, copy.since_unix_ns)) != SQLITE_OK)
            return db_error(h, rc);
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) on_row(st);
    // A row handler cannot fail, so any error comes from the step itself.
    if (rc != SQLITE_DONE) return db_error(h, rc);
    return ok();
}

}  // namespace

Result<void> record_unfinished_copy(Database& db, const std::string& local_path, const UnfinishedCopy& copy) {
    // An INSERT returns no rows, so the handler does nothing.
    return run_on_copy(db, kRecordCopyStmt, local_path, copy, [](sqlite3_stmt*) {});
}

Result<std::optional<UnfinishedCopy>> lookup_unfinished_copy(Database& db, const std::string& local_path) {
    std::optional<UnfinishedCopy> found;
    // local_path is the primary key, so the handler runs at most once. No row leaves found empty.
    MVR_TRY(run_on_copy(db, kLookupCopyStmt, local_path, {}, [&](sqlite3_stmt* st) {
        const auto is_int = [&](int i) { return sqlite3_column_type(st, i) == SQLITE_INTEGER; };
        UnfinishedCopy& copy = found.emplace();
        // A file identity is set only when both dev and ino are integers. A row with either one
        // NULL has no identity.
        if (is_int(0) && is_int(1))
            copy.file = FileIdentity{static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)),
                                     static_cast<std::uint64_t>(sqlite3_column_int64(st, 1))};
        // Rows from a store from before the since_ns column was added hold NULL here, so no time
        // is set.
        if (is_int(2)) copy.since_unix_ns = sqlite3_column_int64(st, 2);
    }));
    return found;
}

Result<void> forget_unfinished_copy(Database& db, const std::string& local_path) {
    // Deleting a path that has no row still succeeds.
    return run_on_copy(db, kForgetCopyStmt, local_path, {}, [](sqlite3_stmt*) {});
}

Result<std::vector<RecordedFile>> downloaded_files_under(Database& db, const std::string& folder) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kDownloadedUnderStmt));
    ResetAfterUse reset{st};
    int rc = SQLITE_OK;
    // For the folder "a/b" the bounds are "a/b/" and "a/b0". This keeps "a/b/c" and "a/b/x/y", and
    // leaves out "a/b.txt" ('.' sorts before '/') and "a/bc" ('c' sorts after '0').
    const std::string from = folder + '/', to = folder + '0';
    if ((rc = bind_text(st, 1, from)) != SQLITE_OK || (rc = bind_text(st, 2, to)) != SQLITE_OK) return db_error(h, rc);
    std::vector<RecordedFile> out;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        RecordedFile f;
        f.local_path = MVR_TRY(required_text(st, 0));
        f.sha256 = MVR_TRY(required_text(st, 1));
        out.push_back(std::move(f));
    }
    if (rc != SQLITE_DONE) return db_error(h, rc);
    return out;
}

Result<std::uint64_t> renew_conflicts(Database& db, const std::vector<ConflictRenewal>& rows) {
    sqlite3* h = DatabaseAccess::handle(db);
    if (!h) return closed_connection();
    // An empty list returns 0 without preparing the statement or opening a transaction.
    if (rows.empty()) return std::uint64_t{0};
    sqlite3_stmt* st = MVR_TRY(DatabaseAccess::cached(db, kRenewConflictStmt));
    ResetAfterUse reset{st};
    int rc = SQLITE_OK;
    // BEGIN IMMEDIATE takes the write lock before the first update, so the whole batch waits for
    // it at most once, within the busy timeout.
    if ((rc = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) != SQLITE_OK) return db_error(h, rc);
    std::uint64_t renewed = 0;
    for (const auto& r : rows) {
        // Each row needs a reset before it can be stepped again. The new bindings replace the old
        // ones.
        sqlite3_reset(st);
        if ((rc = bind_text(st, 1, r.file_id)) != SQLITE_OK || (rc = bind_text(st, 2, r.local_path)) != SQLITE_OK ||
            (rc = bind_text(st, 3, r.sha256)) != SQLITE_OK || (rc = bind_text(st, 4, r.updated_at)) != SQLITE_OK ||
            (rc = sqlite3_step(st)) != SQLITE_DONE) {
            AppError e = db_error(h, rc);
            sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
            return e;
        }
        // Adds 1 when the row still matched as a conflict with that path, and 0 when another pass
        // had already settled it.
        renewed += static_cast<std::uint64_t>(sqlite3_changes(h));
    }
    if ((rc = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) {
        AppError e = db_error(h, rc);
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
    }
    // The write counter grows only after the commit has succeeded, by the number of rows actually
    // changed.
    DatabaseAccess::synced_writes(db) += renewed;
    return renewed;
}

}  // namespace mvr
