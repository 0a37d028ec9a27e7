// Runs as its own process: it points the session bus at nowhere before anything connects.
#include <gtest/gtest.h>

#include <cstdlib>

#include "credentials/keychain.h"

namespace mvr {
namespace {

// Setting the bus address before any keychain call makes the first connection attempt fail. This
// test runs in its own process because the setting holds for the whole process.
TEST(KeychainWithoutStore, OperationsFailWithTheAccessText) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mvr-test-bus", 1);
    const std::string expected =
        "archiviazione sicura non disponibile: Couldn't access platform secure storage: Could not connect: ";
    auto last = load_last_email();
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().kind(), AppError::Kind::Keychain);
    // rfind(expected, 0) == 0 checks only the prefix, because the text after "Could not connect: "
    // comes from the system. app_error_message puts its own lead text before the error's text.
    EXPECT_EQ(app_error_message(last.error()).rfind(expected, 0), 0u) << app_error_message(last.error());

    auto stored = store_refresh_token("a@example.com", "t");
    ASSERT_FALSE(stored.ok());
    // The error's own text starts at the storage message, without the lead text.
    EXPECT_EQ(stored.error().text().rfind("Couldn't access platform secure storage: ", 0), 0u);
    auto forgot = forget_credentials("a@example.com");
    ASSERT_FALSE(forgot.ok());
    EXPECT_EQ(forgot.error().text().rfind("Couldn't access platform secure storage: ", 0), 0u);
}

}  // namespace
}  // namespace mvr
