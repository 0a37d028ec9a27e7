/*
 * Tests the Secret Service credential store against the session's real keyring. Targets are named
 * per process so that parallel runs do not collide. The tests cover a write, read, replace and
 * delete cycle with raw bytes; reads and deletes of a target that was never written; empty
 * secrets; exact matching of targets; and names that are rejected before the store is reached.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace mvr::platform {
namespace {

// Test processes share one keyring: every target carries the process id.
std::string unique_target(const std::string& name) {
    return "mvr-test-" + std::to_string(::getpid()) + "-" + name + ".MevranoFetchwell";
}

GenericCredential credential(const std::string& target, std::vector<std::uint8_t> blob) {
    // The user name is the target up to its first dot, for example "mvr-test-123-cycle".
    return GenericCredential{target, target.substr(0, target.find('.')), "test credential", std::move(blob)};
}

TEST(CredentialStore, WriteReadReplaceDelete) {
    const std::string target = unique_target("cycle");
    // Bytes as they are, zeros and high bytes included.
    const std::vector<std::uint8_t> first = {'s', 0, 'e', 0, 0xff, 0xd8, 0x00, 0x00};
    ASSERT_EQ(write_generic_credential(credential(target, first)), std::nullopt);

    // The buffer is filled beforehand to prove that a read replaces its contents rather than
    // appending to them.
    std::vector<std::uint8_t> blob = {1, 2, 3};
    ASSERT_EQ(read_generic_credential(target, blob), std::nullopt);
    EXPECT_EQ(blob, first);

    const std::vector<std::uint8_t> second = {'x', 0};
    // The same target again, so the store has to replace the earlier item rather than add a second
    // one.
    ASSERT_EQ(write_generic_credential(credential(target, second)), std::nullopt);
    ASSERT_EQ(read_generic_credential(target, blob), std::nullopt);
    EXPECT_EQ(blob, second);

    EXPECT_EQ(delete_generic_credential(target), std::nullopt);
    auto gone = read_generic_credential(target, blob);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->failure, CredentialFailure::NotFound);
    // The failed read must also leave the buffer empty.
    EXPECT_TRUE(blob.empty());
}

TEST(CredentialStore, MissingTargetIsNotFound) {
    const std::string target = unique_target("never-written");
    std::vector<std::uint8_t> blob;
    auto read = read_generic_credential(target, blob);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->failure, CredentialFailure::NotFound);
    auto del = delete_generic_credential(target);
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(del->failure, CredentialFailure::NotFound);
}

TEST(CredentialStore, EmptySecretAndTargetsThatOnlyShareAPrefix) {
    // "a" is a prefix of "ab". Reading and deleting one must not touch the other.
    const std::string a = unique_target("a");
    const std::string ab = unique_target("ab");
    ASSERT_EQ(write_generic_credential(credential(a, {})), std::nullopt);
    ASSERT_EQ(write_generic_credential(credential(ab, {'b', 0})), std::nullopt);

    // The leftover byte shows that an empty stored secret reads back as an empty buffer.
    std::vector<std::uint8_t> blob = {9};
    ASSERT_EQ(read_generic_credential(a, blob), std::nullopt);
    EXPECT_TRUE(blob.empty());
    EXPECT_EQ(delete_generic_credential(a), std::nullopt);
    ASSERT_EQ(read_generic_credential(ab, blob), std::nullopt);
    EXPECT_EQ(blob, (std::vector<std::uint8_t>{'b', 0}));
    EXPECT_EQ(delete_generic_credential(ab), std::nullopt);
}

TEST(CredentialStore, UnusableTargetNamesFailWithoutTouchingTheStore) {
    std::vector<std::uint8_t> blob;
    // The three names are empty, one with an embedded NUL (its length is given explicitly so the
    // NUL is kept), and invalid UTF-8. Each one fails with Other.
    for (const std::string& target : {std::string(), std::string("a\0b", 3), std::string("\xff\xfe")}) {
        auto w = write_generic_credential(credential(target, {'x', 0}));
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->failure, CredentialFailure::Other);
        auto r = read_generic_credential(target, blob);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->failure, CredentialFailure::Other);
    }
}

}  // namespace
}  // namespace mvr::platform
