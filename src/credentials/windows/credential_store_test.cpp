// The Credential Manager itself, read back with its own calls.
#include "platform/credential_store.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <wincred.h>

#include "credentials/keychain.h"
#include "platform/windows/credential_codes.h"

namespace mvr::platform {
namespace {

// The process id keeps test processes that share one Credential Manager from reading or deleting
// each other's entries.
std::string unique(const std::string& tag) { return tag + "-" + std::to_string(GetCurrentProcessId()); }

TEST(WindowsCredentials, EntryIsAGenericCredentialWithTheDocumentedFields) {
    const std::string email = unique("Fields.User") + "@Example.com";
    ASSERT_TRUE(store_password(email,
                               "s\xc3\xa9"
                               "cret\xf0\x9f\x94\x91")
                    .ok());

    // Widening byte by byte gives the right wide name only because the address is ASCII.
    std::wstring target = L"password:" + std::wstring(email.begin(), email.end()) + L".MevranoFetchwell";
    PCREDENTIALW c = nullptr;
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) << GetLastError();
    EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(std::wstring(c->TargetName), target);
    EXPECT_EQ(std::wstring(c->UserName), L"password:" + std::wstring(email.begin(), email.end()));
    // An alias may come back either as a null pointer or as an empty string, so both pass.
    EXPECT_TRUE(c->TargetAlias == nullptr || std::wstring(c->TargetAlias).empty());
    ASSERT_NE(c->Comment, nullptr);
    EXPECT_FALSE(std::wstring(c->Comment).empty());
    // The comment is checked only for being present and at most 256 characters long, not for its
    // words.
    EXPECT_LE(std::wstring(c->Comment).size(), 256u);
    EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(c->AttributeCount, 0u);
    // UTF-16 little endian, no terminating zero: s, e acute, c, r, e, t, a surrogate pair.
    const std::vector<BYTE> expected = {'s', 0, 0xe9, 0, 'c', 0, 'r', 0, 'e', 0, 't', 0, 0x3d, 0xd8, 0x11, 0xdd};
    EXPECT_EQ(std::vector<BYTE>(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize), expected);
    // CredFree releases the buffer that CredReadW allocated.
    CredFree(c);

    ASSERT_TRUE(forget_credentials(email).ok());
    c = nullptr;
    // After forget_credentials the entry is gone at the Credential Manager level too, not only as
    // seen through load_password.
    EXPECT_FALSE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST(WindowsCredentials, MissingCredentialIsNotFoundWithTheWindowsCode) {
    const std::string target = unique("never-written") + ".MevranoFetchwell";
    // The blob starts non-empty to show that a failed read leaves it empty.
    std::vector<std::uint8_t> blob{1, 2};
    // The platform calls return nothing on success and a CredentialError on failure.
    auto read = read_generic_credential(target, blob);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->failure, CredentialFailure::NotFound);
    EXPECT_EQ(read->code, ERROR_NOT_FOUND);
    EXPECT_TRUE(blob.empty());
    // At this level deleting an absent target reports NotFound, while keychain_delete in the
    // keychain tests turns the same case into success.
    auto removed = delete_generic_credential(target);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->failure, CredentialFailure::NotFound);
}

