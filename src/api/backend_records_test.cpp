#include "api/backend_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace mvr;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {
// Canonical lowercase hyphenated form that every accepted file or tenant id is expected to print
// back as through to_string.
const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Builds one mirror item object in field order with every field present. kind is spliced in raw,
// so callers pass quoted text for the string form or an object such as {"pdf":null}. extra is
// appended raw after the last member and must begin with its own comma; the tests use it to add
// duplicate or undeclared keys.
std::string item_json(const std::string& kind = "\"stl\"", const std::string& extra = "") {
    return std::string(
               R"({"file_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","job_id":"0000000000000000000000000000000a",)") +
           R"("suggested_local_path":"Lab/2026/12/J-1/a.stl","job_item_codice":"J-1","form_nome":null,)" +
           R"("filename":"a.stl","kind":)" + kind + R"(,"url":"https://h/a","size_bytes":12,"sha256":"ab",)" +
           R"("job_item_stato":"aperto","file_created_at":"2026-12-01T10:00:00Z")" + extra + "}";
}
}  // namespace

// Absent token fields and explicit nulls are expected to read the same, so both bodies must equal
// a record with three nullopt members.
TEST(LoginResponse, OnlyStepOrNullsReadAsNone) {
    for (const char* body :
         {R"({"step":"mfa"})", R"({"step":"mfa","access_token":null,"expires_in":null,"refresh_token":null})"}) {
        auto r = parse_login_response(body);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, (LoginResponse{"mfa", std::nullopt, std::nullopt, std::nullopt}));
    }
}

// A reply may also be an array holding the four fields in order. Three elements are refused on
// length, a fifth element is refused as trailing characters, and a comma before the closing
// bracket is refused with its own reason.
TEST(LoginResponse, ArrayForm) {
    auto r = parse_login_response(R"(["ok","tok",3600,null])");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (LoginResponse{"ok", "tok", 3600, std::nullopt}));

    auto shorter = parse_login_response(R"(["ok","tok",3600])");
    ASSERT_FALSE(shorter.ok());
    EXPECT_THAT(shorter.error(), StartsWith("invalid length 3, expected struct LoginResponse with 4 elements"));

    auto longer = parse_login_response(R"(["ok","tok",3600,null,1])");
    ASSERT_FALSE(longer.ok());
    EXPECT_THAT(longer.error(), StartsWith("trailing characters"));

    auto comma = parse_login_response(R"(["ok","tok",3600,null,])");
    ASSERT_FALSE(comma.ok());
    EXPECT_THAT(comma.error(), StartsWith("trailing comma"));
}

// expires_in is required and must be a JSON integer, so a missing field and 3600.0 are both
// refused. A negative value is accepted and kept as it is, and a null where a string is required
// is refused as well.
TEST(RefreshResponse, ExpiresIn) {
    auto missing = parse_refresh_response(R"({"access_token":"a","refresh_token":"r"})");
    ASSERT_FALSE(missing.ok());
    // The full text is compared, so the position is part of what is checked: column 40 is the
    // closing brace of this 40-character body, where the reader finds out that the field is
    // missing.
    EXPECT_EQ(missing.error(), "missing field `expires_in` at line 1 column 40");

    auto fraction = parse_refresh_response(R"({"access_token":"a","expires_in":3600.0,"refresh_token":"r"})");
    ASSERT_FALSE(fraction.ok());
    EXPECT_THAT(fraction.error(), StartsWith("invalid type: floating point `3600.0`, expected i64"));

    auto negative = parse_refresh_response(R"({"access_token":"a","expires_in":-5,"refresh_token":"r"})");
    ASSERT_TRUE(negative.ok()) << negative.error();
    EXPECT_EQ(negative->expires_in, -5);

    auto null_required = parse_refresh_response(R"({"access_token":null,"expires_in":1,"refresh_token":"r"})");
    ASSERT_FALSE(null_required.ok());
    EXPECT_THAT(null_required.error(), StartsWith("invalid type: null, expected a string"));
}

