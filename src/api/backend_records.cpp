/*
 * Declares the JSON shape of each backend record as a Described<T> field table, which the json
 * record rules use both to read replies and to write bodies. Tokens are read through a rule that
 * refuses values unfit for an Authorization header, and UUID fields through read_uuid. The parse_*
 * functions read a whole reply body with read_text, while write_json and json_value produce
 * compact ordered JSON with members in field order.
 */
#include "api/backend_records.h"

#include "base/json_record.h"
#include "base/json_writer.h"

namespace mvr {

using json::Reader;
using J = nlohmann::ordered_json;

namespace json {
// Reads a string first, then parses it; text that is not a UUID fails the read with the parser's
// reason.
Uuid read_uuid(Reader& r) {
    std::string text = r.read_string("a formatted UUID string");
    std::string why;
    auto u = Uuid::parse(text, &why);
    if (!u) r.fail("UUID parsing failed: " + why);
    return *u;
}

// JSON null gives no value; anything else must be a UUID string.
std::optional<Uuid> read_optional_uuid(Reader& r) {
    if (r.take_null()) return std::nullopt;
    return read_uuid(r);
}
}  // namespace json

namespace {
// A token travels in an "Authorization" header, so it must be a valid header value: no
// control character but a tab, and no blank at either end. Anything else (CR LF above all,
// which would add headers or whole requests) refuses the reply it came in.
bool is_header_value(std::string_view v) {
    // Refuses C0 controls except tab, and DEL. Bytes from 0x80 up pass, so UTF-8 tokens are
    // accepted.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // An empty token passes. "abc " and "\tabc" are refused.
    return v.empty() || (!blank(v.front()) && !blank(v.back()));
}

std::string read_token(Reader& r) {
    std::string t = r.read_string();
    // A token that fails the check fails the whole reply it came in.
    if (!is_header_value(t)) r.fail("token is not a valid header value");
    return t;
}

// A token as it came, checked when read.
struct Token {
    static std::string read(Reader& r) { return read_token(r); }
    // Writing emits the stored text unchanged, without the check.
    static J write(const std::string& v) { return J(v); }
};

}  // namespace

namespace json {
template <>
struct Described<LoginRequest> {
    static constexpr const char* name = "LoginRequest";
    // Member order here is the body order: email, then password, as the sign-in test expects.
    static constexpr RecordField<LoginRequest> fields[] = {
        field<&LoginRequest::email, Text>("email"),
        field<&LoginRequest::password, Text>("password"),
    };
};

template <>
struct Described<RefreshRequest> {
    static constexpr const char* name = "RefreshRequest";
    static constexpr RecordField<RefreshRequest> fields[] = {
        field<&RefreshRequest::refresh_token, Text>("refresh_token"),
    };
};

template <>
struct Described<LoginResponse> {
    static constexpr const char* name = "LoginResponse";
    // Only `step` is required. The tokens and the expiry may be absent or null, as in a reply that
    // asks for a second factor.
    static constexpr RecordField<LoginResponse> fields[] = {
        field<&LoginResponse::step, Text>("step"),
        field<&LoginResponse::access_token, Nullable<Token>>("access_token", Optional),
        field<&LoginResponse::expires_in, Nullable<I64>>("expires_in", Optional),
        field<&LoginResponse::refresh_token, Nullable<Token>>("refresh_token", Optional),
    };
};

template <>
struct Described<RefreshResponse> {
    static constexpr const char* name = "RefreshResponse";
    // All three members are required, so a refresh reply missing any of them is refused.
    static constexpr RecordField<RefreshResponse> fields[] = {
        field<&RefreshResponse::access_token, Token>("access_token"),
        field<&RefreshResponse::expires_in, I64>("expires_in"),
        field<&RefreshResponse::refresh_token, Token>("refresh_token"),
    };
};

template <>
struct Described<MeResponse> {
    static constexpr const char* name = "MeResponse";
    // Only `email` is required, so an object without it fails to decode.
    static constexpr RecordField<MeResponse> fields[] = {
        field<&MeResponse::email, Text>("email"),
        field<&MeResponse::nome, Nullable<Text>>("nome", Optional),
        field<&MeResponse::tenant_id, Nullable<UuidText>>("tenant_id", Optional),
        field<&MeResponse::tenant_slug, Nullable<Text>>("tenant_slug", Optional),
    };
};

template <>
struct Described<MirrorFileItem> {
    using T = MirrorFileItem;
    static constexpr const char* name = "MirrorFileItem";
    // Fields not marked Optional are required. `kind` goes through the Kind rule, and an unknown
    // value fails this item and with it the whole page.
    static constexpr RecordField<T> fields[] = {
        field<&T::file_id, UuidText>("file_id"),
        field<&T::job_id, UuidText>("job_id"),
        field<&T::suggested_local_path, Text>("suggested_local_path"),
        field<&T::job_item_codice, Nullable<Text>>("job_item_codice", Optional),
        field<&T::form_nome, Nullable<Text>>("form_nome", Optional),
        field<&T::filename, Text>("filename"),
        field<&T::kind, Kind>("kind"),
        field<&T::url, Text>("url"),
        field<&T::size_bytes, I64>("size_bytes"),
        field<&T::sha256, Nullable<Text>>("sha256", Optional),
        field<&T::job_item_stato, Nullable<Text>>("job_item_stato", Optional),
        field<&T::file_created_at, Text>("file_created_at"),
    };
};

template <>
struct Described<PendingOutboundOutput> {
    using T = PendingOutboundOutput;
    static constexpr const char* name = "PendingOutboundOutput";
    // Unlike a job file item, `suggested_local_path` may be absent or null here.
    static constexpr RecordField<T> fields[] = {
        field<&T::job_output_file_id, UuidText>("job_output_file_id"),
        field<&T::job_id, UuidText>("job_id"),
        field<&T::job_item_codice, Nullable<Text>>("job_item_codice", Optional),
        field<&T::filename, Text>("filename"),
        field<&T::suggested_local_path, Nullable<Text>>("suggested_local_path", Optional),
        field<&T::tipo, Text>("tipo"),
        field<&T::partner_nome, Nullable<Text>>("partner_nome", Optional),
        field<&T::url, Text>("url"),
        field<&T::size_bytes, I64>("size_bytes"),
        field<&T::sha256, Nullable<Text>>("sha256", Optional),
        field<&T::caricato_at, Text>("caricato_at"),
    };
};

// One page of a mirror listing: its items and the next page's cursor.
template <>
struct Described<MirrorResponse> {
    using T = MirrorResponse;
    static constexpr const char* name = "MirrorResponse";
    // Each item is read with its own record rule. A null or absent `next_cursor` marks the last
    // page.
    static constexpr RecordField<T> fields[] = {
        field<&T::items, ListOf<RecordRule<MirrorFileItem>>>("items"),
        field<&T::next_cursor, Nullable<Text>>("next_cursor", Optional),
    };
};

template <>
struct Described<OutputsMirrorResponse> {
    using T = OutputsMirrorResponse;
    static constexpr const char* name = "OutputsMirrorResponse";
    static constexpr RecordField<T> fields[] = {
        field<&T::items, ListOf<RecordRule<PendingOutboundOutput>>>("items"),
        field<&T::next_cursor, Nullable<Text>>("next_cursor", Optional),
    };
};
}  // namespace json

namespace {
// These wrappers let a record rule be passed where a plain function is expected.
template <typename T>
T read_one(Reader& r) {
    return json::RecordRule<T>::read(r);
}
template <typename T>
J value_of(const T& v) {
    return json::RecordRule<T>::write(v);
}
}  // namespace

// One compact JSON object, members in the order of the field table.
std::string write_json(const LoginRequest& r) { return dump_compact(value_of(r)); }
std::string write_json(const RefreshRequest& r) { return dump_compact(value_of(r)); }

JsonResult<LoginResponse> parse_login_response(std::string_view body) {
    // read_text takes the whole body, so trailing text after the object is refused along with it.
    return json::read_text<LoginResponse>(body, read_one<LoginResponse>);
}
JsonResult<RefreshResponse> parse_refresh_response(std::string_view body) {
    return json::read_text<RefreshResponse>(body, read_one<RefreshResponse>);
}
JsonResult<MeResponse> parse_me_response(std::string_view body) {
    return json::read_text<MeResponse>(body, read_one<MeResponse>);
}
JsonResult<MirrorResponse> parse_mirror_response(std::string_view body) {
    return json::read_text<MirrorResponse>(body, read_one<MirrorResponse>);
}
JsonResult<OutputsMirrorResponse> parse_outputs_mirror_response(std::string_view body) {
    return json::read_text<OutputsMirrorResponse>(body, read_one<OutputsMirrorResponse>);
}

J json_value(const LoginResponse& r) { return value_of(r); }
J json_value(const RefreshResponse& r) { return value_of(r); }
J json_value(const MeResponse& r) { return value_of(r); }
J json_value(const MirrorFileItem& r) { return value_of(r); }
J json_value(const PendingOutboundOutput& r) { return value_of(r); }
J json_value(const MirrorResponse& r) { return value_of(r); }
J json_value(const OutputsMirrorResponse& r) { return value_of(r); }

std::string write_json(const LoginResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const RefreshResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const MeResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const MirrorResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const OutputsMirrorResponse& r) { return dump_compact(json_value(r)); }

}  // namespace mvr
