/*
 * Reads JSON step by step for typed readers, either from raw text or from an already parsed
 * nlohmann::ordered_json, with the same Reader calls for both. Reader first checks the kind with
 * peek_kind, then has its Source take the token. TextSource checks the grammar byte by byte and
 * can add line and column to failure texts; ValueSource walks the parsed tree with a stack of open
 * containers. Callers pair begin_object with next_key until it answers false, and begin_array with
 * next_element and then end_array, taking exactly one value per key or element. Failures are
 * thrown as ReadError.
 */
#include "base/json_reader.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text_decode.h"
#include "base/utf8.h"

namespace mvr::json {

using Kind = Reader::Kind;
using Number = Reader::Number;

namespace {
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A string as it appears in a failure text: quoted, control characters escaped, cut short.
std::string quote_for_message(const std::string& s) {
    std::string out = "\"";
    size_t n = 0;
    for (unsigned char c : s) {
        // At most 80 bytes are copied and the 81st ends the text with `...`. Bytes are counted,
        // not characters, so a multi-byte character can be cut in the middle.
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

// The character a one-letter escape stands for; 0 for a letter that is no escape.
char simple_escape(int letter) {
    // 0 can mark "no escape" because none of these letters stands for NUL.
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}
}  // namespace

// The tokens of one value. The reader asks for a token only once `peek` has named its kind.
class Reader::Source {
public:
    virtual ~Source() = default;
    // What comes next, after whitespace.
    virtual Kind peek() = 0;
    // At a boolean: whether it is true.
    virtual bool next_is_true() = 0;
    // At a null or boolean: takes it (`word` is its spelling).
    virtual void take_literal(std::string_view word) = 0;
    // At a string: takes it, appending its text to `out` when there is one.
    virtual void take_string(std::string* out) = 0;
    virtual Number take_number() = 0;
    // At a record or list: takes its opening.
    virtual void open() = 0;
    // At a record's next member, or its end. At the end it takes the `}` and answers false;
    // otherwise it fills `key`, leaves the value next and answers true. `first` is true before the
    // first member and is cleared here, so a comma is required only from the second member on.
    virtual bool next_key(bool& first, std::string& key) = 0;
    // Like next_key for lists, but the closing `]` is left for close_list.
    virtual bool next_element(bool& first) = 0;
    // At the end of a list: takes it, refusing elements left over.
    virtual void close_list() = 0;
    // Takes one value of any kind and depth.
    virtual void skip() = 0;
    // After the top-level value.
    virtual void finish() = 0;

    // Failure with the position of the last consumed byte.
    [[noreturn]] void fail(std::string_view reason) const { throw ReadError(std::string(reason) + where()); }
    // Failure at the next byte, which counts as consumed.
    [[noreturn]] void fail_at_next(std::string_view reason) {
        // Moving past the offending byte first makes the reported column that byte's own 1-based
        // column.
        consume_next();
        fail(reason);
    }

protected:
    // What failure texts end in: " at line {} column {}", or nothing.
    virtual std::string where() const = 0;
    virtual void consume_next() = 0;
};

namespace {

// The tokens of a JSON text, checked byte by byte.
class TextSource final : public Reader::Source {
public:
    // With `with_position` false, where() is empty and failure texts carry no position.
    TextSource(std::string_view text, bool with_position) : text_(text), with_position_(with_position) {}

    // Only the first byte decides: `nope` peeks as Null, and take_literal refuses it later. Any
    // byte that cannot start a value gives Kind::Other.
    Kind peek() override {
        skip_ws();
        const int c = peek_byte();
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

    // Called only after peek said Bool, so the byte is `t` or `f`.
    bool next_is_true() override { return peek_byte() == 't'; }

    // Fails at the first byte that differs. What follows the word is not checked here: in `nullx`
    // the `x` is left for the next step to refuse.
    void take_literal(std::string_view word) override {
        for (char w : word) {
            const int c = peek_byte();
            if (c == -1) fail("EOF while parsing a value");
            if (c != static_cast<unsigned char>(w)) fail_at_next("expected ident");
            bump();
        }
    }

    // Alternates between a fast plain run and one special byte per turn, and takes the closing
    // quote. A null `out` still checks the text but keeps none of it, as skipping does.
    void take_string(std::string* out) override {
        bump();  // opening quote
        for (;;) {
            take_plain_run(out);
            const int c = peek_byte();
            if (c == -1) fail("EOF while parsing a string");
            if (c == '"') {
                bump();
                return;
            }
            if (c == '\\')
                take_escape(out);
            else if (c < 0x80)
                take_ascii(c, out);
            else
                take_multibyte(out);
        }
    }

    // Checks the grammar but computes only the magnitude of the integer part; `text` views the
    // input. `-12.5e3` gives negative, integer false, magnitude 12 and text `-12.5e3`.
    Number take_number() override {
        Number n;
        const size_t start = pos_;
        if (peek_byte() == '-') {
            n.negative = true;
            bump();
        }
        take_integer_part(n);
        if (peek_byte() == '.') {
            n.integer = false;
            bump();
            take_digits();
        }
        if (peek_byte() == 'e' || peek_byte() == 'E') {
            n.integer = false;
            bump();
            // The exponent sign is optional; at least one digit must follow.
            if (peek_byte() == '+' || peek_byte() == '-') bump();
            take_digits();
        }
        n.text = text_.substr(start, pos_ - start);
        return n;
    }

    void open() override { bump(); }

    bool next_key(bool& first, std::string& key) override {
        skip_ws();
        const int c = peek_byte();
        if (c == -1) fail("EOF while parsing an object");
        if (c == '}') {
            bump();
            return false;
        }
        if (!first) take_comma('}');
        first = false;
        key.clear();
        take_key(&key);
        return true;
    }

    // `]` is checked before end of input, and it is not consumed here.
    bool next_element(bool& first) override {
        skip_ws();
        const int c = peek_byte();
        if (c == ']') return false;
        if (c == -1) fail("EOF while parsing a list");
        if (!first) take_comma(']');
        first = false;
        return true;
    }

    // Reached when the caller stops taking elements. A `]` ends the list. With elements left,
    // `[1,2,3]` read as two gives "trailing characters" at the `3`, and `[1,2,]` gives "trailing
    // comma" at the `]`.
    void close_list() override {
        skip_ws();
        const int c = peek_byte();
        if (c == ']') {
            bump();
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

    // Keeps the open records and lists as a byte stack on the heap: no recursion, any depth.
    void skip() override {
        std::string open;
        for (;;) {
            if (skip_start(open)) continue;
            if (!skip_to_next_member(open)) return;
        }
    }

    // Only whitespace may follow the top-level value.
    void finish() override {
        skip_ws();
        if (pos_ < text_.size()) fail_at_next("trailing characters");
    }

protected:
    std::string where() const override {
        if (!with_position_) return {};
        size_t line = 1, line_start = 0;
        const size_t end = pos_ < text_.size() ? pos_ : text_.size();
        for (size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
    }

    // At the end there is nothing to consume, so the position stays where it is.
    void consume_next() override {
        if (pos_ < text_.size()) ++pos_;
    }

private:
    // The byte is read as unsigned, so bytes from 0x80 up are positive and never equal the -1 that
    // marks the end.
    int peek_byte() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void bump() { ++pos_; }

    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Only the four JSON whitespace bytes are skipped; a form feed stops here and later
            // peeks as Kind::Other.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Accepts an opening or a closing bracket because callers hold one or the other: the skip
    // stack keeps openings, take_comma gets closings.
    static const char* eof_in(char container) {
        return container == ']' || container == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
    }

    // Between two members of a record (`close` '}') or list (']'): the comma, and no closing
    // right after it.
    void take_comma(char close) {
        const int c = peek_byte();
        if (c != ',') fail_at_next(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        bump();
        skip_ws();
        const int after = peek_byte();
        // `[1,]` fails here at the `]`; a comma followed by end of input fails with the
        // container's EOF text.
        if (after == close) fail_at_next("trailing comma");
        if (after == -1) fail(eof_in(close));
    }

    // A record's key and its colon.
    void take_key(std::string* out) {
        const int c = peek_byte();
        if (c == -1) fail("EOF while parsing an object");
        // Also reached in skip mode, so a non-string key fails even when the value is being
        // skipped.
        if (c != '"') fail_at_next("key must be a string");
        take_string(out);
        skip_ws();
        const int colon = peek_byte();
        if (colon == ':') {
            bump();
            return;
        }
        if (colon == -1) fail("EOF while parsing an object");
        fail_at_next("expected `:`");
    }

    // --- strings

    void take_escape(std::string* out) {
        // The escape letter is consumed before it is checked, so a bad letter is reported at its
        // own position.
        bump();  // the backslash
        const int e = peek_byte();
        if (e == -1) fail("EOF while parsing a string");
        bump();
        if (e == 'u') {
            const char32_t cp = take_code_point();
            if (out) utf8::append(*out, cp);
            return;
        }
        const char simple = simple_escape(e);
        if (simple == 0) fail("invalid escape");
        if (out) *out += simple;
    }

    // After "\u": one code point, from a pair of escapes where it lies above the first plane.
    char32_t take_code_point() {
        const char32_t cp = take_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp < 0xD800 || cp > 0xDBFF) return cp;
        take_escape_byte('\\');
        take_escape_byte('u');
        const char32_t lo = take_hex4();
        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
        return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }

    void take_escape_byte(char b) {
        const int c = peek_byte();
        if (c == -1) fail("EOF while parsing a string");
        if (c != static_cast<unsigned char>(b)) fail_at_next("unexpected end of hex escape");
        bump();
    }

    // Takes exactly four hex digits, most significant first: `00e9` gives 0xE9. hex_value answers
    // negative for any other byte.
    char32_t take_hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = peek_byte();
            if (h == -1) fail("EOF while parsing a string");
            const int d = hex_value(h);
            if (d < 0) fail_at_next("invalid escape");
            bump();
            v = v * 16 + static_cast<char32_t>(d);
        }
        return v;
    }

    // The bytes up to the next quote, escape, control or non-ASCII byte, taken in one step:
    // ids, paths and names are mostly such runs.
    void take_plain_run(std::string* out) {
        // Built once at compile time: the printable bytes 0x20 to 0x7F, except the quote and the
        // backslash.
        static constexpr auto kPlain = [] {
            std::array<bool, 256> plain{};
            for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
            return plain;
        }();
        const char* const data = text_.data();
        size_t end = pos_;
        while (end < text_.size() && kPlain[static_cast<unsigned char>(data[end])]) ++end;
        // One append per run rather than one per byte.
        if (out) out->append(text_.data() + pos_, end - pos_);
        pos_ = end;
    }

    void take_ascii(int c, std::string* out) {
        // After take_plain_run, the only ASCII bytes that get here are controls below 0x20, which
        // JSON forbids unescaped.
        if (c < 0x20) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        if (out) *out += static_cast<char>(c);
        bump();
    }

    void take_multibyte(std::string* out) {
        // seq.length 0 marks an ill-formed sequence. pos_ then moves by seq.ill_formed before the
        // failure, so the reported position follows that count.
        const utf8::Sequence seq = utf8::decode(text_, pos_);
        if (seq.length == 0) {
            pos_ += seq.ill_formed;
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            fail_at_next("invalid unicode code point");
        }
        if (out) out->append(text_.substr(pos_, seq.length));
        pos_ += seq.length;
    }

    // --- numbers

    // The digits before any point: a single 0 or digits without a leading 0, the magnitude
    // saturating (the text is kept for messages).
    void take_integer_part(Number& n) {
        // A leading 0 must stand alone: `01` fails at the `1`. Digits go on being consumed after
        // the magnitude overflows.
        const int c = peek_byte();
        if (c == '0') {
            bump();
            if (is_digit(peek_byte())) fail_at_next("invalid number");
            return;
        }
        // Reached, for example, by a lone `-` at the end of the text.
        if (c == -1) fail("EOF while parsing a value");
        if (!is_digit(c)) fail_at_next("invalid number");
        while (is_digit(peek_byte())) {
            const auto d = static_cast<uint64_t>(peek_byte() - '0');
            if (!n.too_big) {
                // The check comes before the multiply, so nothing wraps. With 1844674407370955161
                // so far, the digit 5 still fits (the maximum of uint64), but 6 sets too_big.
                if (n.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
                    n.too_big = true;
                else
                    n.magnitude = n.magnitude * 10 + d;
            }
            bump();
        }
    }

    // At least one digit, after a point or an exponent.
    void take_digits() {
        // `1.`, `1e` and `1e+` all fail here.
        if (peek_byte() == -1) fail("EOF while parsing a value");
        if (!is_digit(peek_byte())) fail_at_next("invalid number");
        while (is_digit(peek_byte())) bump();
    }

    // --- skipping

    // Where a value is expected: takes a scalar or an empty record or list whole (false), or
    // opens a record or list, up to its first value (true).
    bool skip_start(std::string& open) {
        skip_ws();
        const int c = peek_byte();
        switch (c) {
            // fail throws, so this case does not fall through.
            case -1: fail(open.empty() ? "EOF while parsing a value" : eof_in(open.back()));
            case '{':
            case '[': {
                const char close = c == '{' ? '}' : ']';
                bump();
                skip_ws();
                if (peek_byte() == close) {
                    bump();
                    return false;
                }
                open.push_back(static_cast<char>(c));
                // For a record, its first key and colon are taken now, so the next skip_start
                // begins at a value.
                if (c == '{') take_key(nullptr);
                return true;
            }
            case '"': take_string(nullptr); return false;
            case 'n': take_literal("null"); return false;
            case 't': take_literal("true"); return false;
            case 'f': take_literal("false"); return false;
            default:
                if (c != '-' && !is_digit(c)) fail_at_next("expected value");
                take_number();
                return false;
        }
    }

    // After a value: closes the records and lists it ends, then goes on to the next member
    // (true), or answers false once none is open.
    bool skip_to_next_member(std::string& open) {
        while (!open.empty()) {
            skip_ws();
            const char close = open.back() == '[' ? ']' : '}';
            const int c = peek_byte();
            if (c == close) {
                bump();
                open.pop_back();
                continue;
            }
            if (c == -1) fail(eof_in(close));
            take_comma(close);
            // A record's next member begins with a key, which is taken here so the loop resumes at
            // a value.
            if (close == '}') take_key(nullptr);
            return true;
        }
        return false;
    }

    // A view, so the caller's text must outlive the Reader; number texts view it too.
    std::string_view text_;
    // Count of bytes consumed so far.
    size_t pos_ = 0;
    bool with_position_;
};

// The tokens of a value already parsed: the value at the cursor (none once it is taken) and
// the records and lists open around it, each with the index of its next member.
class ValueSource final : public Reader::Source {
public:
    explicit ValueSource(const nlohmann::ordered_json& value) : at_(&value) {}

    // at_ is null once the value at the cursor is taken, and also inside an open container until
    // next_key or next_element sets it.
    Kind peek() override {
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

    // Called only after peek said Bool.
    bool next_is_true() override { return at_->get<bool>(); }

    // The word is not compared: the kind already matched the node.
    void take_literal(std::string_view) override { at_ = nullptr; }

    void take_string(std::string* out) override {
        // A value built in code may hold bytes that are not UTF-8: they read as the writer
        // spells them, one U+FFFD for each maximal ill-formed subpart.
        const auto& s = at_->get_ref<const std::string&>();
        if (out) *out += utf8::is_valid(s) ? s : utf8::replace_invalid_subparts(s);
        at_ = nullptr;
    }

    // Named as the writer spells it: a float always with a point or an exponent.
    Number take_number() override {
        Number n;
        if (at_->is_number_unsigned()) {
            n.magnitude = at_->get<uint64_t>();
        } else if (at_->is_number_integer()) {
            const auto i = at_->get<int64_t>();
            n.negative = i < 0;
            // Subtracting from 0 in unsigned arithmetic gives the magnitude with no overflow even
            // for the smallest int64: -9223372036854775808 gives 9223372036854775808.
            n.magnitude = n.negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        } else {
            // A float keeps magnitude 0; its integer flag false is what makes integer readers
            // refuse it.
            n.integer = false;
        }
        // n.text views text_, and the next take_number overwrites it, so a caller uses the text
        // before the next number.
        text_ = at_->dump();
        n.text = text_;
        at_ = nullptr;
        return n;
    }

    // The container is pushed with next index 0, and the cursor is cleared until a key or element
    // is chosen.
    void open() override {
        open_.push_back({at_, 0});
        at_ = nullptr;
    }

    // ordered_json keeps members in insertion order in a random-access store, so begin() plus the
    // index reaches member `next` directly. Popping at the end matches TextSource, which takes the
    // `}` in next_key.
    bool next_key(bool& first, std::string& key) override {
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

    // Unlike next_key, this does not pop at the end; close_list does that.
    bool next_element(bool& first) override {
        Open& o = open_.back();
        if (o.next == o.container->size()) return false;
        first = false;
        at_ = &(*o.container)[o.next++];
        return true;
    }

    void close_list() override {
        // Elements left unread fail with the same text that TextSource gives for them.
        if (open_.back().next != open_.back().container->size()) fail("trailing characters");
        open_.pop_back();
        at_ = nullptr;
    }

    void skip() override {
        // Called with nothing at the cursor, for example when no element or key was chosen.
        if (!at_) fail("EOF while parsing a value");
        at_ = nullptr;
    }

    void finish() override {}  // nothing follows a parsed value

protected:
    std::string where() const override { return {}; }  // a parsed value has no positions
    void consume_next() override {}

private:
    struct Open {
        const nlohmann::ordered_json* container;
        size_t next;
    };
    const nlohmann::ordered_json* at_;
    std::vector<Open> open_;
    std::string text_;  // a number as its text spells it
};

}  // namespace

Reader::Reader(std::string_view text, bool with_position)
    : source_(std::make_unique<TextSource>(text, with_position)) {}

Reader::Reader(const nlohmann::ordered_json& value) : source_(std::make_unique<ValueSource>(value)) {}

Reader::~Reader() = default;

void Reader::fail(std::string_view reason) const { source_->fail(reason); }

void Reader::fail_at_next(std::string_view reason) { source_->fail_at_next(reason); }

// depth_ counts the containers entered; opening one more than kMaxDepth fails at its bracket.
void Reader::enter() {
    if (++depth_ > kMaxDepth) fail_at_next("recursion limit exceeded");
}

Reader::Kind Reader::peek_kind() { return source_->peek(); }

// next_is_true must come before take_literal, because the literal moves the cursor past the word.
bool Reader::take_bool() {
    const bool value = source_->next_is_true();
    source_->take_literal(value ? "true" : "false");
    return value;
}

// Consumes a scalar in order to describe it in a type error: `12` gives integer `12`, while
// `1e400`, or an integer past uint64, gives floating point. Records and lists are named but not
// consumed.
std::string Reader::describe_next() {
    switch (peek_kind()) {
        // fail and fail_at_next throw, so no case falls into the next.
        case Kind::End: fail("EOF while parsing a value");
        case Kind::Other: fail_at_next("expected value");
        case Kind::Null: source_->take_literal("null"); return "null";
        case Kind::Bool: return take_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Number: {
            const Number n = source_->take_number();
            return std::string(n.integer && !n.too_big ? "integer `" : "floating point `") + std::string(n.text) + "`";
        }
        case Kind::String: {
            std::string s;
            source_->take_string(&s);
            return "string " + quote_for_message(s);
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    // Reached only for a Kind value outside the cases above.
    return "value";
}

// For a record or list nothing has been consumed, so fail_at_next moves past the bracket and the
// column points at it. For a scalar, describe_next has consumed it, so the position is its last
// byte.
void Reader::fail_invalid_type(std::string_view expected) {
    const Kind k = peek_kind();
    const std::string what = describe_next();
    const std::string msg = "invalid type: " + what + ", expected " + std::string(expected);
    if (k == Kind::Array || k == Kind::Object)
        fail_at_next(msg);
    else
        fail(msg);
}

std::string Reader::read_string(const char* expected) {
    if (peek_kind() != Kind::String) fail_invalid_type(expected);
    std::string s;
    source_->take_string(&s);
    return s;
}

bool Reader::take_null() {
    if (peek_kind() != Kind::Null) return false;
    source_->take_literal("null");
    return true;
}

// null gives nullopt; anything else must be a string.
std::optional<std::string> Reader::read_optional_string() {
    if (take_null()) return std::nullopt;
    return read_string();
}

int64_t Reader::read_i64() {
    if (peek_kind() != Kind::Number) fail_invalid_type("i64");
    const Number n = source_->take_number();
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected i64");
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative range is one larger: magnitude kMaxPos + 1 is allowed only with a minus sign,
    // so -9223372036854775808 reads but 9223372036854775808 fails.
    if (n.too_big || n.magnitude > kMaxPos + (n.negative ? 1 : 0))
        fail("invalid value: integer `" + std::string(n.text) + "`, expected i64");
    if (!n.negative) return static_cast<int64_t>(n.magnitude);
    // Negating kMaxPos + 1 as int64 would overflow, so the minimum is returned directly.
    if (n.magnitude == kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(n.magnitude);
}

uint64_t Reader::read_u64() {
    if (peek_kind() != Kind::Number) fail_invalid_type("u64");
    const Number n = source_->take_number();
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected u64");
    // `-0` reads as 0, because only a nonzero magnitude with a sign is refused.
    if (n.too_big || (n.negative && n.magnitude != 0))
        fail("invalid value: integer `" + std::string(n.text) + "`, expected u64");
    return n.magnitude;
}

uint32_t Reader::read_u32() {
    if (peek_kind() != Kind::Number) fail_invalid_type("u32");
    const Number n = source_->take_number();
    if (!n.integer) fail("invalid type: floating point `" + std::string(n.text) + "`, expected u32");
    // 4294967296 fails here; 4294967295 is the largest accepted.
    if (n.too_big || (n.negative && n.magnitude != 0) || n.magnitude > std::numeric_limits<uint32_t>::max())
        fail("invalid value: integer `" + std::string(n.text) + "`, expected u32");
    return static_cast<uint32_t>(n.magnitude);
}

bool Reader::read_bool() {
    if (peek_kind() != Kind::Bool) fail_invalid_type("a boolean");
    return take_bool();
}

void Reader::begin_object() {
    if (peek_kind() != Kind::Object) fail_invalid_type("a map");
    enter();
    source_->open();
}

bool Reader::next_key(bool& first, std::string& key) { return source_->next_key(first, key); }

void Reader::begin_array() {
    if (peek_kind() != Kind::Array) fail_invalid_type("a sequence");
    enter();
    source_->open();
}

bool Reader::next_element(bool& first) { return source_->next_element(first); }

// The list is closed before the depth is given back, so a trailing-elements failure leaves depth_
// as it was.
void Reader::end_array() {
    source_->close_list();
    leave();
}

// For text this walks the whole value, whatever its depth; for a parsed value it only clears the
// cursor.
void Reader::skip_value() { source_->skip(); }

void Reader::finish() { source_->finish(); }

namespace detail {
// Reads a record described by `fields` through `read_one(r, i, out, ctx)`, which reads field i
// into `out`. From a map: unknown keys are skipped, a repeated known key fails, and each Required
// field still unseen after the closing fails. From a list: elements fill fields in order, and a
// short list passes only if every field left is Defaulted.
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
            // Linear search by name; idx == n marks an unknown key.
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
            // Fails after the repeated key is taken and before its value is read.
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
        // Elements beyond the n fields are not read here; end_array then fails on them as trailing
        // characters.
        for (; i < n; ++i) {
            if (!r.next_element(first)) break;
            read_one(r, i, out, ctx);
        }
        if (i < n) {
            for (size_t j = i; j < n; ++j) {
                // With 3 fields and a one-element list, a field 2 that is not Defaulted gives
                // "invalid length 1, expected struct X with 3 elements".
                if (fields[j].presence != Defaulted)
                    r.fail_at_next("invalid length " + std::to_string(i) + ", expected struct " + record_name +
                                   " with " + std::to_string(n) + " elements");
            }
        }
        r.end_array();
        return;
    }
    // Neither a map nor a list: the value is described and the failure names the record.
    r.fail_invalid_type(std::string("struct ") + record_name);
}
}  // namespace detail

}  // namespace mvr::json