// Tokens go into an Authorization header: one that is not a valid header value refuses
// the reply, in every token field of both replies.
TEST(TokenReplies, OnlyValidHeaderValuesAreTokens) {
    // token is raw JSON string text, quotes included, and ok says whether every reply that carries
    // it should be accepted.
    struct Case {
        const char* token;  // JSON string text
        bool ok;
    } cases[] = {
        {R"("eyJhbGciOi.J9-_~+/=")", true},
        {R"("a b\tc")", true},
        {R"("caf\u00e9")", true},
        {R"("")", true},
        {R"("abc\r\nX-Injected: 1")", false},
        {R"("abc\n")", false},
        {R"("abc\r")", false},
        {R"("a\u0000b")", false},
        {R"("a\u007fb")", false},
        {R"("a\u001bb")", false},
        {R"(" abc")", false},
        {R"("abc\t")", false},
    };
    // Each token is tried in both token fields of a login reply and of a refresh reply, which
    // makes four bodies per case. The cases expect inner spaces, tabs, non-ASCII text and the
    // empty string to pass. They expect CR, LF and other control characters to be refused
    // anywhere, and a space or tab to be refused at either end.
    for (const auto& c : cases) {
        const std::string t = c.token;
        const std::string bodies[] = {
            R"({"step":"ok","access_token":)" + t + R"(,"expires_in":5,"refresh_token":"r"})",
            R"({"step":"ok","access_token":"a","expires_in":5,"refresh_token":)" + t + "}",
        };
        for (const auto& b : bodies) {
            auto r = parse_login_response(b);
            EXPECT_EQ(r.ok(), c.ok) << b;
            // The reason is checked only when the failure was both expected and reported, so a
            // token accepted by mistake is reported once, by the EXPECT_EQ above.
            if (!c.ok && !r.ok()) {
                EXPECT_THAT(r.error(), StartsWith("token is not a valid header value")) << b;
            }
        }
        const std::string refresh[] = {
            R"({"access_token":)" + t + R"(,"expires_in":5,"refresh_token":"r"})",
            R"({"access_token":"a","expires_in":5,"refresh_token":)" + t + "}",
        };
        for (const auto& b : refresh) EXPECT_EQ(parse_refresh_response(b).ok(), c.ok) << b;
    }
    // Through read_reply the same refusal shows only as the fixed network error, without the token
    // reason.
    EXPECT_EQ(read_reply<RefreshResponse>(R"({"access_token":"a\r\nb","expires_in":5,"refresh_token":"r"})").error(),
              AppError::network("error decoding response body"));
}

// expires_in takes exactly the signed 64-bit range: INT64_MAX and INT64_MIN pass and one beyond
// either end fails. Exponent, quoted, boolean, leading-zero, bare-minus and trailing-dot forms are
// refused rather than converted.
TEST(RefreshResponse, IntegerRange) {
    struct Case {
        const char* number;
        bool ok;
        int64_t value;
    } cases[] = {
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"0", true, 0},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"184467440737095516150000", false, 0},
        {"1e3", false, 0},
        {"\"5\"", false, 0},
        {"true", false, 0},
        {"01", false, 0},
        {"-", false, 0},
        {"1.", false, 0},
    };
    for (const auto& c : cases) {
        // expires_in is placed last so that the number is followed directly by the closing brace,
        // which makes incomplete forms such as "-" and "1." end there.
        std::string body = std::string(R"({"access_token":"a","refresh_token":"r","expires_in":)") + c.number + "}";
        auto r = parse_refresh_response(body);
        EXPECT_EQ(r.ok(), c.ok) << c.number;
        // The value is compared only for cases expected to pass that did pass.
        if (c.ok && r.ok()) {
            EXPECT_EQ(r->expires_in, c.value);
        }
    }
}

// tenant_id accepts upper case, 32 digits without hyphens, braces and a lowercase urn:uuid:
// prefix, and all of them come out as kUuid. Misplaced hyphens, 34 digits, an upper-case prefix, a
// non-hex digit, parentheses and the empty string are refused with a UUID parsing reason.
TEST(MeResponse, UuidForms) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},  // hyphen elsewhere
        {"67e5504410b1426f9247bb680e5fe0c8ab", false},    // 34 digits
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = parse_me_response(R"({"email":"a@b.it","tenant_id":")" + c.text + "\"}");
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r->tenant_id->to_string(), kUuid);
        } else {
            EXPECT_THAT(r.error(), StartsWith("UUID parsing failed: ")) << c.text;
        }
    }
    // A tenant_id that is not a string fails on its type before any UUID parsing.
    auto not_string = parse_me_response(R"({"email":"a@b.it","tenant_id":5})");
    ASSERT_FALSE(not_string.ok());
    EXPECT_THAT(not_string.error(), StartsWith("invalid type: integer `5`, expected a formatted UUID string"));
}

