/*
 * Checks parse_semver and compare_semver against tables of ordered version pairs and of texts that
 * must be refused. Each pair is compared both ways, so a comparison that ignores which side is
 * which would fail.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace mvr {
namespace {

// A text that fails to parse fails the test, and 0 is returned so the caller's expectation still
// runs.
int cmp(const char* a, const char* b) {
    auto x = parse_semver(a), y = parse_semver(b);
    EXPECT_TRUE(x && y) << a << " / " << b;
    return x && y ? compare_semver(*x, *y) : 0;
}

TEST(SemVer, PrecedenceOrder) {
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"0.2.9", "0.3.0"},
        {"0.2.9", "0.2.10"},
        {"0.2.9", "1.0.0"},
        {"0.2.10", "0.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"0.2.9", "0.2.10-rc.1"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(cmp(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
        EXPECT_GT(cmp(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
    }
    // Build metadata does not affect the order.
    EXPECT_EQ(cmp("0.2.9", "0.2.9+build.7"), 0);
    EXPECT_EQ(cmp("v0.3.0", "0.3.0"), 0);
    // A pre-release of a later patch still follows an earlier release.
    EXPECT_GT(cmp("0.3.0-rc.1", "0.2.9"), 0);
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
    // "1.2.3 " fails because the space makes the patch not all digits, and the long major
    // overflows uint64.
    for (const char* bad : {"", "0.3", "0.3.0.1", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "-1.2.3",
                            "1.2.3 ", "1.2.3-a_b", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, ParsesAndRejects) {
    auto v = parse_semver("1.20.3-rc.1+build.7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre, "rc.1");
    EXPECT_EQ(v->build, "build.7");
    EXPECT_EQ(v->to_string(), "1.20.3-rc.1+build.7");
    for (const char* bad :
         {"", "0.2", "0.2.9.1", "01.2.3", "0.2.x", "0.2.9-", "0.2.9+", "0.2.9-a..b", "a.b.c", "-1.2.3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace mvr
