#pragma once
// Tests that act as another account or give themselves a /tmp of their own need the
// superuser. Without it they skip, saying why; CI runs every test as root and sets
// MVR_TEST_REQUIRE_ROOT=1, so that there such a test fails instead of passing unseen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace mvr::test {

inline bool root_required() {
    const char* v = std::getenv("MVR_TEST_REQUIRE_ROOT");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace mvr::test

// Skips the test, or fails it where root is required, with the reason.
#define MVR_SKIP_PRIVILEGED(why)                                                                      \
    do {                                                                                              \
        if (::mvr::test::root_required()) GTEST_FAIL() << (why) << " (MVR_TEST_REQUIRE_ROOT is set)"; \
        GTEST_SKIP() << (why) << ": run the tests as root, as CI does";                               \
    } while (0)

// Only as the superuser: acting as another account, mounting, a /tmp of the test's own.
#define MVR_REQUIRE_ROOT(what)                                                                 \
    do {                                                                                       \
        if (::geteuid() != 0) MVR_SKIP_PRIVILEGED(std::string(what) + " needs the superuser"); \
    } while (0)
