/*
 * Checks the exact compact text that write_json gives for each interface record: key order, null
 * for empty optionals, escaping, the full unsigned range, lists as comma-joined rows, and
 * replacement of invalid UTF-8. The UserInfo case reads a me reply first, so it also checks that
 * each accepted tenant form is written back canonical.
 */
#include "api/interface_records.h"
#include "base/concat.h"

#include <gtest/gtest.h>

using namespace mvr;

TEST(InterfaceRecords, UserInfoFromMeWithCanonicalTenant) {
    // Braced upper case, the urn prefix and upper-case digits without hyphens must all give the
    // same lowercase hyphenated tenant_id.
    for (const char* tenant : {"{67E55044-10B1-426F-9247-BB680E5FE0C8}",
                               "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8"}) {
        auto me = parse_me_response(std::string(R"({"email":"a@b.it","nome":"Anna","tenant_id":")") + tenant +
                                    R"(","tenant_slug":"lab"})");
        ASSERT_TRUE(me.ok()) << me.error();
        EXPECT_EQ(
            write_json(user_info_from(*me)),
            R"({"email":"a@b.it","nome":"Anna","tenant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tenant_slug":"lab"})");
    }
    EXPECT_EQ(write_json(UserInfo{"a@b.it", std::nullopt, std::nullopt, std::nullopt}),
              R"({"email":"a@b.it","nome":null,"tenant_id":null,"tenant_slug":null})");
    EXPECT_EQ(write_json(std::optional<UserInfo>{}), "null");
}

TEST(InterfaceRecords, JobRowsAndLists) {
    // stato holds a quote, a backslash and a newline to check escaping inside a record, while the
    // dash in form_nome stays raw.
    JobRow row{"J-1",       "67e55044-10b1-426f-9247-bb680e5fe0c8", "—", "in \"lavoro\"\\\n", 0, "2026-12-01T10:00:00Z",
               std::nullopt};
    EXPECT_EQ(write_json(row),
              "{\"codice\":\"J-1\",\"job_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"form_nome\":\"—\","
              "\"stato\":\"in \\\"lavoro\\\"\\\\\\n\",\"file_count\":0,\"updated_at\":\"2026-12-01T10:00:00Z\","
              "\"folder\":null}");
    row.file_count = UINT64_MAX;
    row.folder = "/home/u/Mevrano/Città";
    // A list must equal the texts of its rows joined by commas inside brackets, so a row is
    // written the same alone or in a list.
    EXPECT_EQ(write_json(std::vector<JobRow>{row, row}), concat("[", write_json(row), ",", write_json(row), "]"));
    EXPECT_NE(write_json(row).find("\"file_count\":18446744073709551615,"), std::string::npos);
    EXPECT_NE(write_json(row).find("\"folder\":\"/home/u/Mevrano/Città\""), std::string::npos);
    EXPECT_EQ(write_json(std::vector<JobRow>{}), "[]");
    EXPECT_EQ(write_json(std::vector<CollisionItem>{{"a.stl", "/r/a.stl"}}),
              R"([{"filename":"a.stl","path":"/r/a.stl"}])");
}

TEST(InterfaceRecords, PartnerOutputsUpdateAndProgress) {
    PartnerOutputRow p{"o1",
                       "j1",
                       std::nullopt,
                       "Partner",
                       "modello",
                       "f.stl",
                       "/r/_da-partner/f.stl",
                       "2026-12-01T10:00:00Z",
                       "2026-12-02T08:00:00+00:00"};
    EXPECT_EQ(write_json(std::vector<PartnerOutputRow>{p}),
              R"([{"job_output_file_id":"o1","job_id":"j1","codice":null,"partner_nome":"Partner","tipo":"modello",)"
              R"("filename":"f.stl","local_path":"/r/_da-partner/f.stl","caricato_at":"2026-12-01T10:00:00Z",)"
              R"("scaricato_at":"2026-12-02T08:00:00+00:00"}])");
    EXPECT_EQ(write_json(UpdateInfo{"0.3.0", std::nullopt}), R"({"version":"0.3.0","notes":null})");
    // Construction order is processed then downloaded, so {7, 2} means processed 7, yet downloaded
    // is written first.
    EXPECT_EQ(write_json(MirrorProgress{7, 2}), R"({"downloaded":2,"processed":7})");
}

TEST(InterfaceRecords, InvalidUtf8IsReplacedNotThrown) {
    // The single invalid byte in the filename becomes a three-byte sequence, and the call returns
    // normally.
    EXPECT_EQ(write_json(CollisionItem{"a\xFF.stl", "p"}), "{\"filename\":\"a\xEF\xBF\xBD.stl\",\"path\":\"p\"}");
}
