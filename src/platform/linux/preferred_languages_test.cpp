/*
 * Checks which display language is taken from the four locale variables. The test covers each
 * variable's precedence, how a locale name is reduced to a language tag, empty values, and C or
 * POSIX locales. For each case, a LocaleEnv sets the four variables and then puts the caller's
 * values back.
 */
#include "platform/preferred_languages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace mvr::platform {
namespace {

constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the four locale variables for one case and puts the old values back afterwards.
class LocaleEnv {
public:
    LocaleEnv() {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            // An unset variable is saved as nullopt, not as an empty string, so that restoring it
            // unsets it again.
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    ~LocaleEnv() {
        // The saved values line up by index with kVars, which is the order in which the
        // constructor read them.
        for (std::size_t i = 0; i < saved_.size(); ++i) set(kVars[i], saved_[i]);
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

struct Case {
    // nullopt means the variable is unset, which is not the same as an empty string. The case with
    // empty strings below shows that an empty value is still skipped.
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
};

TEST(PreferredDisplayLanguages, FollowsLocaleVariablePrecedence) {
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8@euro", {"fr-FR"}},
        {std::nullopt, std::nullopt, std::nullopt, "de_CH.UTF-8", {"de-CH"}},
        {std::nullopt, std::nullopt, std::nullopt, "it", {"it"}},
        {std::nullopt, std::nullopt, std::nullopt, "sr_RS@latin", {"sr-RS"}},
        {std::nullopt, std::nullopt, std::nullopt, "C", {}},
        {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", {}},
        {std::nullopt, std::nullopt, std::nullopt, "POSIX", {}},
        {std::nullopt, std::nullopt, "es_ES.UTF-8", "it_IT.UTF-8", {"es-ES"}},
        {std::nullopt, "de_DE.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", {"de-DE"}},
        {"fr_CA:en_US", "de_DE.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", {"fr-CA"}},
        {":nl_NL:fr", std::nullopt, std::nullopt, "it_IT.UTF-8", {"nl-NL"}},
        // Empty values count as unset.
        {"", "", "", "pt_BR.UTF-8", {"pt-BR"}},
        // A C locale chosen by a higher variable hides the lower ones.
        {std::nullopt, "C", std::nullopt, "it_IT.UTF-8", {}},
    };
    for (const auto& c : cases) {
        // The guard lives inside the loop, so each case starts from the outer environment and
        // gives it back. All four variables are set every time, so nothing carries over from the
        // previous case.
        LocaleEnv env;
        LocaleEnv::set("LANGUAGE", c.language);
        LocaleEnv::set("LC_ALL", c.lc_all);
        LocaleEnv::set("LC_MESSAGES", c.lc_messages);
        LocaleEnv::set("LANG", c.lang);
        // Unset variables print as "-", so a failing line names the exact case, such as "- C -
        // it_IT.UTF-8".
        EXPECT_EQ(preferred_display_languages(), c.expected)
            << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
            << c.lang.value_or("-");
    }
}

}  // namespace
}  // namespace mvr::platform
