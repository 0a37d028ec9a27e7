#pragma once
// The backend's REST API: sign-in, token refresh, the user query and the two mirror pages.
// Each call sends one request through the shared HTTP client, maps the status and reads the
// reply record. No state, no retries, no logging; the callers decide what a failure means.
//
// Status mapping: 2xx reads the body (a body that is not the expected record is `Network`
// "error decoding response body"); 401 and 403 are `Unauthorized` (`InvalidCredentials` for
// the sign-in); any other status is `Backend` "<label> HTTP <code> <reason>" and the body is
// not read. Transport failures are `Network` with the client's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/backend_records.h"
#include "errors/app_error.h"
#include "http/http_client.h"

namespace mvr {

// `api_base` is the platform's web address followed by "/api/v1" (AppState::api_base).
Result<LoginResponse> post_login(HttpClient& client, const std::string& api_base, const std::string& email,
                                 const std::string& password);
Result<RefreshResponse> refresh_tokens(HttpClient& client, const std::string& api_base,
                                       const std::string& refresh_token);
Result<MeResponse> fetch_me(HttpClient& client, const std::string& api_base, const std::string& access_token);
// `days` absent: no day window (the full history); `cursor` absent: the first page.
Result<MirrorResponse> fetch_jobs_mirror_page(HttpClient& client, const std::string& api_base,
                                              std::optional<std::uint32_t> days, const std::string& access_token,
                                              const std::optional<std::string>& cursor);
Result<OutputsMirrorResponse> fetch_outputs_mirror_page(HttpClient& client, const std::string& api_base,
                                                        std::optional<std::uint32_t> days,
                                                        const std::string& access_token,
                                                        const std::optional<std::string>& cursor);

// application/x-www-form-urlencoded form of one key or value.
std::string form_urlencode(std::string_view text);
// "?target=desktop_fetchwell[&days=N][&cursor=...]".
std::string mirror_query(std::optional<std::uint32_t> days, const std::optional<std::string>& cursor);
// "500 Internal Server Error"; "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(int status);

}  // namespace mvr
