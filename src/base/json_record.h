#pragma once
// A record described once: each field's key, its member and its rule (how a value of the
// member's type is read and written). Reading and writing both follow the one list, in its
// order, so a new field is one line and the two forms cannot drift apart.
//
//     template <>
//     struct Described<Point> {
//         static constexpr const char* name = "Point";
//         static constexpr RecordField<Point> fields[] = {
//             field<&Point::x, I64>("x"),
//             field<&Point::label, Nullable<Text>>("label", Optional),
//         };
//     };
//
// Then RecordRule<Point>::read reads one (json_reader.h's object and array forms) and
// RecordRule<Point>::write gives its object, members in list order.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace mvr::json {

using Value = nlohmann::ordered_json;

template <typename T>
struct RecordField {
    const char* name;
    Presence presence;
    void (*read)(Reader&, T&);
    Value (*write)(const T&);
};

namespace detail {
template <typename T, typename M>
T record_of(M T::*);
}  // namespace detail

// The field `name` of member `Member`, read and written by `Rule` (a type with
// `static V read(Reader&)` and `static Value write(const V&)`).
template <auto Member, typename Rule>
constexpr auto field(const char* name, Presence presence = Required) {
    using T = decltype(detail::record_of(Member));
    return RecordField<T>{name, presence, [](Reader& r, T& out) { out.*Member = Rule::read(r); },
                          [](const T& in) { return Rule::write(in.*Member); }};
}

// Reads a record by its list: object form (keys in any order, undeclared keys skipped, a
// repeated declared key refused) or array form (the values in list order). `out` holds the
// values that absent fields keep.
template <typename T, std::size_t N>
void read_fields(Reader& r, const char* record_name, const RecordField<T> (&fields)[N], T& out) {
    detail::FieldView views[N];
    for (std::size_t i = 0; i < N; ++i) views[i] = {fields[i].name, fields[i].presence};
    detail::read_record_erased(
        r, record_name, views, &out,
        [](Reader& rr, std::size_t i, void* o, const void* ctx) {
            static_cast<const RecordField<T>*>(ctx)[i].read(rr, *static_cast<T*>(o));
        },
        fields);
}

// The record's object, members in list order.
template <typename T, std::size_t N>
Value write_fields(const T& in, const RecordField<T> (&fields)[N]) {
    Value j = Value::object();
    for (const auto& f : fields) j[f.name] = f.write(in);
    return j;
}

// The description of a record: `name` (for failure texts) and `fields`.
template <typename T>
struct Described;

namespace detail {
// Stands for any member in an aggregate initialisation, to count the members.
struct AnyMember {
    template <typename M>
    operator M&() const;  // never called
};
template <typename T, typename... A>
constexpr std::size_t member_count() {
    if constexpr (requires { T{A{}..., AnyMember{}}; })
        return member_count<T, A..., AnyMember>();
    else
        return sizeof...(A);
}
}  // namespace detail

// Whether the description of the aggregate `T` has a field for each of its members, so that
// `static_assert(describes_every_member<T>)` beside it fails to build on a forgotten line (a
// member that is itself an aggregate counts as its own members).
template <typename T>
constexpr bool describes_every_member = std::size(Described<T>::fields) == detail::member_count<T>();

// The rule of a described record, for fields that hold one.
template <typename T>
struct RecordRule {
    static T read(Reader& r) {
        T out;
        read_fields(r, Described<T>::name, Described<T>::fields, out);
        return out;
    }
    static Value write(const T& in) { return write_fields(in, Described<T>::fields); }
};

// Rules of plain values.
struct Text {
    static std::string read(Reader& r) { return r.read_string(); }
    static Value write(const std::string& v) { return Value(v); }
};
struct I64 {
    static std::int64_t read(Reader& r) { return r.read_i64(); }
    static Value write(std::int64_t v) { return Value(v); }
};
struct U64 {
    static std::uint64_t read(Reader& r) { return r.read_u64(); }
    static Value write(std::uint64_t v) { return Value(v); }
};
struct U32 {
    static std::uint32_t read(Reader& r) { return r.read_u32(); }
    static Value write(std::uint32_t v) { return Value(v); }
};
struct Bool {
    static bool read(Reader& r) { return r.read_bool(); }
    static Value write(bool v) { return Value(v); }
};

// A value or null (none).
template <typename Rule>
struct Nullable {
    using Inner = decltype(Rule::read(std::declval<Reader&>()));
    static std::optional<Inner> read(Reader& r) {
        if (r.take_null()) return std::nullopt;
        return Rule::read(r);
    }
    static Value write(const std::optional<Inner>& v) { return v ? Rule::write(*v) : Value(nullptr); }
};

// A list ("a sequence"), each element by `Rule`.
template <typename Rule>
struct ListOf {
    using Inner = decltype(Rule::read(std::declval<Reader&>()));
    static std::vector<Inner> read(Reader& r) {
        std::vector<Inner> out;
        r.read_list([&out](Reader& rr) { out.push_back(Rule::read(rr)); });
        return out;
    }
    static Value write(const std::vector<Inner>& v) {
        Value a = Value::array();
        for (const auto& e : v) a.push_back(Rule::write(e));
        return a;
    }
};

}  // namespace mvr::json
