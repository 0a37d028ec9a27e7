#include "base/json_reader.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text_decode.h"
#include "base/utf8.h"

namespace mvr::json {

namespace {
bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A string as it appears in a failure text: quoted, control characters escaped, cut short.
std::string quote_for_message(const std::string& s) {
    std::string out = "\"";
    size_t n = 0;
    for (unsigned char c : s) {
        if (++n > 80) {
            out += "...";
            break;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
}  // namespace

Reader::Reader(std::string_view text, bool with_position) : text_(text), with_position_(with_position) {}

Reader::Reader(const nlohmann::ordered_json& value) : with_position_(false), from_value_(true), at_(&value) {}

Reader::Kind Reader::value_kind() const {
    if (!at_) return Kind::End;
    switch (at_->type()) {
        case nlohmann::ordered_json::value_t::null: return Kind::Null;
        case nlohmann::ordered_json::value_t::boolean: return Kind::Bool;
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned: return Kind::Number;
        // The writer spells NaN and the infinities as null.
        case nlohmann::ordered_json::value_t::number_float:
            return std::isfinite(at_->get<double>()) ? Kind::Number : Kind::Null;
        case nlohmann::ordered_json::value_t::string: return Kind::String;
        case nlohmann::ordered_json::value_t::array: return Kind::Array;
        case nlohmann::ordered_json::value_t::object: return Kind::Object;
        default: return Kind::Other;  // binary data and discarded values: no text reads as them
    }
}

void Reader::fail(std::string_view reason) const {
    std::string msg(reason);
    if (with_position_) {
        size_t line = 1, line_start = 0;
        size_t end = pos_ < text_.size() ? pos_ : text_.size();
        for (size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        msg += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
    }
    throw ReadError(msg);
}

void Reader::fail_at_next(std::string_view reason) {
    if (pos_ < text_.size()) ++pos_;
    fail(reason);
}

void Reader::enter() {
    if (++depth_ > kMaxDepth) fail_at_next("recursion limit exceeded");
}

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

Reader::Kind Reader::peek_kind() {
    if (in_value()) return value_kind();
    skip_ws();
    int c = peek_byte();
    switch (c) {
        case -1: return Kind::End;
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: return (c == '-' || is_digit(c)) ? Kind::Number : Kind::Other;
    }
}

bool Reader::next_is_true() const { return in_value() ? at_->get<bool>() : peek_byte() == 't'; }

// The callers have seen the literal's kind: a parsed one is taken whole.
void Reader::read_literal(std::string_view word) {
    if (in_value()) {
        at_ = nullptr;
        return;
    }
    for (char w : word) {
        int c = peek_byte();
        if (c == -1) fail("EOF while parsing a value");
        if (c != static_cast<unsigned char>(w)) fail_at_next("expected ident");
        bump();
    }
}

void Reader::parse_string_body(std::string* out) {
    if (in_value()) {
        // A value built in code may hold bytes that are not UTF-8: they read as the writer
        // spells them, one U+FFFD for each maximal ill-formed subpart.
        const auto& s = at_->get_ref<const std::string&>();
        if (out) *out += utf8::is_valid(s) ? s : utf8::replace_invalid_subparts(s);
        at_ = nullptr;
        return;
    }
    bump();  // opening quote
    for (;;) {
        int c = peek_byte();
        if (c == -1) fail("EOF while parsing a string");
        if (c == '"') {
            bump();
            return;
        }
        if (c == '\\') {
            bump();
            int e = peek_byte();
            if (e == -1) fail("EOF while parsing a string");
            bump();
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': break;
                default: fail("invalid escape");
            }
            if (e != 'u') {
                if (out) *out += simple;
                continue;
            }
            auto read_hex4 = [&]() -> uint32_t {
                uint32_t v = 0;
                for (int i = 0; i < 4; ++i) {
                    int h = peek_byte();
                    if (h == -1) fail("EOF while parsing a string");
                    int d = hex_value(h);
                    if (d < 0) fail_at_next("invalid escape");
                    bump();
                    v = v * 16 + static_cast<uint32_t>(d);
                }
                return v;
            };
            uint32_t cp = read_hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (peek_byte() == -1) fail("EOF while parsing a string");
                if (peek_byte() != '\\') fail_at_next("unexpected end of hex escape");
                bump();
                if (peek_byte() == -1) fail("EOF while parsing a string");
                if (peek_byte() != 'u') fail_at_next("unexpected end of hex escape");
                bump();
                uint32_t lo = read_hex4();
                if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (out) append_utf8(*out, cp);
            continue;
        }
        if (c < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80) {
            if (out) *out += static_cast<char>(c);
            bump();
            continue;
        }
        const utf8::Sequence seq = utf8::decode(text_, pos_);
        const size_t len = seq.length;
        if (len == 0) {
            pos_ += seq.ill_formed;
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            fail_at_next("invalid unicode code point");
        }
        if (out) out->append(text_.substr(pos_, len));
        pos_ += len;
    }
}

Reader::Number Reader::parse_number() {
    Number n;
    if (in_value()) {
        // Named as the writer spells it: a float always with a point or an exponent.
        if (at_->is_number_unsigned()) {
            n.magnitude = at_->get<uint64_t>();
        } else if (at_->is_number_integer()) {
            const auto i = at_->get<int64_t>();
            n.negative = i < 0;
            n.magnitude = n.negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        } else {
            n.integer = false;
        }
        number_text_ = at_->dump();
        n.text = number_text_;
        at_ = nullptr;
        return n;
    }
    size_t start = pos_;
    if (peek_byte() == '-') {
        n.negative = true;
        bump();
    }
    int c = peek_byte();
    if (c == '0') {
        bump();
        if (is_digit(peek_byte())) fail_at_next("invalid number");
    } else if (is_digit(c)) {
        while (is_digit(peek_byte())) {
            uint64_t d = static_cast<uint64_t>(peek_byte() - '0');
            if (!n.too_big) {
                if (n.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
                    n.too_big = true;  // saturates: the text is kept for messages
                else
                    n.magnitude = n.magnitude * 10 + d;
            }
            bump();
        }
    } else if (c == -1) {
        fail("EOF while parsing a value");
    } else {
        fail_at_next("invalid number");
    }
    if (peek_byte() == '.') {
        n.integer = false;
        bump();
        if (peek_byte() == -1) fail("EOF while parsing a value");
        if (!is_digit(peek_byte())) fail_at_next("invalid number");
        while (is_digit(peek_byte())) bump();
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        n.integer = false;
        bump();
        if (peek_byte() == '+' || peek_byte() == '-') bump();
        if (peek_byte() == -1) fail("EOF while parsing a value");
        if (!is_digit(peek_byte())) fail_at_next("invalid number");
        while (is_digit(peek_byte())) bump();
    }
    n.text = text_.substr(start, pos_ - start);
    return n;
}

std::string Reader::describe_next() {
    switch (peek_kind()) {
        case Kind::End: fail("EOF while parsing a value");
        case Kind::Other: fail_at_next("expected value");
        case Kind::Null: read_literal("null"); return "null";
        case Kind::Bool:
            if (next_is_true()) {
                read_literal("true");
                return "boolean `true`";
            }
            read_literal("false");
            return "boolean `false`";
        case Kind::Number: {
            Number n = parse_number();
            return std::string(n.integer && !n.too_big ? "integer `" : "floating point `") + std::string(n.text) + "`";
        }
        case Kind::String: {
            std::string s;
            parse_string_body(&s);
            return "string " + quote_for_message(s);
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

void Reader::fail_invalid_type(std::string_view expected) {
    Kind k = peek_kind();
    std::string what = describe_next();
    std::string msg = "invalid type: " + what + ", expected " + std::string(expected);
    if (k == Kind::Array || k == Kind::Object)
        fail_at_next(msg);
    else
        fail(msg);
}

std::string Reader::read_string(const char* expected) {
    if (peek_kind() != Kind::String) fail_invalid_type(expected);
    std::string s;
    parse_string_body(&s);
    return s;
}

bool Reader::take_null() {
    if (peek_kind() != Kind::Null) return false;
    read_literal("null");
    return true;
}

std::optional<std::string> Reader::read_optional_string() {
    if (take_null()) return std::nullopt;
    return read_string();
}

int64_t Reader::read_i64() {
    if (peek_kind() != Kind::Number) fail_invalid_type("i64");
    Number n = parse_number();
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected i64");
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (n.too_big || n.magnitude > kMaxPos + (n.negative ? 1 : 0))
        fail("invalid value: integer `" + std::string(n.text) + "`, expected i64");
    if (!n.negative) return static_cast<int64_t>(n.magnitude);
    if (n.magnitude == kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(n.magnitude);
}

uint64_t Reader::read_u64() {
    if (peek_kind() != Kind::Number) fail_invalid_type("u64");
    Number n = parse_number();
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected u64");
    if (n.too_big || (n.negative && n.magnitude != 0))
        fail("invalid value: integer `" + std::string(n.text) + "`, expected u64");
    return n.magnitude;
}

uint32_t Reader::read_u32() {
    if (peek_kind() != Kind::Number) fail_invalid_type("u32");
    Number n = parse_number();
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected u32");
    if (n.too_big || (n.negative && n.magnitude != 0) || n.magnitude > std::numeric_limits<uint32_t>::max())
        fail("invalid value: integer `" + std::string(n.text) + "`, expected u32");
    return static_cast<uint32_t>(n.magnitude);
}

bool Reader::read_bool() {
    if (peek_kind() != Kind::Bool) fail_invalid_type("a boolean");
    if (next_is_true()) {
        read_literal("true");
        return true;
    }
    read_literal("false");
    return false;
}

void Reader::expect_colon() {
    skip_ws();
    int c = peek_byte();
    if (c == ':') {
        bump();
        return;
    }
    if (c == -1) fail("EOF while parsing an object");
    fail_at_next("expected `:`");
}

void Reader::begin_object() {
    if (in_value()) {
        if (value_kind() != Kind::Object) fail_invalid_type("a map");
        enter();
        open_.push_back({at_, 0});
        at_ = nullptr;
        return;
    }
    enter();
    bump();
}

bool Reader::next_key(bool& first, std::string& key) {
    if (in_value()) {
        Open& o = open_.back();
        const auto& members = o.container->get_ref<const nlohmann::ordered_json::object_t&>();
        if (o.next == members.size()) {
            open_.pop_back();
            at_ = nullptr;
            return false;
        }
        const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(o.next++));
        first = false;
        key = member.first;
        at_ = &member.second;
        return true;
    }
    skip_ws();
    int c = peek_byte();
    if (c == -1) fail("EOF while parsing an object");
    if (first) {
        if (c == '}') {
            bump();
            return false;
        }
    } else if (c == '}') {
        bump();
        return false;
    } else if (c == ',') {
        bump();
        skip_ws();
        c = peek_byte();
        if (c == '}') fail_at_next("trailing comma");
        if (c == -1) fail("EOF while parsing an object");
    } else {
        fail_at_next("expected `,` or `}`");
    }
    first = false;
    if (c != '"') fail_at_next("key must be a string");
    key.clear();
    parse_string_body(&key);
    expect_colon();
    return true;
}

void Reader::begin_array() {
    if (in_value()) {
        if (value_kind() != Kind::Array) fail_invalid_type("a sequence");
        enter();
        open_.push_back({at_, 0});
        at_ = nullptr;
        return;
    }
    enter();
    bump();
}

bool Reader::next_element(bool& first) {
    if (in_value()) {
        Open& o = open_.back();
        if (o.next == o.container->size()) return false;
        first = false;
        at_ = &(*o.container)[o.next++];
        return true;
    }
    skip_ws();
    int c = peek_byte();
    if (c == ']') return false;
    if (c == -1) fail("EOF while parsing a list");
    if (!first) {
        if (c != ',') fail_at_next("expected `,` or `]`");
        bump();
        skip_ws();
        c = peek_byte();
        if (c == ']') fail_at_next("trailing comma");
        if (c == -1) fail("EOF while parsing a list");
    }
    first = false;
    return true;
}

void Reader::end_array() {
    if (in_value()) {
        if (open_.back().next != open_.back().container->size()) fail("trailing characters");
        open_.pop_back();
        at_ = nullptr;
        leave();
        return;
    }
    skip_ws();
    int c = peek_byte();
    if (c == ']') {
        bump();
        leave();
        return;
    }
    if (c == -1) fail("EOF while parsing a list");
    if (c == ',') {
        bump();
        skip_ws();
        if (peek_byte() == ']') fail_at_next("trailing comma");
    }
    fail_at_next("trailing characters");
}

void Reader::skip_value() {
    if (in_value()) {
        if (!at_) fail("EOF while parsing a value");
        at_ = nullptr;
        return;
    }
    // Open containers as a byte stack on the heap: no recursion, any depth.
    std::string open;
    for (;;) {
        // A value is expected here.
        skip_ws();
        int c = peek_byte();
        switch (c) {
            case -1:
                fail(open.empty()         ? "EOF while parsing a value"
                     : open.back() == '[' ? "EOF while parsing a list"
                                          : "EOF while parsing an object");
            case '{':
                bump();
                skip_ws();
                if (peek_byte() == '}') {
                    bump();
                    break;
                }
                if (peek_byte() == -1) fail("EOF while parsing an object");
                if (peek_byte() != '"') fail_at_next("key must be a string");
                open.push_back('{');
                parse_string_body(nullptr);
                expect_colon();
                continue;
            case '[':
                bump();
                skip_ws();
                if (peek_byte() == ']') {
                    bump();
                    break;
                }
                open.push_back('[');
                continue;
            case '"': parse_string_body(nullptr); break;
            case 'n': read_literal("null"); break;
            case 't': read_literal("true"); break;
            case 'f': read_literal("false"); break;
            default:
                if (c == '-' || is_digit(c)) {
                    parse_number();
                    break;
                }
                fail_at_next("expected value");
        }
        // After a value: close containers or go on to the next member.
        for (;;) {
            if (open.empty()) return;
            skip_ws();
            c = peek_byte();
            char top = open.back();
            char close = top == '[' ? ']' : '}';
            if (c == close) {
                bump();
                open.pop_back();
                continue;
            }
            if (c == -1) fail(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (c != ',') fail_at_next(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            bump();
            skip_ws();
            c = peek_byte();
            if (c == close) fail_at_next("trailing comma");
            if (top == '{') {
                if (c == -1) fail("EOF while parsing an object");
                if (c != '"') fail_at_next("key must be a string");
                parse_string_body(nullptr);
                expect_colon();
            }
            break;
        }
    }
}

void Reader::finish() {
    if (in_value()) return;  // nothing follows a parsed value
    skip_ws();
    if (pos_ < text_.size()) fail_at_next("trailing characters");
}

namespace detail {
void read_record_erased(Reader& r, const char* record_name, std::span<const FieldView> fields, void* out,
                        void (*read_one)(Reader&, size_t, void*, const void*), const void* ctx) {
    const size_t n = fields.size();
    Reader::Kind k = r.peek_kind();
    if (k == Reader::Kind::Object) {
        r.begin_object();
        std::vector<bool> seen(n, false);
        bool first = true;
        std::string key;
        while (r.next_key(first, key)) {
            size_t idx = n;
            for (size_t i = 0; i < n; ++i) {
                if (key == fields[i].name) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) {
                r.skip_value();
                continue;
            }
            if (seen[idx]) r.fail("duplicate field `" + key + "`");
            seen[idx] = true;
            read_one(r, idx, out, ctx);
        }
        r.end_object();
        for (size_t i = 0; i < n; ++i) {
            if (!seen[i] && fields[i].presence == Required)
                r.fail(std::string("missing field `") + fields[i].name + "`");
        }
        return;
    }
    if (k == Reader::Kind::Array) {
        r.begin_array();
        bool first = true;
        size_t i = 0;
        for (; i < n; ++i) {
            if (!r.next_element(first)) break;
            read_one(r, i, out, ctx);
        }
        if (i < n) {
            for (size_t j = i; j < n; ++j) {
                if (fields[j].presence != Defaulted)
                    r.fail_at_next("invalid length " + std::to_string(i) + ", expected struct " + record_name +
                                   " with " + std::to_string(n) + " elements");
            }
        }
        r.end_array();
        return;
    }
    r.fail_invalid_type(std::string("struct ") + record_name);
}
}  // namespace detail

}  // namespace mvr::json
