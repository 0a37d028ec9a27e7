/*
 * Reads one argument of a page call from the JSON arguments by key, giving a typed value or an
 * ArgError whose text names the key and the command. The string, boolean, unsigned and settings
 * readers refuse a missing or mistyped key. The optional string, JSON text and file-dialog readers
 * fall back to an empty or default value instead. Every reader goes through find, so arguments
 * that are not an object read as if every key were missing.
 */
#include "shell/call_args.h"

namespace mvr::shell {
using json = nlohmann::ordered_json;

namespace {
ArgError arg_text(const char* key, const char* command, const char* what) {
    // For key path, command open_folder and what "expected a string", the text is: invalid args
    // `path` for command `open_folder`: expected a string.
    return ArgError{std::string("invalid args `") + key + "` for command `" + command + "`: " + what};
}
const json* find(const json& args, const char* key) {
    // Arguments sent as an array or a scalar have no keys, so each reader sees its key as missing.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
}  // namespace

Arg<std::string> read_string(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    if (!v->is_string()) return arg_text(key, command, "expected a string");
    return v->get<std::string>();
}

Arg<bool> read_bool(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    if (!v->is_boolean()) return arg_text(key, command, "expected a boolean");
    return v->get<bool>();
}

Arg<uint64_t> read_u64(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    // The parser keeps integers as integers; a fraction or an exponent makes a float.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    // A non-negative value held as a signed integer passes too, so 5 reads as 5. -1 falls to the
    // error, and 1.5 or 1e3 are floats that match neither branch.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return arg_text(key, command, "expected an unsigned integer");
}

Arg<Config> read_config(const json& args, const char* key, const char* command) {
    const json* v = find(args, key);
    if (!v) return arg_text(key, command, "missing required key");
    // An object without a string root_dir is refused with its own message before config_from_value
    // sees it.
    if (v->is_object()) {
        auto root = v->find("root_dir");
        if (root == v->end()) return arg_text(key, command, "missing field `root_dir`");
        if (!root->is_string()) return arg_text(key, command, "`root_dir` must be a string");
    }
    if (v->is_array()) {
        // In the array form the first element stands for root_dir. An empty array or [3] is
        // refused, while ["/data"] goes on to config_from_value.
        if (v->empty() || !(*v)[0].is_string()) return arg_text(key, command, "`root_dir` must be a string");
    } else if (!v->is_object()) {
        return arg_text(key, command, "expected a settings record");
    }
    // The record must also read as settings (types and ranges of every key).
    auto read = config_from_value(*v);
    if (!read) return arg_text(key, command, read.error().c_str());
    return std::move(read).value();
}

Arg<std::optional<std::string>> read_optional_string(const json& args, const char* key, const char*) {
    const json* v = find(args, key);
    // A missing key and a value of another type, such as 3, both give an empty optional, so this
    // reader never fails.
    if (!v || !v->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(v->get<std::string>());
}

Arg<JsonText> read_json_text(const json& args, const char* key, const char*) {
    const json* v = find(args, key);
    // Indent -1 gives compact text, and the replace handler swaps bad UTF-8 bytes rather than
    // throwing. A missing key becomes the literal null.
    return JsonText{v ? v->dump(-1, ' ', false, json::error_handler_t::replace) : "null"};
}

namespace {
std::string text_member(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool true_member(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

Arg<FileDialogOptions> read_file_dialog_options(const json& args, const char* key, const char*) {
    FileDialogOptions o;
    const json* v = find(args, key);
    if (!v || !v->is_object()) return o;
    o.directory = true_member(*v, "directory");
    o.multiple = true_member(*v, "multiple");
    o.title = text_member(*v, "title");
    o.default_path = text_member(*v, "defaultPath");
    if (auto f = v->find("filters"); f != v->end() && f->is_array()) {
        for (const json& item : *f) {
            if (!item.is_object()) continue;
            FileFilter filter{text_member(item, "name"), {}};
            if (auto ex = item.find("extensions"); ex != item.end() && ex->is_array())
                for (const json& e : *ex)
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}
}  // namespace mvr::shell
