// Build-time packer of the web interface: compresses every file with Brotli and writes the
// C++ source of the static table that the program serves from.
//
//   pack_files --out <table.cpp> --list <files.tsv> [--dir <folder>]... [--file <key>=<path>]...
//
// A folder contributes each regular file below it under the key "/" + its relative path;
// --file adds one file under an explicit key. The list names each key and its source file,
// one "key<TAB>path" line each, in table order.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "manifest/key_hash.h"

namespace fs = std::filesystem;
using mvr::manifest::choose_shape;
using mvr::manifest::place_keys;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Unlike the test helper, this uses the highest quality, and a failure aborts the build.
std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

// A C++ string literal holding `s` byte for byte.
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        // An octal escape takes at most three digits, so always writing three means a digit byte
        // that follows cannot be read as part of the escape.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string key_of(const fs::path& relative) {
    std::string key;
    // Each path component gets its own slash, so "_app/version.json" becomes "/_app/version.json".
    for (const auto& part : relative) key.append("/").append(part.string());
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string out_path, list_path;
        std::map<std::string, fs::path> files;  // key -> source
        auto add = [&](const std::string& key, const fs::path& path) {
            // The same key reached twice, for example from --dir and again from --file, stops the
            // build.
            if (!files.emplace(key, path).second) throw std::runtime_error("two files for the key " + key);
        };
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Every option takes exactly one value, so the index moves on by two.
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            std::string v = argv[++i];
            if (a == "--out") {
                out_path = v;
            } else if (a == "--list") {
                list_path = v;
            } else if (a == "--dir") {
                fs::path root(v);
                if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + v);
                for (const auto& e : fs::recursive_directory_iterator(root))
                    if (e.is_regular_file()) add(key_of(fs::relative(e.path(), root)), e.path());
            } else if (a == "--file") {
                auto eq = v.find('=');
                // The key must begin with "/", which also rules out an empty key such as "=x".
                if (eq == std::string::npos || eq == 0 || v[0] != '/')
                    throw std::runtime_error("--file wants /key=path: " + v);
                add(v.substr(0, eq), v.substr(eq + 1));
            } else {
                throw std::runtime_error("unknown option " + a);
            }
        }
        if (out_path.empty() || list_path.empty()) throw std::runtime_error("--out and --list are required");

        std::vector<std::string> keys;
        // std::map yields the keys in sorted order. The views point into keys, which must not be
        // resized after this.
        for (const auto& kv : files) keys.push_back(kv.first);
        std::vector<std::string_view> views(keys.begin(), keys.end());
        auto shape = choose_shape(views);
        // The dereference holds because choose_shape returns only a shape under which place_keys
        // succeeds.
        auto slots = *place_keys(views, shape);

        // Entries in slot order, as the hash assigns them.
        std::vector<std::size_t> order(keys.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Entries are written in slot order: if key 0 has slot 5 and key 1 has slot 1, order
        // becomes [1, 0].
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slots[a] < slots[b]; });
        std::vector<std::int32_t> slot_table(shape.slot_count, -1);

        std::string src =
            "// Generated when the program is built: the web interface's files, Brotli-compressed.\n"
            "#include \"manifest/embedded_files.h\"\n\n"
            "namespace mvr::manifest {\nnamespace {\n";
        std::string entries, list;
        for (std::size_t pos = 0; pos < order.size(); ++pos) {
            std::size_t i = order[pos];
            // Each slot records the position of its entry in kEntries, not the key's index in
            // keys.
            slot_table[slots[i]] = static_cast<std::int32_t>(pos);
            std::string packed = compress(read_file(files[keys[i]]));
            src += "const unsigned char kFile" + std::to_string(pos) + "[] = {";
            for (std::size_t b = 0; b < packed.size(); ++b) {
                src += (b % 20 == 0) ? "\n    " : "";
                src += std::to_string(static_cast<unsigned char>(packed[b])) + ",";
            }
            src += "\n};\n";
            // The explicit length keeps a key that contains a NUL byte, which literal writes as an
            // escape, at its full size.
            entries += "    {std::string_view(" + literal(keys[i]) + ", " + std::to_string(keys[i].size()) +
                       "), {kFile" + std::to_string(pos) + ", sizeof kFile" + std::to_string(pos) + "}},\n";
            // The list follows table order and gives absolute source paths, so the table test can
            // reopen every file.
            list += keys[i] + "\t" + fs::absolute(files[keys[i]]).string() + "\n";
        }
        if (order.empty()) {
            // An empty table gets no arrays, and a lookup on it returns nothing because it has no
            // slots.
            src += "const EmbeddedTable kTable{};\n";
        } else {
            src += "const EmbeddedEntry kEntries[] = {\n" + entries + "};\n";
            src += "const std::int32_t kSlots[] = {";
            for (std::size_t s = 0; s < slot_table.size(); ++s)
                src += ((s % 16 == 0) ? "\n    " : " ") + std::to_string(slot_table[s]) + ",";
            src += "\n};\n";
            src += "const EmbeddedTable kTable{kEntries, kSlots, " + std::to_string(shape.seed) + "u};\n";
        }
        src +=
            "}  // namespace\n\nconst EmbeddedTable& generated_embedded_table() { return kTable; }\n\n"
            "}  // namespace mvr::manifest\n";

        // Both files are opened with truncation, and the stream state is checked after writing, so
        // a failed write fails the build.
        for (const auto& [path, text] : {std::pair{out_path, &src}, std::pair{list_path, &list}}) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << *text;
            if (!out) throw std::runtime_error("cannot write " + path);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pack_files: %s\n", e.what());
        return 1;
    }
}
