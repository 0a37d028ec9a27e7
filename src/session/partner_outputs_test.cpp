/*
 * Exercises the partner outputs pass against SyncFixture's backend stub. Each test queues pages of
 * output records on the outputs endpoint, runs sync_partner_outputs, and then checks the mirrored
 * files under root, the log lines, the summary counts and the rows read back through
 * list_partner_output_rows. The output() helper also hosts each body on the stub, so the pass's
 * download of the record's url succeeds unless a test makes it fail. Later passes in one test see
 * the files and rows that earlier passes left.
 */
#include "session/partner_outputs.h"

#include "session/mirror_cycle.h"
#include "session/test_sync_fixture.h"

namespace fs = std::filesystem;
using namespace mvr;
using mvr::test::SyncFixture;

namespace {
const char* kOutputs = "/integrations/outbound/outputs/mirror";
}

class PartnerOutputs : public SyncFixture {
protected:
    // Builds output record n. The id varies with n while job and codice stay fixed, so all outputs
    // fall under one job. size_bytes and sha256 come from body, so the record matches the hosted
    // file. A missing path is sent as an explicit JSON null.
    nlohmann::json output(int n, std::optional<std::string> path, const std::string& name = "report.pdf",
                          const std::string& body = "partner report") {
        stub.host_file(name, body);
        return nlohmann::json{{"job_output_file_id", uuid(5, n)},
                              {"job_id", uuid(1, 1)},
                              {"job_item_codice", "J-1"},
                              {"filename", name},
                              {"suggested_local_path", path ? nlohmann::json(*path) : nlohmann::json(nullptr)},
                              {"tipo", "report"},
                              {"partner_nome", "Partner Lab"},
                              {"url", stub.base_url() + "/files/" + name},
                              {"size_bytes", body.size()},
                              {"sha256", mvr::test::BackendStub::sha256_hex(body)},
                              {"caricato_at", "2026-12-01T08:00:00+00:00"}};
    }
    // Fails the test if the listing fails and then returns an empty list, so the assertions that
    // follow still run.
    std::vector<PartnerOutputRow> rows() {
        auto r = list_partner_output_rows(*state);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::vector<PartnerOutputRow>{};
    }
};

TEST(PartnerPath, FolderMustComeBeforeTheFileName) {
    EXPECT_TRUE(is_partner_output_path({"Lab", "_da-partner"}));
    EXPECT_FALSE(is_partner_output_path({"Lab", "_DA-PARTNER"}));
    EXPECT_FALSE(is_partner_output_path({}));
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    EXPECT_EQ(debug_optional_text(std::string("a\\b\"c\nd\x01")), "Some(\"a\\\\b\\\"c\\nd\\u{1}\")");
    // C1 controls are escaped by their code point; other characters and stray bytes stay.
    EXPECT_EQ(debug_optional_text(std::string("\xC2\x85\xC3\xA9\x9F")), "Some(\"\\u{85}\xC3\xA9\x9F\")");
}

TEST_F(PartnerOutputs, AcceptedAndRefusedPaths) {
    edit_config([](Config& c) { c.download_kinds.clear(); });  // the kind filter does not apply
    // Backslash separators from the backend become slashes in the local path, as the file read
    // below shows.
    const std::string good = "Lab\\2025\\03\\J-1\\_da-partner\\report.pdf";
    // Only record 1 is mirrored. Record 2 stops at the partner folder with no file name, 3 has the
    // folder in the wrong case, 4 has no path and 6 has an empty one. Record 5 contains the folder
    // but is refused by the downloader for climbing out of the root.
    stub.set_outputs_page(std::nullopt,
                          nlohmann::json::array({output(1, good), output(2, "Lab\\2025\\03\\J-1\\_da-partner"),
                                                 output(3, "Lab/_DA-PARTNER/x.pdf"), output(4, std::nullopt),
                                                 output(5, "_da-partner/../../escape.pdf"), output(6, "")}),
                          std::nullopt);
    SyncSummary summary;
    // The pass adds to what the summary already holds: the 5 earlier downloads plus the one
    // accepted file give 6, and the earlier clash remains the only one.
    summary.downloaded = 5;
    summary.collisions = {{"earlier.stl", "/x"}};
    sync_partner_outputs(7, *state, summary);
    EXPECT_EQ(summary.downloaded, 6u);
    EXPECT_EQ(summary.collisions.size(), 1u);
    EXPECT_EQ(read_file(root / "Lab/2025/03/J-1/_da-partner/report.pdf"), "partner report");
    EXPECT_EQ(stub.requests_to(kOutputs).at(0).params.at("days"), "7");

    // Each refused record is logged with its id and its path in debug form, so every backslash
    // appears doubled.
    const std::string anomaly = "error mvr_fetchwell_lib::session: output_partner_path_anomalo (backend) id=";
    EXPECT_TRUE(logs.has(anomaly + uuid(5, 2) + " path=Some(\"Lab\\\\2025\\\\03\\\\J-1\\\\_da-partner\")"));
    EXPECT_TRUE(logs.has(anomaly + uuid(5, 3) + " path=Some(\"Lab/_DA-PARTNER/x.pdf\")"));
    EXPECT_TRUE(logs.has(anomaly + uuid(5, 4) + " path=None"));
    EXPECT_TRUE(logs.has(anomaly + uuid(5, 6) + " path=Some(\"\")"));
    EXPECT_TRUE(logs.has("outbound_unsafe_path file_id=out:" + uuid(5, 5)));  // the downloader's own check
    // This line counts only this pass's files, not the 5 already in the summary.
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: output partner: 1 scaricati, 0 conflitti"));

    auto listed = rows();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].job_output_file_id, uuid(5, 1));
    EXPECT_EQ(listed[0].job_id, uuid(1, 1));
    EXPECT_EQ(listed[0].codice, "J-1");
    EXPECT_EQ(listed[0].partner_nome, "Partner Lab");
    EXPECT_EQ(listed[0].local_path, root.string() + "/Lab/2025/03/J-1/_da-partner/report.pdf");
    EXPECT_EQ(listed[0].caricato_at, "2026-12-01T08:00:00+00:00");
    // The mirrored file is also recorded as synced, under its id prefixed with out:.
    EXPECT_TRUE(synced("out:" + uuid(5, 1)).has_value());
}

