#pragma once
// The user's settings and their file "config.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "errors/app_error.h"

namespace mvr {

// The kind of a job file; the order fixes the indices.
enum class DownloadKind { Stl, Obj, Ply, Pdf, Image, Other };

inline constexpr DownloadKind kAllDownloadKinds[] = {DownloadKind::Stl, DownloadKind::Obj,   DownloadKind::Ply,
                                                     DownloadKind::Pdf, DownloadKind::Image, DownloadKind::Other};

// "stl", "obj", "ply", "pdf", "image", "other".
const char* download_kind_name(DownloadKind k);
std::optional<DownloadKind> download_kind_from_name(std::string_view name);
// All six kinds in index order.
std::vector<DownloadKind> default_download_kinds();

inline constexpr uint32_t kConfigVersion = 1;

struct Config {
    std::string root_dir;
    uint64_t poll_interval_min = 5;
    std::vector<DownloadKind> download_kinds = default_download_kinds();
    bool notifications = true;
    uint32_t sync_window_days = 30;
    bool autostart = true;
    uint32_t retention_months = 0;      // 0 keeps everything
    std::optional<std::string> locale;  // none: the system language
    bool tray_hint_shown = false;
    uint32_t config_version = kConfigVersion;
    bool operator==(const Config&) const = default;
};

// The folder names under the home folder: the default root "<home>/Mevrano" and, inside it,
// the data folder "<home>/Mevrano/.mvr" (settings, store, logs), which a sweep of the root
// leaves alone.
inline constexpr std::string_view kRootFolderName = "Mevrano";
inline constexpr std::string_view kDataFolderName = ".mvr";
// The data folder of a home folder: <home>/Mevrano/.mvr.
std::filesystem::path data_folder_for(const std::filesystem::path& home);

// The home folder joined with "Mevrano", as text (invalid Unicode becomes U+FFFD).
std::string default_root_dir(const std::filesystem::path& home);
// The same for the user's own home folder; none when the environment names none.
std::optional<std::string> default_root_dir();
// The record used when there is no usable file.
Config default_config(std::string root_dir);

// Reads a Config from a JSON text (object or array form; root_dir required, every other
// key defaults, config_version to 0). Failure texts end in " at line {} column {}".
JsonResult<Config> config_from_json(std::string_view text);
// The same from an already parsed value (a command argument), read as it stands: what its
// text would give, failure texts without a position.
JsonResult<Config> config_from_value(const nlohmann::json& value);
JsonResult<Config> config_from_value(const nlohmann::ordered_json& value);

// Compact JSON, keys in field order, locale null when unset.
std::string config_to_json(const Config& c);
nlohmann::ordered_json config_to_value(const Config& c);
// The file's text: indented by two blanks, one key a line, no final line break.
std::string config_file_text(const Config& c);

// Never fails: no readable UTF-8 file gives the defaults silently; a file that does not
// read gives the defaults with a warning; a file without a version is migrated and saved.
Config load_config(const std::filesystem::path& path, const std::string& default_root);
// Writes the file (creating its folder); only `Io` failures. The new text replaces the old
// one whole: it is written beside it and renamed into place.
Result<void> save_config(const std::filesystem::path& path, const Config& c);

namespace json {
DownloadKind read_download_kind(Reader& r);
// The rule of a DownloadKind field (base/json_record.h): written and read by its name.
struct Kind {
    static DownloadKind read(Reader& r) { return read_download_kind(r); }
    static nlohmann::ordered_json write(DownloadKind k) { return download_kind_name(k); }
};
}  // namespace json

}  // namespace mvr
