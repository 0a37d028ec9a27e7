/*
 * Checks the catalogue and the placeholder filler: fill_placeholder against a table of edge cases,
 * every row's text in each language being non-empty and having the same placeholders as its
 * English text, and the English fallback for a language index one past the last.
 */
#include "language/native_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace mvr {
namespace {

TEST(FillPlaceholder, ReplacesEveryPlaceholderOnceFromLeftToRight) {
    struct Case {
        const char* text;
        const char* value;
        const char* filled;
        const char* why;
    };
    const Case cases[] = {
        {"{n} of {n}", "3", "3 of 3", "every occurrence"},
        {"{n}{n}", "7", "77", "adjacent placeholders"},
        {"no placeholder", "3", "no placeholder", "a text without one is kept"},
        {"{n", "3", "{n", "an unclosed brace is text"},
        {"{N} {nn}", "3", "{N} {nn}", "only the exact name"},
        {"a {n} b", "{n}", "a {n} b", "a value holding the placeholder is not filled again"},
        {"a {n} b", "", "a  b", "an empty value"},
        {"", "3", "", "an empty text"},
    };
    // Every case fills the name "n", and its reason is printed on failure, so a failing case is
    // named without its index.
    for (const auto& c : cases) EXPECT_EQ(fill_placeholder(c.text, "n", c.value), c.filled) << c.why;
    EXPECT_EQ(fill_placeholder("Cartella {codice}", "codice", "AB12"), "Cartella AB12");
}

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> found;
    // Each '{' starts a placeholder that runs to the next '}', and the list is sorted, so
    // translations may order placeholders differently but must repeat each one as often: "{n} of
    // {n}" gives ["{n}", "{n}"].
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        std::size_t close = text.find('}', open);
        // An unclosed brace ends the scan, so it and anything after it count as no placeholder.
        if (close == std::string_view::npos) break;
        found.emplace_back(text.substr(open, close - open + 1));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(NativeTexts, EveryTranslationIsWrittenAndKeepsThePlaceholdersOfTheEnglishText) {
    for (const TextRow& row : text_catalogue()) {
        const auto id = static_cast<int>(row.id);
        const std::string_view english = row.by_lang[static_cast<std::size_t>(UiLang::En)];
        for (std::size_t lang = 0; lang < kUiLangCount; ++lang) {
            const std::string_view text = row.by_lang[lang];
            EXPECT_FALSE(text.empty()) << "text " << id << ", language " << lang;
            EXPECT_EQ(placeholders(text), placeholders(english)) << "text " << id << ", language " << lang;
        }
    }
}

TEST(NativeTexts, ALanguageBeyondTheLastGivesTheEnglishText) {
    EXPECT_EQ(lang_at(kUiLangCount), UiLang::En);
    EXPECT_STREQ(native_text(Text::NoUpdate, static_cast<UiLang>(kUiLangCount)), "No update available.");
}

}  // namespace
}  // namespace mvr
