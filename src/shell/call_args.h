#pragma once
// The readers of a page call's arguments, each by its key.

#include "config/config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mvr::shell {

// Argument reading; a failure is the shell's rejection text naming the key and the command.
struct ArgError {
    std::string text;
};
template <typename T>
using Arg = std::variant<T, ArgError>;
Arg<std::string> read_string(const nlohmann::ordered_json& args, const char* key, const char* command);
Arg<bool> read_bool(const nlohmann::ordered_json& args, const char* key, const char* command);
Arg<uint64_t> read_u64(const nlohmann::ordered_json& args, const char* key, const char* command);
// The settings record: an object or the array form, read as settings.
Arg<Config> read_config(const nlohmann::ordered_json& args, const char* key, const char* command);
// The readers below never fail: what does not fit is taken as missing.
// A string, or none.
Arg<std::optional<std::string>> read_optional_string(const nlohmann::ordered_json& args, const char* key,
                                                     const char* command);
// Any value as its JSON text, "null" when missing; bytes that are not UTF-8 are replaced.
struct JsonText {
    std::string text;
};
Arg<JsonText> read_json_text(const nlohmann::ordered_json& args, const char* key, const char* command);
// The options record of a file dialog; a member of another type counts as missing, a filter
// that is no record as none.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};
struct FileDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
    std::vector<FileFilter> filters;
};
Arg<FileDialogOptions> read_file_dialog_options(const nlohmann::ordered_json& args, const char* key,
                                                const char* command);

// How an argument is read: by the reader of the same name above.
enum class ArgKind { String, Bool, U64, Config, OptionalString, JsonText, FileDialogOptions };
struct ArgSpec {
    const char* key = nullptr;
    ArgKind kind = ArgKind::String;
};
// Whether a missing or mistyped argument refuses the call.
constexpr bool is_required(ArgKind kind) {
    return kind == ArgKind::String || kind == ArgKind::Bool || kind == ArgKind::U64 || kind == ArgKind::Config;
}

}  // namespace mvr::shell
