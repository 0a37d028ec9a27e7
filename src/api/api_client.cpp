/*
 * Sends each backend API request through a shared HttpClient and turns the reply into a typed
 * record or an AppError. The public functions build a request with the local `post` helper (JSON
 * body, no bearer) or the `get` helper (bearer token, no body) and hand it to `call`, which maps
 * the status using the endpoint's label. Both mirror addresses get their query from
 * `mirror_query`. Nothing is kept between calls.
 */
#include "api/api_client.h"

#include "base/text_decode.h"

namespace mvr {

namespace {

// Names the call being made; it picks the label in Backend error texts and decides whether 401/403
// means wrong credentials.
enum class Endpoint { Login, Refresh, Me, JobsMirror, OutputsMirror };

// Label used in "<label> HTTP ..." texts; the jobs mirror is plain "mirror" and the outputs mirror
// "outputs/mirror".
const char* label(Endpoint e) {
    switch (e) {
        case Endpoint::Login: return "login";
        case Endpoint::Refresh: return "refresh";
        case Endpoint::Me: return "me";
        case Endpoint::JobsMirror: return "mirror";
        case Endpoint::OutputsMirror: return "outputs/mirror";
    }
    // Reached only for a value outside the five enumerators, each of which returns above.
    return "";
}

// A transport failure passes through unchanged. A 2xx body goes to read_reply, and any other
// status never reads the body. Example: Me answered with 500 gives Backend "me HTTP 500 Internal
// Server Error".
template <typename T>
Result<T> call(HttpClient& client, Endpoint endpoint, const HttpRequest& request) {
    auto reply = client.send(request);
    if (!reply.ok()) return std::move(reply).error();
    const int status = reply->status;
    if (status >= 200 && status < 300) return read_reply<T>(reply->body);
    // Only the sign-in treats 401/403 as wrong email or password; on every other endpoint the
    // token was refused.
    if (status == 401 || status == 403)
        return endpoint == Endpoint::Login ? AppError::invalid_credentials() : AppError::unauthorized();
    return AppError::backend(std::string(label(endpoint)) + " HTTP " + http_status_text(status));
}

// No bearer is set, since login and refresh carry their credentials in the JSON body.
HttpRequest post(std::string url, std::string body) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = std::move(url);
    r.json_body = std::move(body);
    return r;
}

// The token becomes the bearer; the request has no body.
HttpRequest get(std::string url, const std::string& token) {
    HttpRequest r;
    r.method = HttpMethod::Get;
    r.url = std::move(url);
    r.bearer = token;
    return r;
}

}  // namespace

// Each byte outside the set is encoded separately, so "é" becomes "%C3%A9" and "a+b/c=d" becomes
// "a%2Bb%2Fc%3Dd"; an empty text stays empty.
std::string form_urlencode(std::string_view text) {
    // The form's set: everything but letters, digits and "*-._"; a space is "+".
    return percent_encode(
        text, [](unsigned char c) { return !is_ascii_alnum(c) && c != '*' && c != '-' && c != '.' && c != '_'; },
        EncodedSpace::Plus);
}

// Days come before the cursor. A present but empty cursor still adds "&cursor=". Example: days 30
// and cursor "x+/=" give "?target=desktop_fetchwell&days=30&cursor=x%2B%2F%3D".
std::string mirror_query(std::optional<std::uint32_t> days, const std::optional<std::string>& cursor) {
    std::string q = "?target=desktop_fetchwell";
    if (days) q += "&days=" + std::to_string(*days);
    if (cursor) q += "&cursor=" + form_urlencode(*cursor);
    return q;
}

std::string http_status_text(int status) {
    const char* phrase = http_reason_phrase(status);
    // An empty phrase means the code has none, as with 599, which gives "599 <unknown status
    // code>".
    return std::to_string(status) + " " + (*phrase ? phrase : "<unknown status code>");
}

Result<LoginResponse> post_login(HttpClient& client, const std::string& api_base, const std::string& email,
                                 const std::string& password) {
    return call<LoginResponse>(client, Endpoint::Login,
                               post(api_base + "/auth/login", write_json(LoginRequest{email, password})));
}

Result<RefreshResponse> refresh_tokens(HttpClient& client, const std::string& api_base,
                                       const std::string& refresh_token) {
    return call<RefreshResponse>(client, Endpoint::Refresh,
                                 post(api_base + "/auth/refresh", write_json(RefreshRequest{refresh_token})));
}

Result<MeResponse> fetch_me(HttpClient& client, const std::string& api_base, const std::string& access_token) {
    return call<MeResponse>(client, Endpoint::Me, get(api_base + "/auth/me", access_token));
}

Result<MirrorResponse> fetch_jobs_mirror_page(HttpClient& client, const std::string& api_base,
                                              std::optional<std::uint32_t> days, const std::string& access_token,
                                              const std::optional<std::string>& cursor) {
    return call<MirrorResponse>(
        client, Endpoint::JobsMirror,
        get(api_base + "/integrations/outbound/jobs/mirror" + mirror_query(days, cursor), access_token));
}

Result<OutputsMirrorResponse> fetch_outputs_mirror_page(HttpClient& client, const std::string& api_base,
                                                        std::optional<std::uint32_t> days,
                                                        const std::string& access_token,
                                                        const std::optional<std::string>& cursor) {
    return call<OutputsMirrorResponse>(
        client, Endpoint::OutputsMirror,
        get(api_base + "/integrations/outbound/outputs/mirror" + mirror_query(days, cursor), access_token));
}

}  // namespace mvr
