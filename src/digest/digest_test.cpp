/*
 * Tests for the SHA-256 helpers and the digest comparison. Files are written into a temporary
 * folder and hashed through sha256_file_hex. Results are checked against known digests, against
 * OpenSSL's one-shot SHA256 call, and against the errno texts of failed opens and reads.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>

#include "support/temp_dir.h"

namespace mvr {
namespace {

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

TEST(Sha256FileHex, KnownVectors) {
    test::TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    // The standard SHA-256 digests of empty input and of "abc".
    EXPECT_EQ(sha256_file_hex(dir / "empty").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file_hex(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesHashAsTheirBytesInTurn) {
    Sha256 abc;
    EXPECT_TRUE(abc.update("a", 1));
    // A zero-length piece leaves the hash unchanged.
    EXPECT_TRUE(abc.update("", 0));
    EXPECT_TRUE(abc.update("bc", 2));
    EXPECT_TRUE(abc.ok());
    EXPECT_EQ(abc.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // After finish the hash takes no more bytes and yields nothing.
    EXPECT_FALSE(abc.update("d", 1));
    EXPECT_EQ(abc.finish(), std::nullopt);
    // A hash that was given no bytes still finishes, with the empty-input digest.
    EXPECT_EQ(Sha256().finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256FileHex, FileLargerThanOneReadMatchesOneShotDigest) {
    test::TempDir dir;
    std::string content;
    // 9 MiB + 7 bytes needs three 4 MiB reads, the last one partial, so the read loop's piece
    // boundaries are crossed.
    content.reserve((9u << 20) + 7);
    // The bytes change along the file, so a dropped or repeated piece would give a different
    // digest.
    for (std::size_t i = 0; i < (9u << 20) + 7; ++i) content.push_back(static_cast<char>((i * 131) ^ (i >> 11)));
    write_file(dir / "big", content);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
    EXPECT_EQ(sha256_file_hex(dir / "big").value(), to_hex_lower(std::span<const std::uint8_t>(md, sizeof md)));
}

TEST(Sha256FileHex, UnreadablePathsGiveIo) {
    test::TempDir dir;
    auto missing = sha256_file_hex(dir / "missing");
    ASSERT_FALSE(missing.ok());
    // Here open itself fails, giving ENOENT's text.
    EXPECT_EQ(missing.error(), AppError::io("No such file or directory (os error 2)"));

    auto folder = sha256_file_hex(dir.path());
    ASSERT_FALSE(folder.ok());
    // The folder opens, but reading it fails with EISDIR.
    EXPECT_EQ(folder.error(), AppError::io("Is a directory (os error 21)"));
}

TEST(ToHexLower, PadsEveryByteToTwoDigits) {
    EXPECT_EQ(to_hex_lower(std::string_view("")), "");
    const std::uint8_t bytes[] = {0x00, 0x0a, 0xf0, 0xff, 0x5B};
    // 0x00 and 0x0a check that the leading zero digit is kept.
    EXPECT_EQ(to_hex_lower(std::span<const std::uint8_t>(bytes)), "000af0ff5b");
}

TEST(ExistingFileOutcome, ComparesIgnoringAsciiCaseOnly) {
    const std::string local = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    struct Case {
        std::optional<std::string> expected;
        SyncOutcome outcome;
    };
    const Case cases[] = {
        {local, SyncOutcome::Idempotent},
        {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", SyncOutcome::Idempotent},
        {std::nullopt, SyncOutcome::Conflict},
        {local.substr(0, 63), SyncOutcome::Conflict},
        {local + "5", SyncOutcome::Conflict},
        {" " + local + " ", SyncOutcome::Conflict},
        {local.substr(0, 63) + "4", SyncOutcome::Conflict},
        {std::string(""), SyncOutcome::Conflict},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(existing_file_outcome(local, c.expected), c.outcome) << c.expected.value_or("<none>");
    }
    // Only A-Z fold: bytes that differ by 0x20 elsewhere stay different.
    EXPECT_EQ(existing_file_outcome("@", std::string("`")), SyncOutcome::Conflict);
    // Two empty texts are equal: the lengths match and the loop never runs.
    EXPECT_EQ(existing_file_outcome("", std::string("")), SyncOutcome::Idempotent);
}

}  // namespace
}  // namespace mvr