TEST(WindowsCredentials, WindowsCodesReadAsTheStoreTexts) {
    // Named codes give "Windows ERROR_..." texts and the rest give "Windows error code N". 1168 is
    // classed as NotFound but still gets only the numeric text.
    const struct {
        unsigned long code;
        CredentialFailure failure;
        const char* text;
    } cases[] = {
        {1312, CredentialFailure::NoSuchStorage, "Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {87, CredentialFailure::Other, "Windows ERROR_INVALID_PARAMETER"},
        {1004, CredentialFailure::Other, "Windows ERROR_INVALID_FLAGS"},
        {2202, CredentialFailure::Other, "Windows ERROR_BAD_USERNAME"},
        {1168, CredentialFailure::NotFound, "Windows error code 1168"},
        {5, CredentialFailure::Other, "Windows error code 5"},
    };
    for (const auto& c : cases) {
        CredentialError e = win::credential_error(c.code);
        EXPECT_EQ(e.failure, c.failure) << c.code;
        EXPECT_EQ(e.code, static_cast<std::int64_t>(c.code));
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(WindowsCredentials, RefusedCallsCarryTheWindowsCode) {
    // A target name beyond what the Credential Manager takes: its own code comes back.
    auto refused = write_generic_credential({std::string(40000, 't'), "user", "test", {'a', 0}});
    ASSERT_TRUE(refused.has_value());
    // The exact code is not pinned, only that a nonzero code comes back and that its text is the
    // one credential_error gives for it.
    EXPECT_NE(refused->code, 0);
    EXPECT_EQ(refused->text, win::credential_error(static_cast<unsigned long>(refused->code)).text);

    // A name that is not UTF-8 cannot be handed over at all.
    std::vector<std::uint8_t> blob;
    // A name that is not valid UTF-8 fails with ERROR_INVALID_PARAMETER without the Credential
    // Manager being called.
    auto bad_name = read_generic_credential("bad\xff.MevranoFetchwell", blob);
    ASSERT_TRUE(bad_name.has_value());
    EXPECT_EQ(bad_name->code, ERROR_INVALID_PARAMETER);
    // A KeychainEntry built by hand skips the checks in keychain_entry, so the bad name reaches
    // the platform. The platform text then appears after "Platform secure storage failure: ".
    auto shown = keychain_delete(KeychainEntry{"x", std::string("bad\xff.MevranoFetchwell")});
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), AppError::keychain("Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"));
}

// The session's steps. Names stay short: Wine keeps credentials under registry keys, whose
// names stop at about 240 characters (Windows itself takes target names of 32767).
TEST(WindowsCredentials, SessionStepsOnTheCredentialManager) {
    const std::string email = unique("Session.User") + "@Example.com";
    ASSERT_TRUE(store_refresh_token(email, "token-\xf0\x9f\x94\x91").ok());
    EXPECT_EQ(load_refresh_token(email).value(), "token-\xf0\x9f\x94\x91");
    EXPECT_EQ(load_last_email().value(), email);

    // 1280 code units are stored, 1281 are refused and write nothing.
    const std::string longest = std::string(1278, 'p') + "\xf0\x9f\x94\x91";
    // 1278 single units plus one surrogate pair make 1280 units, which is 2560 bytes, the number
    // in the error text. Adding "x" makes 1281 units.
    ASSERT_TRUE(store_password(email, longest).ok());
    EXPECT_EQ(load_password(email).value(), longest);
    auto too_long = store_password(email, longest + "x");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(),
              AppError::keychain("Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
    EXPECT_EQ(load_password(email).value(), longest);
    // The refused token is never written, and the last address keeps the earlier user.
    auto token_refused = store_refresh_token(unique("Other") + "@example.com", std::string(1281, 't'));
    ASSERT_FALSE(token_refused.ok());
    EXPECT_EQ(load_last_email().value(), email);

    ASSERT_TRUE(forget_credentials(email).ok());
    EXPECT_EQ(load_refresh_token(email).value(), std::nullopt);
    EXPECT_EQ(load_password(email).value(), std::nullopt);
    EXPECT_EQ(load_last_email().value(), std::nullopt);
    // Forgetting again, with nothing stored, succeeds.
    EXPECT_TRUE(forget_credentials(email).ok());
}

TEST(WindowsCredentials, UndecodableBlobsFailToRead) {
    const std::string email = unique("Blob.User") + "@example.com";
    const std::string target = "password:" + email + ".MevranoFetchwell";
    // These blobs are written raw, with no encoding, so that only load_password's decoding can
    // reject them.
    const std::vector<std::vector<std::uint8_t>> blobs = {
        {'a', 0, 'b'},         // odd length
        {0x3d, 0xd8},          // lone high surrogate
        {0x11, 0xdd, 'a', 0},  // lone low surrogate
    };
    for (const auto& blob : blobs) {
        ASSERT_EQ(write_generic_credential({target, "password:" + email, "test", blob}), std::nullopt);
        auto read = load_password(email);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), AppError::keychain("Data is not UTF-8 encoded"));
    }
    // The test entry is removed through the platform call, because it was written with one.
    ASSERT_EQ(delete_generic_credential(target), std::nullopt);
}

}  // namespace
}  // namespace mvr::platform
