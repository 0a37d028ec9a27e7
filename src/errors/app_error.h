#pragma once
// The one error type of the native program and the result type that carries it.

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "errors/expected.h"

namespace mvr {

class AppError {
public:
    enum class Kind {
        Network,
        InvalidCredentials,
        MfaRequired,
        NoSession,
        Unauthorized,
        Keychain,
        Backend,
        Io,
        FolderNotFound,
        Db,
        Update,  // an update not installed; the text is why, as a code the page words (update_failure_code)
    };

    static AppError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static AppError invalid_credentials() { return {Kind::InvalidCredentials, {}}; }
    static AppError mfa_required() { return {Kind::MfaRequired, {}}; }
    static AppError no_session() { return {Kind::NoSession, {}}; }
    static AppError unauthorized() { return {Kind::Unauthorized, {}}; }
    static AppError keychain(std::string text) { return {Kind::Keychain, std::move(text)}; }
    static AppError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
    static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static AppError folder_not_found(std::string text) { return {Kind::FolderNotFound, std::move(text)}; }
    static AppError db(std::string text) { return {Kind::Db, std::move(text)}; }
    static AppError update(std::string code) { return {Kind::Update, std::move(code)}; }

    Kind kind() const { return kind_; }
    // The carried text; empty for the four variants without one.
    const std::string& text() const { return text_; }
    bool has_text() const { return kind_has_text(kind_); }

    static bool kind_has_text(Kind k);
    static const char* kind_name(Kind k);

    bool operator==(const AppError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

private:
    AppError(Kind k, std::string t) : kind_(k), text_(kind_has_text(k) ? std::move(t) : std::string()) {}
    Kind kind_;
    std::string text_;
};

// Italian message for the log and for the history-error event.
std::string app_error_message(const AppError& e);
// Compact JSON object for the web page: {"kind":..} or {"kind":..,"detail":..}.
std::string serialize_app_error(const AppError& e);

// "<system message> (os error N)" for an error the operating system reported.
std::string os_error_text(int errno_value);
AppError from_io_error(const std::error_code& ec);
AppError from_errno(int errno_value);

// Failure phrases of the HTTP client, with the request URL when it is known.
enum class HttpFailure { Builder, Request, Body, Decode, Redirect, Upgrade };
AppError from_http_error(HttpFailure what, const std::optional<std::string>& url);
AppError from_http_status(int status, const std::optional<std::string>& url);
// Standard reason phrase for an HTTP status, empty when it has none.
const char* http_reason_phrase(int status);
// An address as it may appear in logs and error texts: without user part, query and fragment.
std::string redact_url(const std::string& url);

// A value, or the error that stopped it; `Result<void>` carries no value.
template <typename T>
using Result = Expected<T, AppError>;

inline Result<void> ok() { return {}; }

}  // namespace mvr

// Propagates a failure to the caller and yields the value otherwise (GNU statement expression).
#define MVR_TRY(expr)                                                         \
    ({                                                                        \
        auto mvr_try_result_ = (expr);                                        \
        if (!mvr_try_result_.ok()) return std::move(mvr_try_result_).error(); \
        std::move(mvr_try_result_).value();                                   \
    })
