#include "credentials/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/credential_store.h"
#include "support/keychain_lock.h"

namespace mvr {
namespace {

// Test processes share one keyring: every address carries the process id and a tag.
std::string unique_email(const std::string& tag) {
    return "Mixed.Case+" + tag + "-" + std::to_string(::getpid()) + "@Example.com";
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Cleans up without forget_credentials, which would also drop "last_email".
void remove_password(const std::string& email) {
    ASSERT_TRUE(keychain_delete(keychain_entry("password:" + email).value()).ok());
}

TEST(Keychain, SecretsRoundTripAndAbsentEntriesAreNothing) {
    const std::string email = unique_email("round");
    EXPECT_EQ(load_refresh_token(email).value(), std::nullopt);
    EXPECT_EQ(load_password(email).value(), std::nullopt);
    // Deleting what was never written succeeds.
    auto never = keychain_entry("password:" + email);
    ASSERT_TRUE(never.ok());
    EXPECT_TRUE(keychain_delete(never.value()).ok());

    // Characters outside the Basic Multilingual Plane travel as surrogate pairs.
    const std::string password = "p\xc3\xa4ss \xf0\x9f\x94\x91 \xe2\x82\xac";
    ASSERT_TRUE(store_password(email, password).ok());
    EXPECT_EQ(load_password(email).value(), password);
    ASSERT_TRUE(store_password(email, "").ok());
    EXPECT_EQ(load_password(email).value(), std::string());
    remove_password(email);
    EXPECT_EQ(load_password(email).value(), std::nullopt);
}

TEST(Keychain, EntryIsTheUtf16SecretUnderAccountDotService) {
    const std::string email = unique_email("layout");
    ASSERT_TRUE(store_password(email, "a\xf0\x9f\x94\x91").ok());
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(platform::read_generic_credential("password:" + email + ".MevranoFetchwell", blob), std::nullopt);
    EXPECT_EQ(blob, (std::vector<std::uint8_t>{'a', 0, 0x3d, 0xd8, 0x11, 0xdd}));
    remove_password(email);
}

TEST(Keychain, SecretLimitIs1280Utf16Units) {
    const std::string email = unique_email("limit");
    // 639 pairs + 2 units = 1280 units.
    const std::string longest = repeat("\xf0\x9f\x94\x91", 639) + "ab";
    ASSERT_TRUE(store_password(email, longest).ok());
    EXPECT_EQ(load_password(email).value(), longest);

    auto too_long = store_password(email, longest + "c");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(),
              AppError::keychain("Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
    EXPECT_EQ(load_password(email).value(), longest);  // nothing written
    remove_password(email);
}

TEST(Keychain, AccountLimitIs513Bytes) {
    EXPECT_TRUE(keychain_entry(std::string(513, 'a')).ok());
    auto too_long = keychain_entry(std::string(514, 'a'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), AppError::keychain("Attribute 'user' is longer than platform limit of 513 chars"));
    EXPECT_EQ(keychain_entry("last_email").value().target_name, "last_email.MevranoFetchwell");
}

TEST(Keychain, UndecodableBlobsFail) {
    const std::string email = unique_email("blob");
    const std::string target = "password:" + email + ".MevranoFetchwell";
    const std::vector<std::vector<std::uint8_t>> blobs = {
        {'a', 0, 'b'},         // odd length
        {0x3d, 0xd8},          // lone high surrogate
        {0x11, 0xdd, 'a', 0},  // lone low surrogate
    };
    for (const auto& blob : blobs) {
        ASSERT_EQ(platform::write_generic_credential({target, "password:" + email, "test", blob}), std::nullopt);
        auto read = load_password(email);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), AppError::keychain("Data is not UTF-8 encoded"));
    }
    remove_password(email);
}

// Everything that touches the one "last_email" entry stays in this test, so that the
// cases of this file never race on it.
TEST(Keychain, SessionStepsAndTheirFailures) {
    test::KeychainLock other_processes;  // the session tests use "last_email" too
    const std::string email = unique_email("session");
    ASSERT_TRUE(store_refresh_token(email, "token-1").ok());
    EXPECT_EQ(load_refresh_token(email).value(), "token-1");
    EXPECT_EQ(load_last_email().value(), email);

    // A token the store refuses leaves the last address as it was.
    const std::string other = unique_email("other");
    auto refused = store_refresh_token(other, std::string(1281, 't'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Keychain);
    EXPECT_EQ(load_last_email().value(), email);

    // Forgetting a user who never saved a password still removes the token and the address.
    ASSERT_TRUE(forget_credentials(email).ok());
    EXPECT_EQ(load_refresh_token(email).value(), std::nullopt);
    EXPECT_EQ(load_last_email().value(), std::nullopt);

    // A failed first deletion stops there: the password and the address stay.
    // "refresh_token:" + 500 bytes is over the account limit, "password:" + 500 is not.
    const std::string long_email = std::string(500 - 12, 'x') + "@example.com";
    ASSERT_TRUE(store_password(long_email, "pw").ok());
    ASSERT_TRUE(keychain_set(keychain_entry("last_email").value(), long_email).ok());
    auto stopped = forget_credentials(long_email);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), AppError::keychain("Attribute 'user' is longer than platform limit of 513 chars"));
    EXPECT_EQ(load_password(long_email).value(), "pw");
    EXPECT_EQ(load_last_email().value(), long_email);
    ASSERT_TRUE(keychain_delete(keychain_entry("password:" + long_email).value()).ok());
    ASSERT_TRUE(keychain_delete(keychain_entry("last_email").value()).ok());
}

TEST(Utf16Text, RefusesWhatIsNotValidUtf8) {
    const std::string bad[] = {
        "\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80",
    };
    for (const auto& b : bad) EXPECT_EQ(utf8_to_utf16le(b), std::nullopt);
    const std::string good = std::string("\0x\xc3\xa9\xe2\x82\xac\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 15);
    auto encoded = utf8_to_utf16le(good);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), 2u * 8);
    EXPECT_EQ(utf16le_to_utf8(*encoded), good);
}

}  // namespace
}  // namespace mvr