TEST(MeResponse, UndeclaredAndRepeatedKeys) {
    // Undeclared keys are skipped at any nesting, including an escaped quote and brace inside a
    // string, and the same undeclared key may appear twice. Only declared fields are checked for
    // duplicates.
    auto skipped = parse_me_response(
        R"({"x":{"a":[1,{"b":[[],{}]},"s\"}"]},"email":"a@b.it","x":[true,false,null,-1.5e-3],"nome":"Àlba —"})");
    ASSERT_TRUE(skipped.ok()) << skipped.error();
    EXPECT_EQ(skipped->email, "a@b.it");
    EXPECT_EQ(skipped->nome, "Àlba —");

    auto repeated = parse_me_response(R"({"email":"a@b.it","nome":"x","email":"c@d.it"})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_THAT(repeated.error(), StartsWith("duplicate field `email`"));

    // Keys are compared after escapes are resolved.
    auto escaped = parse_me_response(R"({"em\u0061il":"a@b.it","email":"c"})");
    ASSERT_FALSE(escaped.ok());
    EXPECT_THAT(escaped.error(), StartsWith("duplicate field `email`"));

    // Field names match with case, so "Email" is skipped as undeclared and email is reported
    // missing.
    auto wrong_case = parse_me_response(R"({"Email":"a@b.it"})");
    ASSERT_FALSE(wrong_case.ok());
    EXPECT_THAT(wrong_case.error(), StartsWith("missing field `email`"));
}

// An empty next_cursor string is kept as a present empty value, distinct from an absent or null
// cursor, which both read as nullopt. items must be present and must not be null.
TEST(MirrorResponse, Pages) {
    auto page = parse_mirror_response("{\"items\":[" + item_json() + "," + item_json("{\"pdf\":null}") +
                                      "],\"next_cursor\":\"\"}");
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    const auto& it = page->items[0];
    EXPECT_EQ(it.file_id.to_string(), kUuid);
    // job_id arrives as 32 digits without hyphens and prints in hyphenated form.
    EXPECT_EQ(it.job_id.to_string(), "00000000-0000-0000-0000-00000000000a");
    EXPECT_EQ(it.kind, DownloadKind::Stl);
    EXPECT_EQ(it.form_nome, std::nullopt);
    EXPECT_EQ(it.size_bytes, 12);
    EXPECT_EQ(page->items[1].kind, DownloadKind::Pdf);
    EXPECT_EQ(page->next_cursor, std::optional<std::string>(""));

    for (const char* body : {R"({"items":[]})", R"({"items":[],"next_cursor":null})"}) {
        auto empty = parse_mirror_response(body);
        ASSERT_TRUE(empty.ok()) << empty.error();
        EXPECT_TRUE(empty->items.empty());
        EXPECT_EQ(empty->next_cursor, std::nullopt);
    }

    auto null_items = parse_mirror_response(R"({"items":null})");
    ASSERT_FALSE(null_items.ok());
    EXPECT_THAT(null_items.error(), StartsWith("invalid type: null, expected a sequence"));
    auto no_items = parse_mirror_response(R"({"next_cursor":"c"})");
    ASSERT_FALSE(no_items.ok());
    EXPECT_THAT(no_items.error(), StartsWith("missing field `items`"));
}

// The first item is always valid, so each failure comes from the second item, and the whole page
// is refused rather than keeping the good item. kind matches lowercase names only, and the object
// form is refused with a non-null value or with a second key. The last case shows that a bad
// file_id is reported before the missing fields are.
TEST(MirrorResponse, OneBadItemFailsThePage) {
    struct Case {
        std::string item;
        const char* reason;
    } cases[] = {
        {item_json("\"STL\""), "unknown variant `STL`, expected one of `stl`, `obj`, `ply`, `pdf`, `image`, `other`"},
        {item_json("\"video\""), "unknown variant `video`"},
        {item_json("{\"pdf\":1}"), "invalid type: integer `1`"},
        {item_json("{\"pdf\":null,\"stl\":null}"), "invalid value"},
        {item_json("\"stl\"", R"(,"file_id":"x")"), "duplicate field `file_id`"},
        {R"({"file_id":"nope"})", "UUID parsing failed"},
    };
    for (const auto& c : cases) {
        auto page = parse_mirror_response("{\"items\":[" + item_json() + "," + c.item + "]}");
        ASSERT_FALSE(page.ok()) << c.item;
        EXPECT_THAT(page.error(), StartsWith(c.reason)) << c.item;
    }
}

