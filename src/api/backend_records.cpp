#include "api/backend_records.h"

#include "base/json_writer.h"

namespace mvr {

using json::Field;
using json::Reader;
using J = nlohmann::ordered_json;

namespace json {
Uuid read_uuid(Reader& r) {
    std::string text = r.read_string("a formatted UUID string");
    std::string why;
    auto u = Uuid::parse(text, &why);
    if (!u) r.fail("UUID parsing failed: " + why);
    return *u;
}

std::optional<Uuid> read_optional_uuid(Reader& r) {
    if (r.take_null()) return std::nullopt;
    return read_uuid(r);
}
}  // namespace json

namespace {
std::optional<int64_t> read_optional_i64(Reader& r) {
    if (r.take_null()) return std::nullopt;
    return r.read_i64();
}

// A token travels in an "Authorization" header, so it must be a valid header value: no
// control character but a tab, and no blank at either end. Anything else (CR LF above all,
// which would add headers or whole requests) refuses the reply it came in.
bool is_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return v.empty() || (!blank(v.front()) && !blank(v.back()));
}

std::string read_token(Reader& r) {
    std::string t = r.read_string();
    if (!is_header_value(t)) r.fail("token is not a valid header value");
    return t;
}

std::optional<std::string> read_optional_token(Reader& r) {
    if (r.take_null()) return std::nullopt;
    return read_token(r);
}

J optional_uuid_value(const std::optional<Uuid>& u) { return u ? J(u->to_string()) : J(nullptr); }
J optional_i64_value(const std::optional<int64_t>& v) { return v ? J(*v) : J(nullptr); }

LoginResponse read_login(Reader& r) {
    using T = LoginResponse;
    static const Field<T> fields[] = {
        {"step", Field<T>::Required, [](Reader& r, T& o) { o.step = r.read_string(); }},
        {"access_token", Field<T>::Optional, [](Reader& r, T& o) { o.access_token = read_optional_token(r); }},
        {"expires_in", Field<T>::Optional, [](Reader& r, T& o) { o.expires_in = read_optional_i64(r); }},
        {"refresh_token", Field<T>::Optional, [](Reader& r, T& o) { o.refresh_token = read_optional_token(r); }},
    };
    T out;
    json::read_record(r, "LoginResponse", fields, out);
    return out;
}

RefreshResponse read_refresh(Reader& r) {
    using T = RefreshResponse;
    static const Field<T> fields[] = {
        {"access_token", Field<T>::Required, [](Reader& r, T& o) { o.access_token = read_token(r); }},
        {"expires_in", Field<T>::Required, [](Reader& r, T& o) { o.expires_in = r.read_i64(); }},
        {"refresh_token", Field<T>::Required, [](Reader& r, T& o) { o.refresh_token = read_token(r); }},
    };
    T out;
    json::read_record(r, "RefreshResponse", fields, out);
    return out;
}

MeResponse read_me(Reader& r) {
    using T = MeResponse;
    static const Field<T> fields[] = {
        {"email", Field<T>::Required, [](Reader& r, T& o) { o.email = r.read_string(); }},
        {"nome", Field<T>::Optional, [](Reader& r, T& o) { o.nome = r.read_optional_string(); }},
        {"tenant_id", Field<T>::Optional, [](Reader& r, T& o) { o.tenant_id = json::read_optional_uuid(r); }},
        {"tenant_slug", Field<T>::Optional, [](Reader& r, T& o) { o.tenant_slug = r.read_optional_string(); }},
    };
    T out;
    json::read_record(r, "MeResponse", fields, out);
    return out;
}

MirrorFileItem read_mirror_item(Reader& r) {
    using T = MirrorFileItem;
    static const Field<T> fields[] = {
        {"file_id", Field<T>::Required, [](Reader& r, T& o) { o.file_id = json::read_uuid(r); }},
        {"job_id", Field<T>::Required, [](Reader& r, T& o) { o.job_id = json::read_uuid(r); }},
        {"suggested_local_path", Field<T>::Required, [](Reader& r, T& o) { o.suggested_local_path = r.read_string(); }},
        {"job_item_codice", Field<T>::Optional, [](Reader& r, T& o) { o.job_item_codice = r.read_optional_string(); }},
        {"form_nome", Field<T>::Optional, [](Reader& r, T& o) { o.form_nome = r.read_optional_string(); }},
        {"filename", Field<T>::Required, [](Reader& r, T& o) { o.filename = r.read_string(); }},
        {"kind", Field<T>::Required, [](Reader& r, T& o) { o.kind = json::read_download_kind(r); }},
        {"url", Field<T>::Required, [](Reader& r, T& o) { o.url = r.read_string(); }},
        {"size_bytes", Field<T>::Required, [](Reader& r, T& o) { o.size_bytes = r.read_i64(); }},
        {"sha256", Field<T>::Optional, [](Reader& r, T& o) { o.sha256 = r.read_optional_string(); }},
        {"job_item_stato", Field<T>::Optional, [](Reader& r, T& o) { o.job_item_stato = r.read_optional_string(); }},
        {"file_created_at", Field<T>::Required, [](Reader& r, T& o) { o.file_created_at = r.read_string(); }},
    };
    T out;
    json::read_record(r, "MirrorFileItem", fields, out);
    return out;
}

PendingOutboundOutput read_output_item(Reader& r) {
    using T = PendingOutboundOutput;
    static const Field<T> fields[] = {
        {"job_output_file_id", Field<T>::Required, [](Reader& r, T& o) { o.job_output_file_id = json::read_uuid(r); }},
        {"job_id", Field<T>::Required, [](Reader& r, T& o) { o.job_id = json::read_uuid(r); }},
        {"job_item_codice", Field<T>::Optional, [](Reader& r, T& o) { o.job_item_codice = r.read_optional_string(); }},
        {"filename", Field<T>::Required, [](Reader& r, T& o) { o.filename = r.read_string(); }},
        {"suggested_local_path", Field<T>::Optional,
         [](Reader& r, T& o) { o.suggested_local_path = r.read_optional_string(); }},
        {"tipo", Field<T>::Required, [](Reader& r, T& o) { o.tipo = r.read_string(); }},
        {"partner_nome", Field<T>::Optional, [](Reader& r, T& o) { o.partner_nome = r.read_optional_string(); }},
        {"url", Field<T>::Required, [](Reader& r, T& o) { o.url = r.read_string(); }},
        {"size_bytes", Field<T>::Required, [](Reader& r, T& o) { o.size_bytes = r.read_i64(); }},
        {"sha256", Field<T>::Optional, [](Reader& r, T& o) { o.sha256 = r.read_optional_string(); }},
        {"caricato_at", Field<T>::Required, [](Reader& r, T& o) { o.caricato_at = r.read_string(); }},
    };
    T out;
    json::read_record(r, "PendingOutboundOutput", fields, out);
    return out;
}

// One page of a mirror listing: its items, each read by read_item, and the next page's cursor.
template <class T, auto read_item>
T read_page(Reader& r, const char* record) {
    static const Field<T> fields[] = {
        {"items", Field<T>::Required,
         [](Reader& r, T& o) {
             o.items.clear();
             r.read_list([&o](Reader& rr) { o.items.push_back(read_item(rr)); });
         }},
        {"next_cursor", Field<T>::Optional, [](Reader& r, T& o) { o.next_cursor = r.read_optional_string(); }},
    };
    T out;
    json::read_record(r, record, fields, out);
    return out;
}

MirrorResponse read_mirror_page(Reader& r) { return read_page<MirrorResponse, read_mirror_item>(r, "MirrorResponse"); }

OutputsMirrorResponse read_outputs_page(Reader& r) {
    return read_page<OutputsMirrorResponse, read_output_item>(r, "OutputsMirrorResponse");
}
}  // namespace

