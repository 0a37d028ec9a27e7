// The release description, its signature and the versions in it come from the update
// source: any text must give an answer, and the version order must stay an order.
#include <gtest/gtest.h>

#include "base/posix_io.h"
#include "base/semver.h"
#include "support/mutate.h"
#include "update/minisign.h"
#include "update/package_file.h"
#include "update/release.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
using namespace testing;

// These tokens add a number beyond double's range, an invalid UTF-8 byte, an empty platforms
// object, a platform entry of the wrong type, a non-text version, and a leap-second date on a leap
// day with a fraction and a negative zero offset.
const std::vector<std::string> kJsonTokens = test::json_tokens({
    "1e400",
    "\xff",
    "\"platforms\":{}",
    "\"linux-x86_64\":[]",
    "\"version\":1",
    "\"pub_date\":\"2024-02-29T23:59:60.5-00:00\"",
});

TEST(UpdateRobustness, ReleaseDescriptionsReadOrGiveAReason) {
    test::Campaign c;
    c.seed = 0x5E1EA5E;
    // The first seed reaches the archive key among other platforms, with a fraction and an offset.
    // The second covers the "name" fallback, the top-level pair and a null "notes".
    c.seeds = {
        R"({"version":"1.4.0-rc.1+build.7","notes":"Novità\n- più veloce","pub_date":"2026-03-01T10:20:30.123+01:00",)"
        R"("platforms":{"linux-x86_64-archive":{"url":"https://u/p.tar.gz","signature":"dW50cnVzdGVk"},)"
        R"("windows-x86_64":{"url":"https://u/p.msi","signature":"c2ln"}}})",
        R"({"name":"v0.3.0","pub_date":"2026-02-28T23:59:59Z","url":"https://u/p","signature":"c2ln","notes":null})",
    };
    c.tokens = kJsonTokens;
    const auto keys = this_platform_keys();
    c.run([&](const std::string& text) {
        auto r = parse_release(text, keys);
        if (!r) {
            ASSERT_EQ(r.error().kind(), AppError::Kind::Io);
            return;
        }
        // Whatever is accepted must pass the same checks parse_release applies, so a mutation
        // cannot sneak an unparsable version or date through.
        ASSERT_TRUE(parse_semver(r->version));
        if (r->pub_date) {
            ASSERT_TRUE(is_rfc3339(*r->pub_date)) << *r->pub_date;
        }
        (void)parse_release(text, {});
    });
}

TEST(UpdateRobustness, VersionOrderStaysAnOrderForAnyTexts) {
    test::Campaign c;
    c.seed = 0x5EB;
    // 18446744073709551615 is the largest 64-bit unsigned value. The token one above it reaches
    // the overflow path of each number.
    c.seeds = {"1.2.3", "v10.20.30-alpha.1.beta-2+sha.5114f85", "0.0.0-0.a.00a", "18446744073709551615.0.1-x.7.z.92"};
    c.tokens = {".", "-", "+", "0", "00", "18446744073709551616", "alpha", "1.0.0", "v"};
    c.random_max_len = 24;
    std::vector<SemVer> accepted;
    c.run([&](const std::string& text) {
        auto v = parse_semver(text);
        if (!v) return;
        ASSERT_EQ(compare_semver(*v, *v), 0) << text;
        if (accepted.size() < 64) accepted.push_back(*v);
        // Reflexivity and antisymmetry are checked against up to 64 earlier versions. The cap
        // keeps the pairwise work bounded over the whole campaign.
        for (const auto& other : accepted) ASSERT_EQ(compare_semver(*v, other), -compare_semver(other, *v)) << text;
    });
    // Without this floor, a campaign whose every mutation failed to parse would pass without
    // comparing anything.
    EXPECT_GE(accepted.size(), 8u);  // the campaign reached the comparison at all
}

TEST(UpdateRobustness, DatesOfAnyShapeAreCheckedWithoutReadingPastTheEnd) {
    test::Campaign c;
    c.seed = 0xDA7E;
    c.seeds = {"2024-02-29T23:59:60Z", "1999-12-31t00:00:00.000000001+14:00", "2026-01-01T00:00:00-00:00"};
    c.tokens = {"T", "Z", "+", "-", ":", ".", "99", "00"};
    c.random_max_len = 32;
    c.run([](const std::string& text) {
        // Every text of the right shape up to its end; a cut one never is.
        if (is_rfc3339(text)) {
            // 20 is the length of the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
            ASSERT_GE(text.size(), 20u);
        }
    });
}

TEST(UpdateRobustness, PublicKeysOfAnyTextReadOrAreRefused) {
    std::string raw = "Ed";
    // The raw key is "Ed" plus 40 bytes, 42 in all: 2 bytes, then the 8-byte id and the 32-byte
    // key of MinisignPublicKey.
    for (int i = 0; i < 40; ++i) raw += static_cast<char>(i * 37);
    const std::string file = "untrusted comment: minisign public key 2F0AFCD5\n" + base64(raw) + "\n";
    // The seed must parse, so mutations start from a file that is accepted.
    ASSERT_TRUE(parse_public_key_file(file));
    test::Campaign c;
    c.seed = 0x9B1;
    c.seeds = {file, base64(file)};
    c.tokens = {"\n", "\r\n", "=", "==", "untrusted comment:", "RWQ", "+/"};
    c.run([](const std::string& text) {
        // Each text goes through both the file form and the Base64 form. Any refusal must be an Io
        // error, never another kind.
        for (auto key : {parse_public_key_file(text), parse_public_key_base64(text)})
            if (!key) {
                ASSERT_EQ(key.error().kind(), AppError::Kind::Io);
            }
        if (auto bytes = base64_decode(text)) {
            // Every 4 Base64 characters give at most 3 bytes; 8 characters allow at most 6.
            ASSERT_LE(bytes->size(), text.size() / 4 * 3);
        }
    });
}

TEST(UpdateRobustness, SignaturesOfAnyTextAreCheckedOrRefused) {
    MVR_NEED_TEST_KEYS();
    SigningKey signer;
    auto key = parse_public_key_base64(signer.pub_base64());
    ASSERT_TRUE(key);
    const std::string package = "package bytes";
    auto signature_file = [&](bool legacy) {
        // The signer's Base64 output is decoded, so mutations act on the lines of the signature
        // file itself, in both forms.
        auto b = base64_decode(signer.sign(package, legacy));
        return std::string(b->begin(), b->end());
    };
    test::Campaign c;
    c.seed = 0x516;
    c.seeds = {signature_file(false), signature_file(true)};
    c.tokens = {"\n", "\r", "=", "trusted comment: ", "untrusted comment:", "RUQ", "RWQ"};
    c.mutations_per_seed = 1500;
    c.random_inputs = 500;
    // The package as a downloaded one waits; each check reads it from its start.
    auto data = PackageFile::create();
    ASSERT_TRUE(data) << data.error().text();
    ASSERT_EQ(posix::write_all(data->fd(), package.data(), package.size()), 0);
    c.run([&](const std::string& file) {
        // The file as the description carries it, and its Base64 text mutated in turn.
        for (const std::string& text : {base64(file), file}) {
            // Only the kind of a refusal is checked. The same descriptor serves every call, whose
            // file offset was left at the end by the write.
            auto r = verify_minisign_file(*key, text, data->fd());
            if (!r) {
                ASSERT_EQ(r.error().kind(), AppError::Kind::Io);
            }
        }
    });
}

}  // namespace
}  // namespace mvr::update
