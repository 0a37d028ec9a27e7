#pragma once
// A strict JSON reader for our records: it reads straight into the record types, refuses
// anything that is not exactly valid JSON, and skips values it does not need without
// recursion, so that no input, however deep or large, can exhaust the stack. It reads a
// text, or a value already parsed (a command argument from the page's message), with the
// same rules and the same failure texts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors/expected.h"

namespace mvr {

// Why a JSON input was refused.
struct JsonFailure {
    std::string reason;
};

// The outcome of reading a JSON text: the value, or the reason it was refused
// (ending in " at line {} column {}" when the input was a text).
template <typename T>
class [[nodiscard]] JsonResult : public Expected<T, JsonFailure> {
public:
    using Failure = JsonFailure;
    using Expected<T, JsonFailure>::Expected;

    // The reason text of a refused input.
    const std::string& error() const { return Expected<T, JsonFailure>::error().reason; }
};

namespace json {

// The most records and lists a reader descends into; skipped values do not count.
inline constexpr int kMaxDepth = 128;

// Thrown inside a read; `read_text` turns it into a refused JsonResult.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one value, from a text or from a value already parsed: the same type checks and
// failure texts over either source of tokens.
class Reader {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object, End, Other };

    // `with_position`: append " at line {} column {}" to failure texts.
    explicit Reader(std::string_view text, bool with_position = true);
    // Reads `value` (which must outlive the reader) as its compact text would read, without
    // positions: a number is named as that text spells it, a non-finite one reads as the
    // null it is written as, and bytes that are not UTF-8 as their replacement.
    explicit Reader(const nlohmann::ordered_json& value);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // What comes next, after whitespace (nothing is consumed).
    Kind peek_kind();

    // Field values. Each refuses any other JSON type as "invalid type: {}, expected {}".
    std::string read_string(const char* expected = "a string");
    std::optional<std::string> read_optional_string();
    int64_t read_i64();
    uint64_t read_u64();
    uint32_t read_u32();
    bool read_bool();
    // Consumes a null when one comes next.
    bool take_null();

    // A list: `each(reader)` is called once per element; anything but an array (null
    // included) is refused with the expected text "a sequence".
    template <typename F>
    void read_list(F&& each, const char* expected = "a sequence") {
        if (peek_kind() != Kind::Array) fail_invalid_type(expected);
        begin_array();
        bool first = true;
        while (next_element(first)) each(*this);
        end_array();
    }

    // Skips one value of any depth, checking its syntax, without recursion.
    void skip_value();

    // Object form primitives (for records with their own shape, such as enum maps).
    // Consumes '{' and counts one level; `next_key` gives false at '}' (consumed).
    void begin_object();
    bool next_key(bool& first, std::string& key);
    void end_object() { leave(); }
    // Array form primitives: `next_element` gives false at ']' (not consumed).
    void begin_array();
    bool next_element(bool& first);
    void end_array();

    // The value at the cursor does not have the type wanted.
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    // Failure with the position of the last consumed byte.
    [[noreturn]] void fail(std::string_view reason) const;
    // Failure at the next byte, which counts as consumed (a parsed value has no bytes).
    [[noreturn]] void fail_at_next(std::string_view reason);

    // After the top-level value: only whitespace may follow.
    void finish();

    void enter();
    void leave() { --depth_; }

    // A number as read: its sign, magnitude and spelling.
    struct Number {
        bool negative = false;
        bool integer = true;
        bool too_big = false;  // the magnitude does not fit 64 bits
        uint64_t magnitude = 0;
        std::string_view text;
    };
    // Where the tokens come from: a text (json_reader.cpp) or a parsed value.
    class Source;

private:
    std::string describe_next();
    bool take_bool();

    std::unique_ptr<Source> source_;
    int depth_ = 0;
};

// Whether a field of a record may be missing (base/json_record.h describes records).
enum Presence {
    Required,  // missing key or array element: refused
    Optional,  // missing key: none; missing array element: refused
    Defaulted  // missing key or array element: keeps the value it had
};

namespace detail {
// Type-erased core of reading a described record: object form (keys in any order, undeclared
// keys skipped, a repeated declared key refused) or array form (the values in field order).
struct FieldView {
    const char* name;
    int presence;
};
void read_record_erased(Reader& r, const char* record_name, std::span<const FieldView> fields, void* out,
                        void (*read_one)(Reader&, size_t, void*, const void*), const void* ctx);
}  // namespace detail

namespace detail {
template <typename T, typename F>
JsonResult<T> read_all(Reader& r, F&& read_top) {
    try {
        T value = read_top(r);
        r.finish();
        return value;
    } catch (const ReadError& e) {
        return typename JsonResult<T>::Failure{e.what()};
    }
}
}  // namespace detail

// Reads a whole text: `read_top(reader)` reads the one value, then only whitespace may
// follow ("trailing characters").
template <typename T, typename F>
JsonResult<T> read_text(std::string_view text, F&& read_top, bool with_position = true) {
    Reader r(text, with_position);
    return detail::read_all<T>(r, std::forward<F>(read_top));
}

// Reads a parsed value as `read_text` reads its compact text, failure texts without a
// position.
template <typename T, typename F>
JsonResult<T> read_value(const nlohmann::ordered_json& value, F&& read_top) {
    Reader r(value);
    return detail::read_all<T>(r, std::forward<F>(read_top));
}

}  // namespace json
}  // namespace mvr
