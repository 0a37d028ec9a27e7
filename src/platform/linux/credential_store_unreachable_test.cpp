// Runs as its own process: it points the session bus at nowhere before anything connects.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credential_store.h"

namespace mvr::platform {
namespace {

TEST(CredentialStoreWithoutService, EveryCallReportsNoSuchStorage) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mvr-test-bus", 1);
    std::vector<std::uint8_t> blob;
    const CredentialStatus results[] = {
        write_generic_credential({"last_email.MevranoFetchwell", "last_email", "test", {'a', 0}}),
        read_generic_credential("last_email.MevranoFetchwell", blob),
        delete_generic_credential("last_email.MevranoFetchwell"),
    };
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->failure, CredentialFailure::NoSuchStorage);
        EXPECT_FALSE(r->text.empty());
    }
}

}  // namespace
}  // namespace mvr::platform
