#include "language/language.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mvr {
namespace {

TEST(LangFromLocale, MapsTheTwoLetterPrefix) {
    const std::pair<const char*, UiLang> cases[] = {
        {"it", UiLang::It},       {"IT-it", UiLang::It},     {"it_IT", UiLang::It}, {"es-419", UiLang::Es},
        {"fr", UiLang::Fr},       {"de_CH", UiLang::De},     {"en", UiLang::En},    {"EN_us", UiLang::En},
        {"pt-BR", UiLang::En},    {"", UiLang::En},          {"ita", UiLang::En},   {"italian", UiLang::En},
        {"it.UTF-8", UiLang::En}, {"-it", UiLang::En},       {"_de", UiLang::En},   {"fr_-x", UiLang::Fr},
        {"de-CH_x", UiLang::De},  {"\xc3\xa9s", UiLang::En},
    };
    for (const auto& [text, lang] : cases) {
        EXPECT_EQ(lang_from_locale(std::string(text)), lang) << text;
    }
}

TEST(LangFromLocale, SystemLanguageOnlyWhenSettingIsNull) {
    const char* old = std::getenv("LANGUAGE");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    ::setenv("LANGUAGE", "fr_CA", 1);
    EXPECT_EQ(lang_from_locale(std::nullopt), UiLang::Fr);
    // An empty setting is a setting: English, not the system language.
    EXPECT_EQ(lang_from_locale(std::string()), UiLang::En);
    EXPECT_EQ(lang_from_locale(std::string("de")), UiLang::De);
    ::setenv("LANGUAGE", "nl_NL", 1);
    EXPECT_EQ(lang_from_locale(std::nullopt), UiLang::En);

    if (saved)
        ::setenv("LANGUAGE", saved->c_str(), 1);
    else
        ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace mvr
