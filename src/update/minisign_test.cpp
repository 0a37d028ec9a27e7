/*
 * Tests the minisign check from start to finish. The key built into the program must parse and
 * must agree with its own comment line. Base64 decoding must refuse malformed text. Signatures
 * from the test SigningKey must pass over the exact content, in both the prehashed and legacy
 * forms. They must fail on a changed byte, an added byte, another key, an edited trusted comment
 * or a malformed signature file. Content reaches the check through a real file descriptor, the way
 * a downloaded package does.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "build_settings.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
using namespace testing;

TEST(Minisign, BuiltInKeySettingReads) {
    std::string setting = build::kUpdatePubkey;
    auto key = parse_public_key_base64(setting);
    ASSERT_TRUE(key) << key.error().text();
    // The id in the comment line is the one in the key line; minisign writes it without
    // leading zeros, so the comment is shorter for one key in 16.
    auto file = base64_decode(setting);
    ASSERT_TRUE(file);
    std::string text(file->begin(), file->end());
    std::string id = key_id_hex(key->key_id);
    // find_first_not_of gives npos for an all-zero id, and the min with size()-1 then keeps one
    // "0". For "00A1B2C3D4E5F607", two digits are erased, leaving "A1B2C3D4E5F607".
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(text.find("public key " + id + "\n"), std::string::npos) << text;
}

TEST(Minisign, Base64) {
    EXPECT_EQ(base64_decode("aGVsbG8="), bytes_of("hello"));
    EXPECT_EQ(base64_decode("aGVsbA=="), bytes_of("hell"));
    EXPECT_EQ(base64_decode(""), bytes_of(""));
    // Each case is refused for one reason: missing padding, padding in the middle, too much
    // padding, a line break, or a character outside the alphabet.
    for (const char* bad : {"aGVsbG8", "aGV=bG8=", "a===", "aGVs\nbG8=", "aGVsbG8*"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

class MinisignCheck : public ::testing::Test {
protected:
    SigningKey signer;
    // The explicit length of 25 keeps the NUL and the 11 bytes after it. Constructing from the
    // char pointer alone would stop at the NUL.
    std::string package = std::string("package bytes\0with a NUL\n", 25);
    MinisignPublicKey key() {
        auto k = parse_public_key_base64(signer.pub_base64());
        EXPECT_TRUE(k);
        return *k;
    }
    // The check over `content` as a file, as a downloaded package is checked.
    Result<void> verify_file(const std::string& sig, const std::string& content) {
        test::TempDir dir;
        write_bytes(dir / "pkg", content);
        const int fd = ::open((dir / "pkg").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // The result is held until the descriptor is closed, so no descriptor outlives a failing
        // check.
        auto r = verify_minisign_file(key(), sig, fd);
        ::close(fd);
        return r;
    }
};

TEST_F(MinisignCheck, AcceptsBothSignatureForms) {
    // Beyond the pieces in which a file is read, too.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    // The length is 3 MiB plus 7 bytes, so it is not a round size. Mixing i / 4096 into the
    // pattern makes each 4096-byte block differ from the others, so a piece hashed at the wrong
    // offset changes the result.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
    for (bool legacy : {false, true}) {
        for (const std::string* content : {&package, &big}) {
            auto sig = signer.sign(*content, legacy);
            auto f = verify_file(sig, *content);
            EXPECT_TRUE(f) << (legacy ? "legacy file: " : "prehashed file: ") << f.error().text();
            std::string changed = *content;
            // For package, index 23 is the 'L' of "NUL" (0x4C), which becomes 'M' (0x4D). For big,
            // the change lies in the last bytes, so the content must be read to its end.
            changed[changed.size() - 2] ^= 1;
            EXPECT_FALSE(verify_file(sig, changed)) << legacy;
            // Adding one byte must also fail, so the check covers the file's whole length and not
            // a prefix matching the signed size.
            EXPECT_FALSE(verify_file(sig, *content + "x")) << legacy;
        }
    }
}

TEST_F(MinisignCheck, RefusesTamperedPackage) {
    for (bool legacy : {false, true}) {
        auto sig = signer.sign(package, legacy);
        std::string changed = package;
        // Index 3 is the 'k' of "package", which becomes 'j'. Both forms must report the mismatch
        // as an Io error carrying the mismatch text.
        changed[3] ^= 1;
        auto r = verify_file(sig, changed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
        EXPECT_NE(r.error().text().find("non corrisponde"), std::string::npos) << r.error().text();
        EXPECT_FALSE(verify_file(sig, package + "x"));
    }
}

TEST_F(MinisignCheck, RefusesOtherKey) {
    SigningKey other;
    // The signature comes from a different SigningKey, and the refusal text must name the other
    // key rather than report a content mismatch.
    auto sig = other.sign(package);
    auto r = verify_file(sig, package);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("altra chiave"), std::string::npos) << r.error().text();
}

TEST_F(MinisignCheck, RefusesChangedTrustedComment) {
    auto sig = base64_decode(signer.sign(package, false, "version 0.3.0"));
    std::string file(sig->begin(), sig->end());
    auto at = file.find("version 0.3.0");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same 13 characters, so the file keeps its layout. Only the signature
    // over the trusted comment can catch it, and the message must name the comment.
    file.replace(at, 13, "version 9.9.9");
    auto r = verify_file(base64(file), package);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("commento"), std::string::npos) << r.error().text();
}

TEST_F(MinisignCheck, RefusesMalformedSignatures) {
    auto good = base64_decode(signer.sign(package));
    std::string file(good->begin(), good->end());
    // second_line is the signature file without its first, untrusted comment line.
    std::string second_line = file.substr(file.find('\n') + 1);
    // The cases are text that is not Base64, a file with only the untrusted comment, a file
    // missing its first line, a four-line file whose payloads are far too short, and empty text.
    for (const std::string& bad : {std::string("not base64!"), base64("untrusted comment: x\n"), base64(second_line),
                                   base64("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"), std::string()}) {
        auto r = verify_file(bad, package);
        EXPECT_FALSE(r);
    }
}

TEST(MinisignKey, RefusesMalformedKeys) {
    // The cases are empty text, text that is not Base64, a comment with no key line, a first line
    // that is not an untrusted comment, and a key line far too short.
    for (const std::string& bad : {std::string(""), std::string("@@@@"), base64("untrusted comment: k\n"),
                                   base64("no comment\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"),
                                   base64("untrusted comment: k\nAAAA\n")})
        EXPECT_FALSE(parse_public_key_base64(bad));
}

}  // namespace
}  // namespace mvr::update
