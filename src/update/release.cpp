/*
 * Reads the JSON release description into a Release and refuses anything off shape with an Io
 * error whose text starts with bad()'s prefix. The version is taken from "version", or else
 * "name", and must parse as a semantic version. When pub_date is present it must pass is_rfc3339,
 * a hand-written check at fixed offsets. url and signature come from the entry of the first key
 * found under "platforms", or from the top level when "platforms" is absent or null.
 */
#include "update/release.h"

#include <nlohmann/json.hpp>

namespace mvr::update {
namespace {

using nlohmann::json;

AppError bad(const std::string& why) { return AppError::io("descrizione della release non valida: " + why); }

// Reads n decimal digits at position `at` into out; "2024" gives 2024. It refuses when the run
// would pass the end or meets a non-digit, in which case out may hold a partial value.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
}

// An optional text member: absent and null alike; any other non-text is refused.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    // An absent member and a null member both give an empty optional. A member of any other
    // non-text type is an error that MVR_TRY passes up.
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return bad(std::string("\"") + key + "\" deve essere un testo");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const json& obj, const char* key, const std::string& where) {
    auto v = MVR_TRY(optional_text(obj, key));
    if (!v) return bad("manca \"" + std::string(key) + "\"" + where);
    return *v;
}

}  // namespace

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind) {
    std::string base = std::string(os) + "-" + std::string(arch);
    // For example, ("linux", "x86_64", "archive") gives {"linux-x86_64-archive", "linux-x86_64"}.
    return {base + "-" + std::string(kind), base};
}

std::vector<std::string> this_platform_keys() { return platform_keys("linux", "x86_64", "archive"); }

bool is_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The order of tests matters. digits(s, 0, 4) rejects texts shorter than 4 before any
    // indexing. s.size() < 20 then makes positions 4 to 19 readable. The shortest valid form,
    // "2024-01-01T00:00:00Z", is exactly 20 characters.
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return false;
    // A seconds value of 60 allows a leap second. The month range is checked before days_in_month
    // indexes its table.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 60) return false;
    std::size_t i = 19;
    if (s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A '.' must be followed by at least one digit; after that, any number of digits is
        // accepted.
        if (i == start) return false;
    }
    // A time with no zone is refused, because the offset or "Z" is required.
    if (i == s.size()) return false;
    if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
    int oh, om;
    // The offset must be exactly "+hh:mm" or "-hh:mm" and must end the text, hence i + 6 == size;
    // "+01:00" passes, while "+0100" fails.
    if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om))
        return false;
    return oh <= 23 && om <= 59;
}

Result<Release> parse_release(std::string_view text, std::span<const std::string> keys) {
    // With exceptions off and no callback, bad JSON yields a discarded value instead of throwing.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return bad("JSON illeggibile");
    if (!doc.is_object()) return bad("un oggetto JSON atteso");

    Release r;
    auto version = MVR_TRY(optional_text(doc, "version"));
    if (!version) version = MVR_TRY(optional_text(doc, "name"));
    if (!version) return bad("manca \"version\"");
    auto semver = parse_semver(*version);
    if (!semver) return bad("\"version\" non è una versione semantica");
    r.version = *version;
    r.semver = *semver;
    r.notes = MVR_TRY(optional_text(doc, "notes"));
    r.pub_date = MVR_TRY(optional_text(doc, "pub_date"));
    if (r.pub_date && !is_rfc3339(*r.pub_date)) return bad("\"pub_date\" non è una data RFC 3339");

    auto platforms = doc.find("platforms");
    if (platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object()) return bad("\"platforms\" deve essere un oggetto");
        const json* entry = nullptr;
        for (const auto& key : keys) {
            auto it = platforms->find(key);
            if (it != platforms->end()) {
                entry = &*it;
                r.platform_key = key;
                break;
            }
        }
        // The message names the last key, the shortest form. When keys is empty, any "platforms"
        // object is refused.
        if (!entry) return bad("nessuna voce per la piattaforma " + (keys.empty() ? std::string() : keys.back()));
        if (!entry->is_object()) return bad("la voce \"" + r.platform_key + "\" deve essere un oggetto");
        std::string where = " nella voce \"" + r.platform_key + "\"";
        r.url = MVR_TRY(required_text(*entry, "url", where));
        r.signature = MVR_TRY(required_text(*entry, "signature", where));
    } else {
        // platform_key stays empty here, as the Release field documents.
        r.url = MVR_TRY(required_text(doc, "url", ""));
        r.signature = MVR_TRY(required_text(doc, "signature", ""));
    }
    return r;
}

}  // namespace mvr::update
