/*
 * Checks, with GoogleTest, the Italian message and the JSON of ten AppError kinds, the "(os error
 * N)" ending of errno errors, the phrases built for HTTP failures and statuses, and redact_url.
 * Every JSON text is compared exactly and also handed to nlohmann's parser, so escaping and odd
 * bytes must still give valid JSON.
 */
#include "errors/app_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using mvr::AppError;

// Each case pairs a factory result with its message and exact JSON. The four kinds without text
// serialise with no "detail", while the others keep it even when empty, as the Network case with
// "" shows.
TEST(AppError, MessagesAndJsonForEveryVariant) {
    struct Case {
        AppError e;
        const char* message;
        const char* json;
    };
    const Case cases[] = {
        {AppError::network(""), "errore di rete: ", R"({"kind":"Network","detail":""})"},
        {AppError::invalid_credentials(), "email o password non validi", R"({"kind":"InvalidCredentials"})"},
        {AppError::mfa_required(), "autenticazione a due fattori richiesta (non supportata in questa versione)",
         R"({"kind":"MfaRequired"})"},
        {AppError::no_session(), "nessuna sessione attiva", R"({"kind":"NoSession"})"},
        {AppError::unauthorized(), "sessione scaduta, effettua di nuovo l'accesso", R"({"kind":"Unauthorized"})"},
        {AppError::keychain("x"), "archiviazione sicura non disponibile: x", R"({"kind":"Keychain","detail":"x"})"},
        {AppError::backend("login HTTP 500"), "risposta inattesa dal backend: login HTTP 500",
         R"({"kind":"Backend","detail":"login HTTP 500"})"},
        {AppError::io("a\"b\\c\nd"), "errore filesystem: a\"b\\c\nd", R"({"kind":"Io","detail":"a\"b\\c\nd"})"},
        {AppError::folder_not_found("/x"), "cartella non trovata: /x", R"({"kind":"FolderNotFound","detail":"/x"})"},
        {AppError::db("database is locked"), "errore database locale: database is locked",
         R"({"kind":"Db","detail":"database is locked"})"},
    };
    // The Io case, with a quote, a backslash and a newline, must come out escaped: the exact
    // string and accept() both depend on it.
    for (const auto& c : cases) {
        EXPECT_EQ(mvr::app_error_message(c.e), c.message);
        EXPECT_EQ(mvr::serialize_app_error(c.e), c.json);
        EXPECT_TRUE(nlohmann::json::accept(mvr::serialize_app_error(c.e)));
    }
}

TEST(AppError, OsErrorCarriesItsCode) {
    // The expected suffix relies on EACCES being 13, as on Linux.
    auto e = mvr::from_errno(EACCES);
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_TRUE(e.text().ends_with(" (os error 13)")) << e.text();
}

TEST(AppError, HttpFailuresNameTheAddressWithoutSecrets) {
    // The query "?days=3" is gone from the named address, because the URL passes through
    // redact_url. With no URL, the phrase has no "for url" part at all.
    EXPECT_EQ(mvr::from_http_error(mvr::HttpFailure::Request, "https://h/api/v1/x?days=3").text(),
              "error sending request for url (https://h/api/v1/x)");
    EXPECT_EQ(mvr::from_http_error(mvr::HttpFailure::Decode, std::nullopt).text(), "error decoding response body");
    // 404 has a reason phrase, so it appears inside the parentheses. 599 has none, so only the
    // number shows, and a 5xx status reads "server error".
    EXPECT_EQ(mvr::from_http_status(404, "https://h/f").text(),
              "HTTP status client error (404 Not Found) for url (https://h/f)");
    EXPECT_EQ(mvr::from_http_status(599, std::nullopt).text(), "HTTP status server error (599)");
}

TEST(AppError, RedactUrl) {
    // An "@" in the path is not taken for a user part. A query right after the host is dropped as
    // well. Text that is not a URL still loses everything from "?" on.
    const std::pair<const char*, const char*> cases[] = {
        {"https://u:p@host:8443/a/b?token=1#frag", "https://host:8443/a/b"},
        {"https://host/a@b", "https://host/a@b"},
        {"https://host", "https://host"},
        {"https://u@host?x", "https://host"},
        {"not a url?x=1", "not a url"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(mvr::redact_url(in), out) << in;
}

TEST(AppError, InvalidUtf8InDetailStillSerialises) {
    // A lone 0xff byte is never valid UTF-8. The test asks only that the output still parse as
    // JSON, not what the byte becomes.
    auto s = mvr::serialize_app_error(AppError::io(std::string("bad \xff byte")));
    EXPECT_TRUE(nlohmann::json::accept(s));
}
