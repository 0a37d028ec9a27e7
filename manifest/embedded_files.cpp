/*
 * Keeps the web interface's files as Brotli streams in a table where each key has a slot of its
 * own, and hands them out either compressed or decoded. A table either views the static data the
 * build generates, or, through from_compressed, views an Owned block that the returned object
 * shares. A lookup hashes the key with the table's seed, masks it to a slot, follows that slot to
 * at most one entry and compares keys once. read decodes the entry it finds with brotli_decode.
 */
#include "manifest/embedded_files.h"

#include <brotli/decode.h>

#include <stdexcept>
#include <unordered_set>

#include "manifest/key_hash.h"

namespace mvr::manifest {

// Defined in the source that the build generates from the web interface's files.
const EmbeddedTable& generated_embedded_table();

// Only the spans of the generated table are copied; the generated arrays are namespace-scope
// constants, so nothing here needs to own them.
EmbeddedFiles embedded_files() { return EmbeddedFiles(generated_embedded_table()); }

// Storage behind a run-time table. The entries view the strings in files, so files must not change
// once entries exist; slots hold indexes into entries.
struct EmbeddedFiles::Owned {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<EmbeddedEntry> entries;
    std::vector<std::int32_t> slots;
};

EmbeddedFiles EmbeddedFiles::from_compressed(std::vector<std::pair<std::string, std::string>> files) {
    auto owned = std::make_shared<Owned>();
    owned->files = std::move(files);
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> seen;
    for (const auto& f : owned->files) {
        // Equal keys fall into the same slot under every seed and slot count, so choose_shape
        // would never return. They are refused here instead.
        if (!seen.insert(f.first).second) throw std::invalid_argument("duplicate embedded file key: " + f.first);
        keys.push_back(f.first);
    }
    TableShape shape = choose_shape(keys);
    auto placed = place_keys(keys, shape);
    owned->slots.assign(shape.slot_count, -1);
    for (std::size_t i = 0; i < owned->files.size(); ++i) {
        const auto& [key, data] = owned->files[i];
        owned->entries.push_back({key, {reinterpret_cast<const unsigned char*>(data.data()), data.size()}});
        // placed always holds a value, because choose_shape returns only a shape that place_keys
        // accepts. The entries keep the input order.
        owned->slots[(*placed)[i]] = static_cast<std::int32_t>(i);
    }
    EmbeddedFiles out({owned->entries, owned->slots, shape.seed});
    // Moving the shared_ptr leaves the vectors' buffers in place, so the spans just taken stay
    // valid, and every copy of out shares them.
    out.owned_ = std::move(owned);
    return out;
}

std::optional<std::span<const unsigned char>> EmbeddedFiles::lookup(std::string_view key) const {
    if (table_.slots.empty()) return std::nullopt;
    // Masking is the same as a modulo because the slot count is a power of two: 14 keys give 32
    // slots and a mask of 31.
    std::size_t slot = key_hash(table_.seed, key) & (table_.slots.size() - 1);
    std::int32_t index = table_.slots[slot];
    if (index < 0 || static_cast<std::size_t>(index) >= table_.entries.size()) return std::nullopt;
    const EmbeddedEntry& e = table_.entries[static_cast<std::size_t>(index)];
    // A different key that hashes to an occupied slot, such as "/Index.html", is turned away here.
    if (e.key != key) return std::nullopt;
    return e.data;
}

std::optional<std::string> EmbeddedFiles::read(std::string_view key) const {
    auto data = lookup(key);
    if (!data) return std::nullopt;
    return brotli_decode(*data);
}

std::vector<std::string_view> EmbeddedFiles::keys() const {
    std::vector<std::string_view> out;
    for (const auto& e : table_.entries) out.push_back(e.key);
    return out;
}

std::size_t EmbeddedFiles::compressed_bytes() const {
    std::size_t n = 0;
    for (const auto& e : table_.entries) n += e.data.size();
    return n;
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw std::bad_alloc();
    std::string out;
    const uint8_t* next_in = stream.data();
    size_t avail_in = stream.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buf[16384];
    // The loop runs again only while the decoder has filled the whole buffer. A result of
    // NEEDS_MORE_INPUT ends the loop and fails the check below; this is how a truncated or empty
    // stream is refused.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        size_t avail_out = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    }
    // The decoder is destroyed before the result is checked, so it is freed on success and on
    // failure alike.
    BrotliDecoderDestroyInstance(st);
    // Trailing bytes after the stream's end make it no single stream either.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

}  // namespace mvr::manifest
