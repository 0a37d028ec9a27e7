#pragma once
// The floor of a settled cycle in plain C (settled_floor.c): for each file, the store's indexed
// look-up of its row and one `stat` of its path, on the program's own database.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct settled_floor settled_floor;

// Opens `db_path` as the program opens its store; NULL when SQLite cannot.
settled_floor* settled_floor_open(const char* db_path);
// Looks up each of the `n` files by id, the rows of each `per_page` files in one read
// transaction as a cycle reads a page, and `stat`s each path whose row names it and is no
// clash. Gives how many were so found settled, or -1 when SQLite fails.
long settled_floor_run(settled_floor* floor, const char* const* ids, const char* const* paths, size_t n,
                       size_t per_page);
void settled_floor_close(settled_floor* floor);

#ifdef __cplusplus
}
#endif
