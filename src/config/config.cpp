#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <cerrno>
#include <type_traits>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/log_escape.h"
#include "base/posix_io.h"
#include "base/utf8.h"
#include "platform/paths.h"

namespace mvr {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using json::Reader;

namespace json {
// The settings' fields: the file's keys, in the file's order. A new setting is one line here.
template <>
struct Described<Config> {
    using T = Config;
    static constexpr const char* name = "Config";
    static constexpr RecordField<T> fields[] = {
        field<&T::root_dir, Text>("root_dir"),
        field<&T::poll_interval_min, U64>("poll_interval_min", Defaulted),
        field<&T::download_kinds, ListOf<Kind>>("download_kinds", Defaulted),
        field<&T::notifications, Bool>("notifications", Defaulted),
        field<&T::sync_window_days, U32>("sync_window_days", Defaulted),
        field<&T::autostart, Bool>("autostart", Defaulted),
        field<&T::retention_months, U32>("retention_months", Defaulted),
        field<&T::locale, Nullable<Text>>("locale", Defaulted),
        field<&T::tray_hint_shown, Bool>("tray_hint_shown", Defaulted),
        field<&T::config_version, U32>("config_version", Defaulted),
    };
};
// A member without its line here would never be saved.
static_assert(describes_every_member<Config>);
}  // namespace json

namespace {
constexpr const char* kKindNames[] = {"stl", "obj", "ply", "pdf", "image", "other"};

[[noreturn]] void unknown_kind(Reader& r, const std::string& name) {
    r.fail("unknown variant `" + name + "`, expected one of `stl`, `obj`, `ply`, `pdf`, `image`, `other`");
}

Config read_config(Reader& r) {
    Config out;
    out.config_version = 0;  // a document without the key predates versions
    json::read_fields(r, json::Described<Config>::name, json::Described<Config>::fields, out);
    return out;
}

// Whether `v` holds records or lists nested more than `limit` deep; walks without recursion.
template <typename Value>
bool nested_deeper_than(const Value& v, int limit) {
    std::vector<std::pair<const Value*, int>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [cur, depth] = todo.back();
        todo.pop_back();
        if (!cur->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *cur) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

// A value nested deeper than the reader descends is refused whole, even where the reader
// would only skip it (no settings record nests that deep), and before it is copied: copying
// a value recurses once per level.
template <typename Value>
JsonResult<Config> from_value(const Value& v) {
    if (nested_deeper_than(v, json::kMaxDepth)) return JsonResult<Config>::Failure{"recursion limit exceeded"};
    if constexpr (std::is_same_v<Value, J>)
        return json::read_value<Config>(v, read_config);
    else
        return json::read_value<Config>(J(v), read_config);
}

// The most that is read of "config.json". The file the program writes is under 1 KiB; the
// longest it can legitimately be is a `root_dir` of PATH_MAX (4096) bytes written as \u
// escapes (six bytes each), about 24 KiB, plus keys of another version. 1 MiB leaves that
// room many times over, while a bigger file (or one without an end) cannot fill the memory.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// The file's bytes, when it is a regular file of at most kMaxConfigBytes. It is opened
// without waiting (a FIFO in its place must not hold the start) and checked and read on
// that one descriptor; a link the user put there is followed, as any program would.
std::optional<std::string> read_settings_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
        ::close(fd);
        return std::nullopt;
    }
    // The size can change after the check: the read itself stops one byte past the bound.
    std::string data;
    const int err = posix::read_all(fd, data, kMaxConfigBytes + 1);
    ::close(fd);
    if (err != 0) return std::nullopt;
    if (data.size() > kMaxConfigBytes) return std::nullopt;
    return data;
}

}  // namespace

const char* download_kind_name(DownloadKind k) {
    auto i = static_cast<size_t>(k);
    return i < std::size(kKindNames) ? kKindNames[i] : "other";
}

std::optional<DownloadKind> download_kind_from_name(std::string_view name) {
    for (size_t i = 0; i < std::size(kKindNames); ++i)
        if (name == kKindNames[i]) return static_cast<DownloadKind>(i);
    return std::nullopt;
}

std::vector<DownloadKind> default_download_kinds() {
    return {std::begin(kAllDownloadKinds), std::end(kAllDownloadKinds)};
}

