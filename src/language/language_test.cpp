/*
 * Tests three things: that a locale text maps to its language, that the page's list of language
 * codes matches kUiLangCodes, and that the system's preferred language is consulted only when the
 * setting is absent. The test drives that preference through LANGUAGE.
 */
#include "language/language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace mvr {
namespace {

TEST(LangFromLocale, MapsTheTwoLetterPrefix) {
    // "qaa" opens the codes that ISO 639-2 keeps for local use: it never names a language.
    const std::pair<const char*, UiLang> cases[] = {
        {"it", UiLang::It},       {"IT-it", UiLang::It},     {"it_IT", UiLang::It}, {"es-419", UiLang::Es},
        {"fr", UiLang::Fr},       {"de_CH", UiLang::De},     {"en", UiLang::En},    {"EN_us", UiLang::En},
        {"qaa-BR", UiLang::En},   {"", UiLang::En},          {"ita", UiLang::En},   {"italian", UiLang::En},
        {"it.UTF-8", UiLang::En}, {"-it", UiLang::En},       {"_de", UiLang::En},   {"fr_-x", UiLang::Fr},
        {"de-CH_x", UiLang::De},  {"\xc3\xa9s", UiLang::En},
    };
    for (const auto& [text, lang] : cases) {
        // Passing each text as a std::string takes the set-setting path of lang_from_locale, which
        // hands the text straight to lang_from_text.
        EXPECT_EQ(lang_from_locale(std::string(text)), lang) << text;
    }
}

TEST(LangCodes, ThePageOffersExactlyTheNativeLanguages) {
    std::ifstream in(std::string(MVR_SOURCE_DIR) + "/web/src/lib/i18n/core.js");
    ASSERT_TRUE(in) << "the page's language module";
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    std::smatch list;
    // The capture stops at the first ']', so the list must hold no bracket of its own.
    ASSERT_TRUE(std::regex_search(source, list, std::regex(R"(SUPPORTED_LOCALES = \[([^\]]*)\])")));
    std::vector<std::string> page;
    const std::string items = list[1];
    const std::regex code(R"('([a-z]+)')");
    for (auto it = std::sregex_iterator(items.begin(), items.end(), code); it != std::sregex_iterator(); ++it)
        page.push_back((*it)[1]);
    std::vector<std::string> native(std::begin(kUiLangCodes), std::end(kUiLangCodes));
    // Sorting makes the order of either list irrelevant, but a duplicate code on either side still
    // fails the comparison.
    std::sort(page.begin(), page.end());
    std::sort(native.begin(), native.end());
    EXPECT_EQ(page, native);
    // Checks the round trip: each code maps back to its own position, so kUiLangCodes and UiLang
    // keep the same order.
    for (std::size_t i = 0; i < kUiLangCount; ++i)
        EXPECT_EQ(lang_from_text(kUiLangCodes[i]), static_cast<UiLang>(i)) << kUiLangCodes[i];
}

TEST(LangFromLocale, SystemLanguageOnlyWhenSettingIsNull) {
    // Copied at once, because a later setenv may overwrite the string getenv points to.
    const char* old = std::getenv("LANGUAGE");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    ::setenv("LANGUAGE", "fr_CA", 1);
    EXPECT_EQ(lang_from_locale(std::nullopt), UiLang::Fr);
    // An empty setting is a setting: English, not the system language.
    EXPECT_EQ(lang_from_locale(std::string()), UiLang::En);
    EXPECT_EQ(lang_from_locale(std::string("de")), UiLang::De);
    ::setenv("LANGUAGE", "nl_NL", 1);
    EXPECT_EQ(lang_from_locale(std::nullopt), UiLang::En);

    // The EXPECTs above never return early, so the old LANGUAGE always comes back for the tests
    // that follow.
    if (saved)
        ::setenv("LANGUAGE", saved->c_str(), 1);
    else
        ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace mvr
