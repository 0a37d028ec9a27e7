// The floor of a settled cycle: what a settled file costs at the least, in plain C.
#include "settled_floor.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// The look-up statement is prepared once in settled_floor_open and reused for every file through
// sqlite3_reset.
struct settled_floor {
    sqlite3* db;
    sqlite3_stmt* lookup;
};

settled_floor* settled_floor_open(const char* db_path) {
    // calloc leaves both pointers NULL, so settled_floor_close can release whatever the failed
    // open below managed to create.
    settled_floor* f = calloc(1, sizeof *f);
    if (!f) return NULL;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(db_path, &f->db, flags, NULL) != SQLITE_OK ||
        sqlite3_prepare_v2(f->db, "SELECT local_path, outcome FROM synced_files WHERE file_id = ?1", -1, &f->lookup,
                           NULL) != SQLITE_OK) {
        settled_floor_close(f);
        return NULL;
    }
    return f;
}

// 1 when the row of `id` names `path` and is no clash, 0 when not, -1 when SQLite fails.
static int settled_row(settled_floor* f, const char* id, const char* path) {
    // SQLITE_STATIC does not copy `id`; the step below reads it before this function returns.
    sqlite3_bind_text(f->lookup, 1, id, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(f->lookup);
    // No row gives 0; any code other than a row or done gives -1.
    int found = rc == SQLITE_DONE ? 0 : -1;
    if (rc == SQLITE_ROW) {
        const char* local = (const char*)sqlite3_column_text(f->lookup, 0);
        const char* outcome = (const char*)sqlite3_column_text(f->lookup, 1);
        // A NULL column, another path or the outcome "conflict" all give 0.
        found = local && outcome && strcmp(local, path) == 0 && strcmp(outcome, "conflict") != 0;
    }
    sqlite3_reset(f->lookup);
    return found;
}

long settled_floor_run(settled_floor* f, const char* const* ids, const char* const* paths, size_t n, size_t per_page) {
    unsigned char* rows = malloc(per_page ? per_page : 1);
    // A page of 0 would never advance `page`, so it is refused.
    if (!rows || per_page == 0) {
        free(rows);
        return -1;
    }
    long settled = 0;
    for (size_t page = 0; page < n; page += per_page) {
        // With n 1200 and per_page 500 the pages are 0-500, 500-1000 and 1000-1200, since 200 left
        // is under 500.
        const size_t end = n - page < per_page ? n : page + per_page;
        if (sqlite3_exec(f->db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK) {
            free(rows);
            return -1;
        }
        size_t i = page;
        for (; i < end; ++i) {
            const int found = settled_row(f, ids[i], paths[i]);
            if (found < 0) break;
            rows[i - page] = (unsigned char)found;
        }
        // A look-up that stopped early still ends the transaction, then the run gives -1.
        if (sqlite3_exec(f->db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK || i < end) {
            sqlite3_exec(f->db, "ROLLBACK", NULL, NULL, NULL);
            free(rows);
            return -1;
        }
        // Paths are stat'ed after the commit, outside the transaction, and only for rows flagged
        // 1; only regular files count.
        for (i = page; i < end; ++i) {
            struct stat st;
            if (rows[i - page] && stat(paths[i], &st) == 0 && S_ISREG(st.st_mode)) ++settled;
        }
    }
    free(rows);
    return settled;
}

void settled_floor_close(settled_floor* f) {
    if (!f) return;
    sqlite3_finalize(f->lookup);
    sqlite3_close(f->db);
    free(f);
}