// The second pass finds the file already in place, so it downloads nothing. It still rewrites the
// row's tipo and partner_nome, and scaricato_at keeps the first pass's value.
TEST_F(PartnerOutputs, LaterPassesUpsertAndKeepTheFirstTime) {
    auto item = output(1, "Lab/_da-partner/report.pdf");
    stub.set_outputs_page(std::nullopt, nlohmann::json::array({item}), std::nullopt);
    SyncSummary first;
    sync_partner_outputs(std::nullopt, *state, first);
    EXPECT_EQ(first.downloaded, 1u);
    const auto before = rows().at(0);

    item["partner_nome"] = nullptr;
    item["tipo"] = "photo";
    stub.set_outputs_page(std::nullopt, nlohmann::json::array({item}), std::nullopt);
    SyncSummary second;
    sync_partner_outputs(std::nullopt, *state, second);
    EXPECT_EQ(second.downloaded, 0u);
    const auto after = rows().at(0);
    EXPECT_EQ(after.scaricato_at, before.scaricato_at);
    EXPECT_EQ(after.tipo, "photo");
    EXPECT_EQ(after.partner_nome, std::nullopt);
    EXPECT_FALSE(logs.has("output partner: 0 scaricati"));  // nothing new: no line
    for (const auto& q : stub.requests_to(kOutputs)) EXPECT_EQ(q.params.count("days"), 0u);
}

// A local file with different content at the target path is a clash. It appears only in the first
// pass's summary, and no row is written while it stands.
TEST_F(PartnerOutputs, AClashIsReportedOnceAndGetsNoRow) {
    write_file(root / "Lab/_da-partner/report.pdf", "edited locally");
    stub.set_outputs_page(std::nullopt, nlohmann::json::array({output(1, "Lab/_da-partner/report.pdf")}), std::nullopt);
    SyncSummary first, second;
    sync_partner_outputs(std::nullopt, *state, first);
    sync_partner_outputs(std::nullopt, *state, second);
    EXPECT_EQ(first.collisions.size(), 1u);
    EXPECT_TRUE(second.collisions.empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(logs.has("output partner: 0 scaricati, 1 conflitti"));
    // Resolved by the user: the next pass records it.
    write_file(root / "Lab/_da-partner/report.pdf", "partner report");
    SyncSummary third;
    sync_partner_outputs(std::nullopt, *state, third);
    // Once the local content matches the hosted body, the next pass writes the row.
    EXPECT_EQ(rows().size(), 1u);
}

// The second page answers with the same cursor it was asked for. The pass therefore stops after
// two requests instead of looping, and the files of both pages are still mirrored.
TEST_F(PartnerOutputs, PagingAndFailures) {
    stub.set_outputs_page(std::nullopt, nlohmann::json::array({output(1, "L/_da-partner/a.pdf", "a.pdf")}),
                          std::string("same"));
    stub.set_outputs_page(std::string("same"), nlohmann::json::array({output(2, "L/_da-partner/b.pdf", "b.pdf")}),
                          std::string("same"));
    SyncSummary s;
    sync_partner_outputs(std::nullopt, *state, s);
    EXPECT_EQ(stub.count(kOutputs), 2u);
    EXPECT_EQ(s.downloaded, 2u);
    EXPECT_TRUE(
        logs.has("warning mvr_fetchwell_lib::session: outputs/mirror: cursore ripetuto, interrompo la paginazione"));

    // A failing second page: the files of the first stay, the summary is left as it was.
    stub.set_outputs_page(std::nullopt, nlohmann::json::array({output(3, "L/_da-partner/c.pdf", "c.pdf")}),
                          std::string("missing"));
    // No page is set for the cursor missing, so the stub answers 400. File c from the first page
    // is already on disk with its row (three rows in all), yet f.downloaded stays 0.
    SyncSummary f;
    sync_partner_outputs(std::nullopt, *state, f);
    EXPECT_EQ(f.downloaded, 0u);
    EXPECT_TRUE(fs::exists(root / "L/_da-partner/c.pdf"));
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_TRUE(
        logs.has("warning mvr_fetchwell_lib::session: output partner non sincronizzati: "
                 "risposta inattesa dal backend: outputs/mirror HTTP 400 Bad Request"));

    // A download error is one warning for that output.
    stub.set_outputs_page(std::nullopt, nlohmann::json::array({output(4, "L/_da-partner/d.pdf", "d.pdf")}),
                          std::nullopt);
    // Only this file's download gets a 500; the warning names the file and its id.
    stub.fail("/files/d.pdf", 500);
    SyncSummary d;
    sync_partner_outputs(std::nullopt, *state, d);
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib::session: output partner d.pdf (id=" + uuid(5, 4) +
                         ") non scaricato: risposta inattesa dal backend: download HTTP 500"));

    // No session: one warning, no request.
    state->signin.lock()->session.reset();
    // Clears the recorded requests, so the check below sees only what this last pass sent.
    stub.clear_requests();
    sync_partner_outputs(std::nullopt, *state, d);
    EXPECT_TRUE(logs.has("output partner non sincronizzati: nessuna sessione attiva"));
    EXPECT_TRUE(stub.requests().empty());
}
