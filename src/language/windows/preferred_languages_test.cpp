// Wine takes the user's display language from the locale environment that the process
// starts with (not from a Windows environment block), so the test script starts this
// program once per language with LC_ALL set and the argument --language-child.
#include "platform/preferred_languages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "language/language.h"

namespace mvr {
namespace {

// Exit code of such a run: the language of a null setting, plus 10 when the first
// display language is not `expected`.
int language_child(const char* expected) {
    auto names = platform::preferred_display_languages();
    int code = static_cast<int>(lang_from_locale(std::nullopt));
    if (names.empty() || names.front() != expected) {
        std::fprintf(stderr, "first display language: %s\n", names.empty() ? "(none)" : names.front().c_str());
        code += 10;
    }
    // An explicit setting wins over the display language, even when empty.
    if (lang_from_locale(std::string()) != UiLang::En || lang_from_locale(std::string("de-AT")) != UiLang::De)
        code += 20;
    return code;
}

TEST(WindowsDisplayLanguage, NamesAreLanguageDashRegion) {
    auto names = platform::preferred_display_languages();
    ASSERT_FALSE(names.empty());
    for (const auto& n : names) {
        EXPECT_FALSE(n.empty());
        EXPECT_EQ(n.find('\0'), std::string::npos);
        EXPECT_EQ(n.find('_'), std::string::npos) << n;
    }
}

}  // namespace
}  // namespace mvr

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--language-child") == 0) return mvr::language_child(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
