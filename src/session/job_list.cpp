/*
 * Builds the job list: each mirror item is counted into a row keyed by its job code, with texts
 * and row count bounded while items arrive; the rows are then sorted newest first and capped at
 * JOB_LIST_CAP. A later run either replaces the stored list or merges into it, keeping folders and
 * the larger file count. Newness is a plain bytewise comparison of `updated_at` texts.
 */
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
    // Returning none leaves the row's folder open, so a later item of the same job can supply it.
    if (!is_safe_relative_path(rel)) return std::nullopt;
    auto parent = parent_text(rel);
    if (!parent) return std::nullopt;
    std::string folder = join_local_path(root, *parent);
    // Too long is dropped, not cut: root "/data/" plus a 4,089-byte parent is 4,095 bytes and
    // kept; one byte more is left out.
    if (folder.size() > kJobFolderBytes) return std::nullopt;
    return folder;
}

// Strictly greater, so a text is older than any longer text it prefixes.
bool newer(std::string_view a, std::string_view b) {
    // std::string compares char_traits<char>, which orders as unsigned char.
    return a.compare(b) > 0;
}

// Keeps the JOB_LIST_CAP newest rows of the map.
void keep_newest(JobMap& map) {
    using It = decltype(map.rows)::iterator;
    // Iterators, so nth_element reorders handles without moving rows.
    std::vector<It> all;
    all.reserve(map.rows.size());
    for (auto it = map.rows.begin(); it != map.rows.end(); ++it) all.push_back(it);
    // Needs at least JOB_LIST_CAP rows; called only at kJobMapRows. Afterwards the first
    // JOB_LIST_CAP handles are the newest, in no order.
    std::nth_element(all.begin(), all.begin() + JOB_LIST_CAP, all.end(),
                     [](It a, It b) { return newer(a->second.updated_at, b->second.updated_at); });
    // Erasing from an unordered_map invalidates only the erased iterator, so the remaining handles
    // stay valid.
    for (auto it = all.begin() + JOB_LIST_CAP; it != all.end(); ++it) map.rows.erase(*it);
}

std::string_view cut_view(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    // Back to the first byte of the character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string text_or_none(const std::optional<std::string>& text) {
    return text ? std::string(cut_view(*text, kJobTextBytes)) : std::string(kNoValue);
}

}  // namespace

std::string cut_to_bytes(std::string_view text, std::size_t max) { return std::string(cut_view(text, max)); }

void add_file_to_job_map(JobMap& map, const MirrorFileItem& item) {
    // Every code-less item shares the kNoValue key, so they all count into one row.
    const std::string key = text_or_none(item.job_item_codice);
    auto [it, inserted] = map.rows.try_emplace(key);
    JobRow& row = it->second;
    // The first item of a job decides its id, form and status.
    if (inserted) {
        row.codice = key;
        row.job_id = item.job_id.to_string();
        row.form_nome = text_or_none(item.form_nome);
        row.stato = text_or_none(item.job_item_stato);
        row.file_count = 0;
        row.updated_at = cut_to_bytes(item.file_created_at, kJobTextBytes);
    }
    ++row.file_count;
    // Only rows with a real code get a folder, and the first usable path sets it.
    if (!row.folder && item.job_item_codice) row.folder = candidate_folder(map.root, item.suggested_local_path);
    if (const auto at = cut_view(item.file_created_at, kJobTextBytes); newer(at, row.updated_at)) row.updated_at = at;
    // Pruning back to JOB_LIST_CAP at 1,000 rows bounds the map's memory.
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
        // The larger count, not a sum, so a shorter run does not grow it.
        it->file_count = std::max(it->file_count, row.file_count);
    }
    // Incoming times overwrite stored ones even when older, so the order is rebuilt before
    // capping.
    sort_newest_first(stored);
    if (stored.size() > JOB_LIST_CAP) stored.resize(JOB_LIST_CAP);
}

}  // namespace mvr
