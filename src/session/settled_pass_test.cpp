// Passes over many records that the store or the disk already settle.
#include <chrono>
#include <fstream>
#include <thread>

#include "download/downloader.h"
#include "download/local_path.h"
#include "session/mirror_cycle.h"
#include "session/test_sync_fixture.h"
#include "support/bytes_read.h"

namespace fs = std::filesystem;
using namespace mvr;
using mvr::test::bytes_read;
using mvr::test::SyncFixture;

namespace {

class SettledPass : public SyncFixture {};

}  // namespace

// A hostile page names one large file on disk under many new ids: the pass reads it once and
// settles every record, and a file that changes within the pass is read again.
TEST_F(SettledPass, AFileManyRecordsNameIsHashedOncePerPass) {
    constexpr int kRecords = 64;
    const std::string content(4u << 20, 'q');
    const std::string rel = "Lab/2026/12/J-1/big.stl";
    write_file(root / rel, content);
    // Older than the file system's time steps, as a file that has been there a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    auto page = nlohmann::json::array();
    for (int i = 0; i < kRecords; ++i) {
        auto item = stub.job_item(uuid(0, 100 + i), uuid(1, 1), "J-1", "big.stl", content);
        item["suggested_local_path"] = rel;
        page.push_back(std::move(item));
    }
    stub.set_jobs_page(std::nullopt, page, std::nullopt);
    const auto read_before = bytes_read();
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_LT(bytes_read() - read_before, 3 * content.size());
    EXPECT_EQ(r->downloaded, 0u);
    EXPECT_EQ(stub.count("/files/big.stl"), 0u);
    for (int i = 0; i < kRecords; ++i) {
        auto row = synced(uuid(0, 100 + i));
        ASSERT_TRUE(row.has_value()) << i;
        EXPECT_FALSE(row->conflict);
        EXPECT_EQ(row->local_path, (root / rel).string());
    }

    // Within one pass: the same bytes count as the same file, other bytes of the same length
    // are a clash.
    DestinationRoot pass(root, state->data_dir);
    DownloadRequest req{uuid(2, 1),
                        rel,
                        "big.stl",
                        stub.base_url() + "/files/big.stl",
                        static_cast<std::int64_t>(content.size()),
                        mvr::test::BackendStub::sha256_hex(content),
                        std::nullopt};
    ASSERT_EQ(download_mirror_file(download_state(*state), pass, req)->outcome, SyncOutcome::Idempotent);
    std::string changed = content;
    changed[12345] = 'x';
    write_file(root / rel, changed);
    req.file_id = uuid(2, 2);
    auto again = download_mirror_file(download_state(*state), pass, req);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->outcome, SyncOutcome::Conflict);
    EXPECT_TRUE(again->collision.has_value());
}

// One page that lists a file twice, with no digest to compare: the second listing finds the
// row the first one wrote (not the page's earlier reading of the store), so it is neither
// fetched again nor taken for a clash; the next cycle passes over both.
TEST_F(SettledPass, APageListingAFileTwiceFetchesItOnce) {
    auto item = job_file(1, "J-1");
    item.erase("sha256");
    stub.set_jobs_page(std::nullopt, nlohmann::json::array({item, item, job_file(2, "J-1")}), std::nullopt);
    auto first = run_mirror_cycle(*state);
    ASSERT_TRUE(first.ok()) << app_error_message(first.error());
    EXPECT_EQ(first->downloaded, 2u);
    EXPECT_EQ(stub.count("/files/f1.stl"), 1u);
    EXPECT_FALSE(logs.has("filename_exists_no_remote_sha"));
    EXPECT_FALSE(synced(uuid(0, 1))->conflict);

    auto second = run_mirror_cycle(*state);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->downloaded, 0u);
    EXPECT_EQ(stub.count("/files/f1.stl"), 1u);
    EXPECT_EQ(stub.count("/files/f2.stl"), 1u);
}
