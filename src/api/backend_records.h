#pragma once
// Records exchanged with the backend's REST API and their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/uuid.h"
#include "base/json_reader.h"
#include "config/config.h"
#include "errors/app_error.h"

namespace mvr {

// Request bodies (written only).
struct LoginRequest {
    std::string email;
    std::string password;
};

struct RefreshRequest {
    std::string refresh_token;
};

// Reply of POST /auth/login. `step` "ok" means signed in; anything else asks for a second factor.
struct LoginResponse {
    std::string step;
    std::optional<std::string> access_token;
    std::optional<int64_t> expires_in;
    std::optional<std::string> refresh_token;
    bool operator==(const LoginResponse&) const = default;
};

// Reply of POST /auth/refresh.
struct RefreshResponse {
    std::string access_token;
    int64_t expires_in = 0;
    std::string refresh_token;
    bool operator==(const RefreshResponse&) const = default;
};

// Reply of GET /auth/me.
struct MeResponse {
    std::string email;
    std::optional<std::string> nome;
    std::optional<Uuid> tenant_id;
    std::optional<std::string> tenant_slug;
    bool operator==(const MeResponse&) const = default;
};

// One job file of the jobs mirror.
struct MirrorFileItem {
    Uuid file_id;
    Uuid job_id;
    std::string suggested_local_path;
    std::optional<std::string> job_item_codice;
    std::optional<std::string> form_nome;
    std::string filename;
    DownloadKind kind = DownloadKind::Other;
    std::string url;
    int64_t size_bytes = 0;
    std::optional<std::string> sha256;  // hex text, not validated when read
    std::optional<std::string> job_item_stato;
    std::string file_created_at;  // the backend's text, never parsed
    bool operator==(const MirrorFileItem&) const = default;
};

// One page of GET /integrations/outbound/jobs/mirror.
struct MirrorResponse {
    std::vector<MirrorFileItem> items;
    std::optional<std::string> next_cursor;  // an empty text is a cursor
    bool operator==(const MirrorResponse&) const = default;
};

// One partner output file.
struct PendingOutboundOutput {
    Uuid job_output_file_id;
    Uuid job_id;
    std::optional<std::string> job_item_codice;
    std::string filename;
    std::optional<std::string> suggested_local_path;
    std::string tipo;
    std::optional<std::string> partner_nome;
    std::string url;
    int64_t size_bytes = 0;
    std::optional<std::string> sha256;
    std::string caricato_at;  // the backend's text, never parsed
    bool operator==(const PendingOutboundOutput&) const = default;
};

// One page of GET /integrations/outbound/outputs/mirror.
struct OutputsMirrorResponse {
    std::vector<PendingOutboundOutput> items;
    std::optional<std::string> next_cursor;
    bool operator==(const OutputsMirrorResponse&) const = default;
};

// Request bodies: one compact JSON object, members in field order. Cannot fail.
std::string write_json(const LoginRequest& r);
std::string write_json(const RefreshRequest& r);

// Reply readers: the whole body in; the record or the reason it was refused. A reply that
// does not read is refused whole.
JsonResult<LoginResponse> parse_login_response(std::string_view body);
JsonResult<RefreshResponse> parse_refresh_response(std::string_view body);
JsonResult<MeResponse> parse_me_response(std::string_view body);
JsonResult<MirrorResponse> parse_mirror_response(std::string_view body);
JsonResult<OutputsMirrorResponse> parse_outputs_mirror_response(std::string_view body);

// The same readers by type, for the API client.
template <typename T>
JsonResult<T> parse_reply(std::string_view body);
template <>
inline JsonResult<LoginResponse> parse_reply(std::string_view b) {
    return parse_login_response(b);
}
template <>
inline JsonResult<RefreshResponse> parse_reply(std::string_view b) {
    return parse_refresh_response(b);
}
template <>
inline JsonResult<MeResponse> parse_reply(std::string_view b) {
    return parse_me_response(b);
}
template <>
inline JsonResult<MirrorResponse> parse_reply(std::string_view b) {
    return parse_mirror_response(b);
}
template <>
inline JsonResult<OutputsMirrorResponse> parse_reply(std::string_view b) {
    return parse_outputs_mirror_response(b);
}

// A reply as the API client reports it: a body that does not read is `Network` with
// the fixed text "error decoding response body" (the reason goes no further).
template <typename T>
Result<T> read_reply(std::string_view body) {
    auto r = parse_reply<T>(body);
    if (!r.ok()) return AppError::network("error decoding response body");
    return std::move(r).value();
}

// Compact JSON of the reply records, members in field order, none as null; for test
// stand-ins of the backend and for logs.
nlohmann::ordered_json json_value(const LoginResponse& r);
nlohmann::ordered_json json_value(const RefreshResponse& r);
nlohmann::ordered_json json_value(const MeResponse& r);
nlohmann::ordered_json json_value(const MirrorFileItem& r);
nlohmann::ordered_json json_value(const MirrorResponse& r);
nlohmann::ordered_json json_value(const PendingOutboundOutput& r);
nlohmann::ordered_json json_value(const OutputsMirrorResponse& r);
std::string write_json(const LoginResponse& r);
std::string write_json(const RefreshResponse& r);
std::string write_json(const MeResponse& r);
std::string write_json(const MirrorResponse& r);
std::string write_json(const OutputsMirrorResponse& r);

// Field readers shared with other records.
namespace json {
Uuid read_uuid(Reader& r);
std::optional<Uuid> read_optional_uuid(Reader& r);
// The rule of a Uuid field (base/json_record.h): its canonical text.
struct UuidText {
    static Uuid read(Reader& r) { return read_uuid(r); }
    static nlohmann::ordered_json write(const Uuid& u) { return u.to_string(); }
};
}  // namespace json

}  // namespace mvr
