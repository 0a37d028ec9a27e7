#include "session/job_list.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "download/local_path.h"

namespace mvr {
namespace {

// The local folder of an item's job: the root joined with the parent of its path, or none
// when the path is unsafe or empty.
std::optional<std::string> candidate_folder(const std::filesystem::path& root, std::string_view rel) {
    if (!is_safe_relative_path(rel)) return std::nullopt;
    auto parent = parent_text(rel);
    if (!parent) return std::nullopt;
    return join_local_path(root, *parent);
}

bool newer(const std::string& a, const std::string& b) {
    // std::string compares char_traits<char>, which orders as unsigned char.
    return a.compare(b) > 0;
}

// Keeps the JOB_LIST_CAP newest rows of the map.
void keep_newest(JobMap& map) {
    using It = decltype(map.rows)::iterator;
    std::vector<It> all;
    all.reserve(map.rows.size());
    for (auto it = map.rows.begin(); it != map.rows.end(); ++it) all.push_back(it);
    std::nth_element(all.begin(), all.begin() + JOB_LIST_CAP, all.end(),
                     [](It a, It b) { return newer(a->second.updated_at, b->second.updated_at); });
    for (auto it = all.begin() + JOB_LIST_CAP; it != all.end(); ++it) map.rows.erase(*it);
}

}  // namespace

void add_file_to_job_map(JobMap& map, const MirrorFileItem& item) {
    const std::string key = item.job_item_codice ? *item.job_item_codice : std::string(kNoValue);
    std::optional<std::string> folder;
    if (item.job_item_codice) folder = candidate_folder(map.root, item.suggested_local_path);
    auto [it, inserted] = map.rows.try_emplace(key);
    JobRow& row = it->second;
    if (inserted) {
        row.codice = key;
        row.job_id = item.job_id.to_string();
        row.form_nome = item.form_nome ? *item.form_nome : std::string(kNoValue);
        row.stato = item.job_item_stato ? *item.job_item_stato : std::string(kNoValue);
        row.file_count = 0;
        row.updated_at = item.file_created_at;
    }
    ++row.file_count;
    if (!row.folder && folder) row.folder = std::move(folder);
    if (newer(item.file_created_at, row.updated_at)) row.updated_at = item.file_created_at;
    if (map.rows.size() >= kJobMapRows) keep_newest(map);
}

void sort_newest_first(std::vector<JobRow>& rows) {
    std::sort(rows.begin(), rows.end(),
              [](const JobRow& a, const JobRow& b) { return newer(a.updated_at, b.updated_at); });
}

// The rows are moved out of the map; clang-tidy 14 misses a move through a structured binding.
std::vector<JobRow> job_rows_from_map(JobMap map) {  // NOLINT(performance-unnecessary-value-param)
    std::vector<JobRow> rows;
    rows.reserve(map.rows.size());
    for (auto& [key, row] : map.rows) rows.push_back(std::move(row));
    sort_newest_first(rows);
    if (rows.size() > JOB_LIST_CAP) rows.resize(JOB_LIST_CAP);
    return rows;
}

void merge_job_rows(std::vector<JobRow>& stored, std::vector<JobRow> rows) {
    for (auto& row : rows) {
        auto it = std::find_if(stored.begin(), stored.end(), [&](const JobRow& s) { return s.codice == row.codice; });
        if (it == stored.end()) {
            stored.push_back(std::move(row));
            continue;
        }
        it->codice = std::move(row.codice);
        it->job_id = std::move(row.job_id);
        it->form_nome = std::move(row.form_nome);
        it->stato = std::move(row.stato);
        it->updated_at = std::move(row.updated_at);
        if (row.folder) it->folder = std::move(row.folder);
        it->file_count = std::max(it->file_count, row.file_count);
    }
    sort_newest_first(stored);
    if (stored.size() > JOB_LIST_CAP) stored.resize(JOB_LIST_CAP);
}

}  // namespace mvr
