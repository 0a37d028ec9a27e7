#pragma once
// The web interface's built files, carried inside the program as Brotli streams in a static
// table keyed by URL path ("/index.html", "/_app/version.json"). Reads decode afresh every
// time; nothing is cached and the table is never written, so any thread may read at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvr::manifest {

struct EmbeddedEntry {
    std::string_view key;                 // URL path, begins with "/"
    std::span<const unsigned char> data;  // one Brotli stream
};

// The generated table: entries in slot-assignment order, and for each of the
// `slots.size()` (a power of two) slots the index of its entry or -1.
struct EmbeddedTable {
    std::span<const EmbeddedEntry> entries;
    std::span<const std::int32_t> slots;
    std::uint64_t seed = 0;
};

class EmbeddedFiles {
public:
    // An empty table: every lookup misses.
    EmbeddedFiles() = default;
    explicit EmbeddedFiles(const EmbeddedTable& table) : table_(table) {}

    // A table built at run time from (key, Brotli stream) pairs; keys must be distinct.
    static EmbeddedFiles from_compressed(std::vector<std::pair<std::string, std::string>> files);

    // The compressed bytes of `key` (byte-exact match), or nothing.
    std::optional<std::span<const unsigned char>> lookup(std::string_view key) const;
    // The decoded bytes of `key`; a missing key or a stream that does not decode is nothing.
    std::optional<std::string> read(std::string_view key) const;

    // Keys in table order.
    std::vector<std::string_view> keys() const;
    std::size_t size() const { return table_.entries.size(); }
    std::size_t compressed_bytes() const;

private:
    struct Owned;
    std::shared_ptr<const Owned> owned_;  // storage of a run-time table
    EmbeddedTable table_;
};

// The table compiled into this program.
EmbeddedFiles embedded_files();

// Decodes one complete Brotli stream; nothing when it is not one.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

}  // namespace mvr::manifest
