// Backend replies are outside input: whatever bytes arrive, the readers answer a record or a
// reason, never a crash, and a record they accept writes back to the same record.
#include <gtest/gtest.h>

#include "api/backend_records.h"
#include "base/concat.h"
#include "base/json_reader.h"
#include "support/mutate.h"

using namespace mvr;

namespace {

// Fragments given to both campaigns as tokens: stray escapes, unpaired and paired surrogate
// escapes, numbers just outside the 64-bit ranges or cut off, raw byte runs, and the object form
// of kind.
const std::vector<std::string> kJsonTokens = test::json_tokens({
    "\\",
    "\\udc00",
    "\\ud83d\\ude00",
    "\\u0000",
    "false",
    "1e400",
    "-",
    "0.",
    "1.5e",
    "18446744073709551616",
    "-9223372036854775809",
    "9223372036854775807",
    "{\"a\":[1,{}]}",
    "\xf4\x90\x80\x80",
    "\xc0\xaf",
    "\xef\xbb\xbf",
    "\"kind\":{\"pdf\":null}",
});

// One seed for each reply shape: an object login reply and an array login reply, a refresh reply
// at INT64_MIN, and a full me reply. There is also a mirror page that mixes an object item with an
// array item using braced and urn ids, an outputs page with an undeclared nested key and a large
// size_bytes, and an empty page padded with whitespace.
std::vector<std::string> reply_seeds() {
    const std::string item =
        R"({"file_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","job_id":"0000000000000000000000000000000a",)"
        R"("suggested_local_path":"Lab/2026/12/J-1/a.stl","job_item_codice":"J-1","form_nome":null,)"
        R"("filename":"a.stl","kind":"stl","url":"https://h/a","size_bytes":12,"sha256":"ab",)"
        R"("job_item_stato":"aperto","file_created_at":"2026-12-01T10:00:00Z"})";
    const std::string item_array_form =
        R"(["{67e55044-10b1-426f-9247-bb680e5fe0c8}","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",)"
        R"("a\\b\/c.pdf",null,"Modulo \u00e8","c.pdf",{"pdf":null},"https://h/c",-1,null,null,"x"])";
    const std::string output =
        R"({"job_output_file_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","job_id":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
        R"("job_item_codice":null,"filename":"r.pdf","suggested_local_path":"Partner/r.pdf","tipo":"report",)"
        R"("partner_nome":"Studio \ud83d\ude00","url":"https://h/r","size_bytes":9007199254740993,"sha256":null,)"
        R"("caricato_at":"2026-01-02T03:04:05+01:00","unknown":[1,2.5e-3,{"deep":[true,false,null]}]})";
    return {
        R"({"step":"ok","access_token":"eyJhbGciOi.J9.x","expires_in":3600,"refresh_token":"r-1"})",
        R"(["mfa",null,null,null])",
        R"({"access_token":"a","expires_in":-9223372036854775808,"refresh_token":"r"})",
        R"({"email":"anna@lab.it","nome":"Anna","tenant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tenant_slug":"lab"})",
        R"({"items":[)" + item + "," + item_array_form + R"(],"next_cursor":"c2"})",
        R"({"items":[)" + output + R"(],"next_cursor":""})",
        "  {\"items\" : [ ] ,\n\t\"next_cursor\" : null }\r\n",
    };
}

// Any value read by descending into it, so that the depth limit is met and not skipped over.
void descend(json::Reader& r) {
    // Containers are entered through read_list or the begin_object, next_key, end_object sequence,
    // so each level counts towards the depth limit. Numbers go through read_i64, so fractions and
    // out-of-range values can fail here. When take_null does not consume a null, the value is
    // skipped instead.
    switch (r.peek_kind()) {
        case json::Reader::Kind::Array: r.read_list(descend); break;
        case json::Reader::Kind::Object: {
            r.begin_object();
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) descend(r);
            r.end_object();
            break;
        }
        case json::Reader::Kind::String: (void)r.read_string(); break;
        case json::Reader::Kind::Bool: (void)r.read_bool(); break;
        case json::Reader::Kind::Number: (void)r.read_i64(); break;
        default:
            if (!r.take_null()) r.skip_value();
    }
}

// A refusal must carry a " at line " position. An accepted record must survive writing and a
// second parse unchanged, so anything a reader accepts must also be writable.
template <typename T>
void check_reply(const JsonResult<T>& r) {
    if (!r.ok()) {
        ASSERT_NE(r.error().find(" at line "), std::string::npos) << r.error();
        return;
    }
    // What was accepted writes back to text that reads as the same record.
    auto again = parse_reply<T>(write_json(r.value()));
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(again.value() == r.value());
}

}  // namespace

// Every body goes to all five readers, because a changed body may fit the shape of any of them.
TEST(ApiRobustness, ReplyReadersAnswerARecordOrAReasonForAnyBody) {
    test::Campaign c;
    // A fixed seed makes each run feed the same bodies, so a failure can be reproduced.
    c.seed = 0xA11CE;
    c.seeds = reply_seeds();
    c.tokens = kJsonTokens;
    c.run([](const std::string& body) {
        check_reply(parse_login_response(body));
        check_reply(parse_refresh_response(body));
        check_reply(parse_me_response(body));
        check_reply(parse_mirror_response(body));
        check_reply(parse_outputs_mirror_response(body));
    });
}

TEST(ApiRobustness, ReaderDescendingIntoAnyTextStopsAtTheDepthLimit) {
    test::Campaign c;
    c.seed = 0xDEE9;
    // The second seed nests exactly kMaxDepth lists, so one added or removed bracket moves the
    // text across the limit.
    c.seeds = {
        R"([1,[2,[3,{"a":[{"b":{"c":[]}}]}]],"x\u00e9\n",true,false,null,-0,0])",
        concat("[", std::string(json::kMaxDepth - 1, '['), std::string(json::kMaxDepth, ']')),
        R"({"":{"":{"":{"":""}}},"k":[{},[],{"z":-12345678901234}]})",
    };
    c.tokens = kJsonTokens;
    c.run([](const std::string& text) {
        // Each text is read with with_position set to true and to false, and in both modes a
        // refusal must give a non-empty reason.
        for (bool with_position : {true, false}) {
            auto r = json::read_text<int>(
                text, [](json::Reader& rr) { return descend(rr), 0; }, with_position);
            if (!r.ok()) {
                ASSERT_FALSE(r.error().empty());
            }
        }
    });
}