namespace json {
DownloadKind read_download_kind(Reader& r) {
    Reader::Kind k = r.peek_kind();
    if (k == Reader::Kind::String) {
        std::string name = r.read_string();
        auto kind = download_kind_from_name(name);
        if (!kind) unknown_kind(r, name);
        return *kind;
    }
    if (k == Reader::Kind::Object) {
        // A unit variant in map form: {"pdf": null}.
        r.begin_object();
        bool first = true;
        std::string name;
        if (!r.next_key(first, name)) r.fail("invalid value: empty map, expected enum DownloadKind");
        auto kind = download_kind_from_name(name);
        if (!kind) unknown_kind(r, name);
        if (!r.take_null()) r.fail_invalid_type("unit variant");
        std::string extra;
        if (r.next_key(first, extra)) r.fail("invalid value: map with more than one key, expected enum DownloadKind");
        r.end_object();
        return *kind;
    }
    r.fail_invalid_type("enum DownloadKind");
}
}  // namespace json

fs::path data_folder_for(const fs::path& home) { return home / kRootFolderName / kDataFolderName; }

std::string default_root_dir(const fs::path& home) {
    return utf8::replace_invalid_subparts((home / kRootFolderName).native());
}

std::optional<std::string> default_root_dir() {
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    return default_root_dir(*home);
}

Config default_config(std::string root_dir) {
    Config c;
    c.root_dir = std::move(root_dir);
    return c;
}

JsonResult<Config> config_from_json(std::string_view text) { return json::read_text<Config>(text, read_config); }
JsonResult<Config> config_from_value(const nlohmann::json& value) { return from_value(value); }
JsonResult<Config> config_from_value(const nlohmann::ordered_json& value) { return from_value(value); }

J config_to_value(const Config& c) { return json::write_fields(c, json::Described<Config>::fields); }

std::string config_to_json(const Config& c) { return dump_compact(config_to_value(c)); }

std::string config_file_text(const Config& c) {
    return config_to_value(c).dump(2, ' ', false, J::error_handler_t::replace);
}

Config load_config(const fs::path& path, const std::string& default_root) {
    auto text = read_settings_file(path);
    if (!text || !utf8::is_valid(*text)) return default_config(default_root);
    auto read = config_from_json(*text);
    if (!read.ok()) {
        logs::get(logs::kConfig)->warn("config.json illeggibile ({}), uso i default", log_escape(read.error()));
        return default_config(default_root);
    }
    Config c = std::move(read).value();
    if (c.config_version == 0) {
        c.download_kinds = default_download_kinds();
        c.config_version = kConfigVersion;
        auto saved = save_config(path, c);
        if (!saved.ok())
            logs::get(logs::kConfig)
                ->warn("migrazione config non persistita: {}", log_escape(app_error_message(saved.error())));
    }
    return c;
}

Result<void> save_config(const fs::path& path, const Config& c) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return from_io_error(ec);
    }
    std::string text;
    try {
        text = config_file_text(c);
    } catch (const std::exception& e) {
        return AppError::io(e.what());
    }

    // The new text goes to a file of its own beside the target and is renamed over it, so
    // that a crash or a second save at the same time never leaves a cut or mixed file.
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
        // A link to a settings file is kept; one to anything else (a FIFO, a device) is
        // replaced by the file, as a FIFO or a device in its place is.
        fs::path resolved = fs::canonical(path, ec);
        if (!ec && fs::is_regular_file(resolved, ec)) target = resolved;
    }
    // An existing file keeps its mode; a new one gets what an ordinary create gives (the
    // creation mode less the umask, applied by the kernel to the temporary file).
    std::optional<mode_t> kept_mode;
    {
        // A file that we may not write stays as it is, as it would with a write in place.
        // Only a regular file is opened, and without waiting: opening a FIFO for writing
        // would hold the save until a reader came.
        struct stat lst {};
        bool regular = ::lstat(target.c_str(), &lst) == 0 && S_ISREG(lst.st_mode);
        if (regular) {
            int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (probe < 0 && errno != ENOENT) return from_errno(errno);
            struct stat st {};
            if (probe >= 0 && ::fstat(probe, &st) == 0) kept_mode = st.st_mode & 07777;
            if (probe >= 0) ::close(probe);
        }
    }
    int err = posix::replace_file(target, text,
                                  kept_mode ? posix::FileMode::exactly(*kept_mode) : posix::FileMode::less_umask(0666));
    if (err != 0) return from_errno(err);
    return ok();
}

}  // namespace mvr
