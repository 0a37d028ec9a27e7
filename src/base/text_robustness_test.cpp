// Outside texts reach the log through log_escape and the decoders beside it: whatever the
// bytes, one log line must stay one line of valid UTF-8.
#include <gtest/gtest.h>

#include "base/log_escape.h"
#include "base/text_decode.h"
#include "base/utf8.h"
#include "support/mutate.h"

using namespace mvr;

namespace {

// No C0 control, DEL, C1 control or line and paragraph separator: nothing that breaks or
// starts a line, or moves the cursor of a terminal showing the log.
bool one_safe_line(const std::string& out) {
    if (!test::is_utf8(out)) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xc2 && static_cast<unsigned char>(out[i + 1]) < 0xa0) return false;  // U+0080..U+009F
        if (out.compare(i, 3, "\xe2\x80\xa8") == 0 || out.compare(i, 3, "\xe2\x80\xa9") == 0) return false;
    }
    return true;
}

}  // namespace

TEST(TextRobustness, EscapedTextsAreOneSafeLineForAnyBytes) {
    test::Campaign c;
    c.seed = 0x1065;
    c.seeds = {
        "Lab/2026/J-1/a.stl",
        "C:\\Users\\anna\\Mevrano\\r\xc3\xa8.pdf",
        "line\nbreak\r\ttab\x1b[31mred\x7f\xc2\x85\xc2\x9f\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd\xf0\x9f\x98\x80",
        "bad \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe0\x80\xaf \xf8\x88\x80\x80\x80 \xc3",
    };
    c.tokens = {"\xc2", "\xe2\x80", "\xf0\x9f\x98", "%0a", "%c2%85", "%", "%e2%80%a8"};
    c.run([](const std::string& in) {
        ASSERT_TRUE(one_safe_line(log_escape(in))) << test::Campaign::preview(in);
        // A short bound shows the cut on these small inputs: whole characters, then "…".
        const std::string cut = log_escape(in, 16);
        ASSERT_TRUE(one_safe_line(cut)) << test::Campaign::preview(in);
        ASSERT_LE(cut.size(), 16u + 3u) << test::Campaign::preview(in);
        const std::string whole = log_escape(in);
        if (cut != whole) {
            ASSERT_EQ(cut.substr(cut.size() - 3), "\u2026");
            ASSERT_EQ(whole.rfind(cut.substr(0, cut.size() - 3), 0), 0u) << test::Campaign::preview(in);
        }
        // Link parts are decoded first, and may decode to any bytes.
        std::string decoded = percent_decode_bytes(in);
        ASSERT_LE(decoded.size(), in.size());
        ASSERT_TRUE(one_safe_line(log_escape(decoded))) << test::Campaign::preview(in);
        ASSERT_TRUE(test::is_utf8(utf8::replace_invalid_bytes(decoded))) << test::Campaign::preview(in);
    });
}
