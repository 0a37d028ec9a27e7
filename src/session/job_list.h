#pragma once
// The job list: one row per job code, gathered from the mirror items of one run, then stored
// in the application state by replacement or merge.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/interface_records.h"

namespace mvr {

struct AppState;

inline constexpr std::size_t JOB_LIST_CAP = 500;
// Shown for a job code, form or status that the backend leaves out.
inline constexpr const char* kNoValue = "\xE2\x80\x94";  // U+2014

// The most rows a job map holds. Only the JOB_LIST_CAP newest can reach the list, so when
// the map grows to this many it keeps those and drops the rest (pruning in batches keeps
// the cost of each item constant). A dropped job cannot come back among the newest with a
// file older than the rows kept; one that comes back with a newer file starts a new row.
inline constexpr std::size_t kJobMapRows = 2 * JOB_LIST_CAP;

// The most bytes a row keeps of each text (job code, form name, status, file time): real
// ones are a few dozen bytes, so a longer text is cut on a whole character. With the row
// bound this holds the map to a few megabytes whatever the backend sends.
inline constexpr std::size_t kJobTextBytes = 1024;
// The most bytes of a row's folder: the longest path the system takes (PATH_MAX, 4,096, counts
// the terminating NUL). A longer folder could never exist, and a cut one would name another
// folder, so it is left out.
inline constexpr std::size_t kJobFolderBytes = 4095;

// `text` cut to at most `max` bytes on a whole UTF-8 character.
std::string cut_to_bytes(std::string_view text, std::size_t max);

// The rows of one run, keyed by job code.
struct JobMap {
    explicit JobMap(std::filesystem::path root_dir) : root(std::move(root_dir)) {}
    std::filesystem::path root;
    std::unordered_map<std::string, JobRow> rows;
};

// Counts one item into its job's row (every item, whatever its kind); the map then holds
// at most kJobMapRows rows, each within the text bounds above.
void add_file_to_job_map(JobMap& map, const MirrorFileItem& item);
// All rows, newest `updated_at` first, at most JOB_LIST_CAP.
std::vector<JobRow> job_rows_from_map(JobMap map);
// Replaces (`full`) or merges into the stored list; returns a copy of the stored list after it.
std::vector<JobRow> store_job_rows(AppState& state, std::vector<JobRow> rows, bool full);

// Newest first: `updated_at` compared as unsigned bytes, a prefix being the older.
void sort_newest_first(std::vector<JobRow>& rows);
// The stored-list merge on a plain list (used by store_job_rows under the jobs mutex).
void merge_job_rows(std::vector<JobRow>& stored, std::vector<JobRow> rows);

}  // namespace mvr
