/*
 * Turns application errors into the Italian text shown to the user and the JSON the web page
 * reads, and builds Io and Network errors from errno values, error codes and HTTP failures. One
 * table, indexed by the enumeration's value, gives each kind its name, whether it carries a text,
 * and its message; a compile-time check keeps rows and kinds aligned. Network errors name the URL
 * only after redact_url has dropped its query, fragment and user part.
 */
#include "errors/app_error.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace mvr {

namespace {
// One row per kind, in the order of the enumeration: the name the web page reads, whether the
// kind carries a text, and the Italian message (followed by the text when there is one).
struct KindRow {
    AppError::Kind kind;
    const char* name;
    bool has_text;
    const char* message;
};
using K = AppError::Kind;
// Indexed directly by the kind's numeric value, so a new kind needs its row at the same position,
// or the build fails on the check below.
constexpr KindRow kKinds[] = {
    {K::Network, "Network", true, "errore di rete: "},
    {K::InvalidCredentials, "InvalidCredentials", false, "email o password non validi"},
    {K::MfaRequired, "MfaRequired", false,
     "autenticazione a due fattori richiesta (non supportata in questa versione)"},
    {K::NoSession, "NoSession", false, "nessuna sessione attiva"},
    {K::Unauthorized, "Unauthorized", false, "sessione scaduta, effettua di nuovo l'accesso"},
    {K::Keychain, "Keychain", true, "archiviazione sicura non disponibile: "},
    {K::Backend, "Backend", true, "risposta inattesa dal backend: "},
    {K::Io, "Io", true, "errore filesystem: "},
    {K::FolderNotFound, "FolderNotFound", true, "cartella non trovata: "},
    {K::Db, "Db", true, "errore database locale: "},
    {K::Update, "Update", true, "aggiornamento non installato: "},
};

// Evaluated at compile time: row i must hold the kind whose value is i, for each row.
constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (kKinds[i].kind != static_cast<K>(i)) return false;
    return true;
}
static_assert(rows_in_kind_order(), "one row per kind of AppError, in the order of the enumeration");

// A kind outside the table reads as Io.
const KindRow& row_of(K k) {
    // A cast value outside the table, e.g. one past the last kind, falls back to the Io row
    // instead of reading past the end.
    auto i = static_cast<std::size_t>(k);
    return i < std::size(kKinds) ? kKinds[i] : kKinds[static_cast<std::size_t>(K::Io)];
}
}  // namespace

bool AppError::kind_has_text(Kind k) { return row_of(k).has_text; }

const char* AppError::kind_name(Kind k) { return row_of(k).name; }

// Kinds with text get the message prefix plus the error's text, e.g. Io with "x" gives "errore
// filesystem: x"; the others get the fixed message alone.
std::string app_error_message(const AppError& e) {
    const KindRow& row = row_of(e.kind());
    return row.has_text ? row.message + e.text() : row.message;
}

// ordered_json keeps insertion order, so the output is kind first, then detail, and detail appears
// only when the error carries a text, e.g. {"kind":"NoSession"}.
std::string serialize_app_error(const AppError& e) {
    nlohmann::ordered_json j;
    j["kind"] = AppError::kind_name(e.kind());
    if (e.has_text()) j["detail"] = e.text();
    // Replace invalid UTF-8 rather than throw: building this object cannot fail.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Puts the system's description first and the raw number after it, e.g. errno 2 gives the strerror
// text followed by " (os error 2)".
std::string os_error_text(int errno_value) {
    return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

AppError from_errno(int errno_value) { return AppError::io(os_error_text(errno_value)); }

// Only the system and generic categories carry errno values, so only those go through from_errno;
// any other category keeps its own message as the Io text.
AppError from_io_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return from_errno(ec.value());
    return AppError::io(ec.message());
}

std::string redact_url(const std::string& url) {
    std::string out = url;
    auto cut = out.find_first_of("?#");
    if (cut != std::string::npos) out.erase(cut);
    auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        auto host_start = scheme + 3;
        auto path_start = out.find('/', host_start);
        // The last '@' before the first '/' after the host start ends the user part, so an '@'
        // inside the user part goes with it, while an '@' in the path is never taken for one.
        auto at = out.rfind('@', path_start == std::string::npos ? std::string::npos : path_start);
        if (at != std::string::npos && at >= host_start && (path_start == std::string::npos || at < path_start))
            out.erase(host_start, at + 1 - host_start);
    }
    return out;
}

// Maps a status code to its standard reason phrase; any code not listed gives an empty string,
// which status_text checks for.
const char* http_reason_phrase(int s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// E.g. 404 gives "404 Not Found", while an unlisted 599 gives just "599".
static std::string status_text(int status) {
    const char* phrase = http_reason_phrase(status);
    return *phrase ? std::to_string(status) + " " + phrase : std::to_string(status);
}

static std::string with_url(std::string phrase, const std::optional<std::string>& url) {
    if (url) phrase += " for url (" + redact_url(*url) + ")";
    return phrase;
}

// The initial phrase stands for any value the switch does not list.
AppError from_http_error(HttpFailure what, const std::optional<std::string>& url) {
    const char* phrase = "error sending request";
    switch (what) {
        case HttpFailure::Builder: phrase = "builder error"; break;
        case HttpFailure::Request: phrase = "error sending request"; break;
        case HttpFailure::Body: phrase = "request or response body error"; break;
        case HttpFailure::Decode: phrase = "error decoding response body"; break;
        case HttpFailure::Redirect: phrase = "error following redirect"; break;
        case HttpFailure::Upgrade: phrase = "error upgrading connection"; break;
    }
    return AppError::network(with_url(phrase, url));
}

AppError from_http_status(int status, const std::optional<std::string>& url) {
    std::string phrase = status >= 500 ? "HTTP status server error" : "HTTP status client error";
    return AppError::network(with_url(phrase + " (" + status_text(status) + ")", url));
}

}  // namespace mvr