std::string write_json(const LoginRequest& r) {
    J j = J::object();
    j["email"] = r.email;
    j["password"] = r.password;
    return dump_compact(j);
}

std::string write_json(const RefreshRequest& r) {
    J j = J::object();
    j["refresh_token"] = r.refresh_token;
    return dump_compact(j);
}

JsonResult<LoginResponse> parse_login_response(std::string_view body) {
    return json::read_text<LoginResponse>(body, read_login);
}
JsonResult<RefreshResponse> parse_refresh_response(std::string_view body) {
    return json::read_text<RefreshResponse>(body, read_refresh);
}
JsonResult<MeResponse> parse_me_response(std::string_view body) { return json::read_text<MeResponse>(body, read_me); }
JsonResult<MirrorResponse> parse_mirror_response(std::string_view body) {
    return json::read_text<MirrorResponse>(body, read_mirror_page);
}
JsonResult<OutputsMirrorResponse> parse_outputs_mirror_response(std::string_view body) {
    return json::read_text<OutputsMirrorResponse>(body, read_outputs_page);
}

J json_value(const LoginResponse& r) {
    J j = J::object();
    j["step"] = r.step;
    j["access_token"] = optional_value(r.access_token);
    j["expires_in"] = optional_i64_value(r.expires_in);
    j["refresh_token"] = optional_value(r.refresh_token);
    return j;
}