// An item may be an array of its 12 fields in the same order as the object form. Its size_bytes of
// -7 is kept, "other" reads as Other, and the undeclared size_bytes2 key in the second item is
// skipped.
TEST(MirrorResponse, SizeMayBeZeroOrNegativeAndItemsMayBeArrays) {
    std::string arr = R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","67e55044-10b1-426f-9247-bb680e5fe0c8","p",null,null,)"
                      R"("f","other","u",-7,null,null,"t"])";
    auto page =
        parse_mirror_response("{\"items\":[" + arr + "," + item_json("\"image\"", R"(,"size_bytes2":0)") + "]}");
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->items[0].size_bytes, -7);
    EXPECT_EQ(page->items[0].kind, DownloadKind::Other);
    EXPECT_EQ(page->items[1].kind, DownloadKind::Image);
}

// suggested_local_path may be absent from an output item and then reads as nullopt. The page
// written back by write_json must read as an equal page, and job_id is required.
TEST(OutputsMirrorResponse, ReadsItems) {
    std::string item = R"({"job_output_file_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","job_id":")" +
                       std::string(kUuid) +
                       R"(","filename":"out.stl","tipo":"modello","url":"https://h/o","size_bytes":0,)"
                       R"("caricato_at":"2026-12-01T10:00:00+00:00","partner_nome":"Partner"})";
    auto page = parse_outputs_mirror_response("{\"items\":[" + item + "],\"next_cursor\":\"n\"}");
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].partner_nome, "Partner");
    EXPECT_EQ(page->items[0].suggested_local_path, std::nullopt);
    EXPECT_EQ(page->next_cursor, "n");
    // The written form reads back as the same page.
    auto again = parse_outputs_mirror_response(write_json(*page));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *page);

    auto missing = parse_outputs_mirror_response(R"({"items":[{"job_output_file_id":")" + std::string(kUuid) + "\"}]}");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), StartsWith("missing field `job_id`"));
}

// JSON whitespace is allowed around the value. Anything else after it, a top level that is not a
// record, text cut off inside a value, and leading bytes that are not JSON are all refused, and
// empty text reports column 0.
TEST(Replies, TopLevelShapeAndTrailingText) {
    EXPECT_TRUE(parse_login_response(" \t\r\n{\"step\":\"ok\"} \n\t\r ").ok());
    struct Case {
        const char* body;
        const char* reason;
    } cases[] = {
        {R"({"step":"ok"} x)", "trailing characters at line 1 column 15"},
        {R"({"step":"ok"}{})", "trailing characters"},
        {R"("ok")", "invalid type: string \"ok\", expected struct LoginResponse"},
        {"null", "invalid type: null, expected struct LoginResponse"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"step":"ok")", "EOF while parsing an object"},
        {R"({"step":"o)", "EOF while parsing a string"},
        {R"(["ok",)", "EOF while parsing a list"},
        {"\xEF\xBB\xBF{\"step\":\"ok\"}", "expected value"},
    };
    for (const auto& c : cases) {
        auto r = parse_login_response(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_THAT(r.error(), StartsWith(c.reason)) << c.body;
    }
}

// read_reply wraps the reader: any failure becomes the same AppError::network value, and a success
// passes the record through.
TEST(Replies, ClientViewIsAFixedNetworkError) {
    auto bad = read_reply<MeResponse>("{}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), AppError::network("error decoding response body"));
    auto good = read_reply<MeResponse>(R"({"email":"a@b.it"})");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->email, "a@b.it");
}

TEST(Requests, CompactAndEscaped) {
    EXPECT_EQ(write_json(LoginRequest{"a@b.it", "p\"a\\s/s\n\x01è"}),
              "{\"email\":\"a@b.it\",\"password\":\"p\\\"a\\\\s/s\\n\\u0001è\"}");
    EXPECT_EQ(write_json(RefreshRequest{"r\tt"}), "{\"refresh_token\":\"r\\tt\"}");
    EXPECT_EQ(write_json(LoginRequest{"\b\f\r\x1f", ""}), "{\"email\":\"\\b\\f\\r\\u001f\",\"password\":\"\"}");
}