J json_value(const RefreshResponse& r) {
    J j = J::object();
    j["access_token"] = r.access_token;
    j["expires_in"] = r.expires_in;
    j["refresh_token"] = r.refresh_token;
    return j;
}

J json_value(const MeResponse& r) {
    J j = J::object();
    j["email"] = r.email;
    j["nome"] = optional_value(r.nome);
    j["tenant_id"] = optional_uuid_value(r.tenant_id);
    j["tenant_slug"] = optional_value(r.tenant_slug);
    return j;
}

J json_value(const MirrorFileItem& r) {
    J j = J::object();
    j["file_id"] = r.file_id.to_string();
    j["job_id"] = r.job_id.to_string();
    j["suggested_local_path"] = r.suggested_local_path;
    j["job_item_codice"] = optional_value(r.job_item_codice);
    j["form_nome"] = optional_value(r.form_nome);
    j["filename"] = r.filename;
    j["kind"] = download_kind_name(r.kind);
    j["url"] = r.url;
    j["size_bytes"] = r.size_bytes;
    j["sha256"] = optional_value(r.sha256);
    j["job_item_stato"] = optional_value(r.job_item_stato);
    j["file_created_at"] = r.file_created_at;
    return j;
}

J json_value(const PendingOutboundOutput& r) {
    J j = J::object();
    j["job_output_file_id"] = r.job_output_file_id.to_string();
    j["job_id"] = r.job_id.to_string();
    j["job_item_codice"] = optional_value(r.job_item_codice);
    j["filename"] = r.filename;
    j["suggested_local_path"] = optional_value(r.suggested_local_path);
    j["tipo"] = r.tipo;
    j["partner_nome"] = optional_value(r.partner_nome);
    j["url"] = r.url;
    j["size_bytes"] = r.size_bytes;
    j["sha256"] = optional_value(r.sha256);
    j["caricato_at"] = r.caricato_at;
    return j;
}

J json_value(const MirrorResponse& r) {
    J items = J::array();
    for (const auto& i : r.items) items.push_back(json_value(i));
    J j = J::object();
    j["items"] = std::move(items);
    j["next_cursor"] = optional_value(r.next_cursor);
    return j;
}

J json_value(const OutputsMirrorResponse& r) {
    J items = J::array();
    for (const auto& i : r.items) items.push_back(json_value(i));
    J j = J::object();
    j["items"] = std::move(items);
    j["next_cursor"] = optional_value(r.next_cursor);
    return j;
}

std::string write_json(const LoginResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const RefreshResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const MeResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const MirrorResponse& r) { return dump_compact(json_value(r)); }
std::string write_json(const OutputsMirrorResponse& r) { return dump_compact(json_value(r)); }

}  // namespace mvr
