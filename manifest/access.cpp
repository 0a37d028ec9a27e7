/*
 * Turns a capability into a table of command grants and checks page calls against it.
 * resolve_capability expands each permission identifier through the catalogue's sets, recursively.
 * It files a copy of one CommandGrant (the capability's compiled window and web view patterns and
 * its local flag) under every "plugin:<service>|<command>" key, and gathers scopes of command-less
 * permissions by service. AccessAuthority answers a call by classifying the page's address,
 * letting a deny grant whose origin fits refuse first, and otherwise keeping the allow grants
 * whose origin and labels fit.
 */
#include "manifest/access.h"

#include <fmt/format.h>

#include <functional>
#include <stdexcept>

#include "manifest/serve.h"
#include "manifest/url.h"

namespace mvr::manifest {

namespace {

// Commands of built-in services carry this prefix; any other command counts as the program's own.
constexpr std::string_view kServicePrefix = "plugin:";

// Matches the class that opens at `p` ("[") against `c`; answers whether it matched and
// leaves `p` after the closing "]". The class is known to be closed.
bool match_class(const std::string& pat, std::size_t& p, char c) {
    ++p;
    bool negate = p < pat.size() && pat[p] == '!';
    if (negate) ++p;
    bool hit = false;
    // first lets a "]" directly after "[" or "[!" be a member instead of the closer, the same rule
    // compile uses.
    bool first = true;
    while (pat[p] != ']' || first) {
        char lo = pat[p];
        char hi = lo;
        // A range needs "-" followed by something other than "]", so in "[a-]" the "-" is a plain
        // member. For "[a-c]" against 'b', lo is 'a', hi is 'c', and p moves to 'c'.
        if (p + 2 < pat.size() && pat[p + 1] == '-' && pat[p + 2] != ']') {
            hi = pat[p + 2];
            p += 2;
        }
        // Compared as unsigned char so bytes above 0x7f order after ASCII.
        if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
            hit = true;
        ++p;
        first = false;
    }
    ++p;
    // Hit XOR negated: "[!m]" against 'm' hits and so returns false.
    return hit != negate;
}

// Strips a leading "core:", so "core:app" becomes "app"; other keys pass unchanged.
std::string_view plugin_name(std::string_view service_key) {
    if (service_key.substr(0, 5) == "core:") return service_key.substr(5);
    return service_key;
}

// Compiles every pattern or throws, naming the first that fails. An empty list yields no patterns,
// which then match no label.
std::vector<GlobPattern> compile_all(const std::vector<std::string>& patterns) {
    std::vector<GlobPattern> out;
    for (const auto& p : patterns) {
        auto g = GlobPattern::compile(p);
        if (!g) throw std::runtime_error("invalid label pattern: " + p);
        out.push_back(std::move(*g));
    }
    return out;
}

// A local grant serves only local pages. A remote grant serves only non-local pages whose address
// matches its pattern, and none when it has no pattern.
bool origin_serves(const GrantOrigin& grant, const CallOrigin& call) {
    if (grant.local) return call.local;
    return !call.local && grant.remote_url && grant.remote_url->matches(call.url);
}

// Any web view pattern matching the web view label, or any window pattern matching the window
// label, is enough. With both lists empty, nothing fits.
bool labels_match(const CommandGrant& g, std::string_view window, std::string_view webview) {
    for (const auto& p : g.webviews)
        if (p.matches(webview)) return true;
    for (const auto& p : g.windows)
        if (p.matches(window)) return true;
    return false;
}

}  // namespace

// Only checks that every "[" has a closing "]", skipping a leading "!" and a leading "]" member;
// the text is stored as given and read by matches. "[!]" fails: the "]" after "!" is a member and
// no other "]" follows.
std::optional<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '!') ++j;
        if (j < pattern.size() && pattern[j] == ']')  // a leading "]" is a member
            ++j;
        j = pattern.find(']', j);
        if (j == std::string_view::npos) return std::nullopt;
        // Resumes after the class, so a "[" inside one, as in "[[]", is a member.
        i = j;
    }
    GlobPattern g;
    g.text_ = std::string(pattern);
    return g;
}

// Matches with one backtrack point. A "*" records where the pattern resumes and where in the text
// the star began. On a mismatch, the latest star swallows one more character and matching retries.
// For "*a*b" against "xaxxbc", the second star keeps growing until the text runs out with p still
// at 'b', so the final check fails.
bool GlobPattern::matches(std::string_view text) const {
    const std::string& pat = text_;
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::string::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star_p = ++p;
            star_t = t;
            continue;
        }
        if (p < pat.size()) {
            std::size_t next = p;
            bool ok;
            if (pat[p] == '[') {
                ok = match_class(pat, next, text[t]);
            } else {
                ok = pat[p] == '?' || pat[p] == text[t];
                ++next;
            }
            if (ok) {
                p = next;
                ++t;
                continue;
            }
        }
        // No star to fall back on, so the mismatch is final.
        if (star_p == std::string::npos) return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // Only trailing stars may be left over; they match empty text.
    return p == pat.size();
}

Capability main_window_capability() {
    Capability c;
    c.windows = {"main"};
    c.local = true;
    c.permissions = {"core:default",      "deep-link:default",    "dialog:default",
                     "dialog:allow-save", "notification:default", "opener:default"};
    return c;
}

AccessRules resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability) {
    AccessRules rules;
    // One grant value is copied into each key's list. A command reached twice, through a set and
    // an explicit permission, gets two grants.
    CommandGrant grant;
    grant.windows = compile_all(capability.windows);
    grant.webviews = compile_all(capability.webviews);
    grant.origin.local = capability.local;

    // Splits at the last colon, so "core:app:default" gives service "core:app" and identifier
    // "default"; no colon throws. The views point into strings of the capability or catalogue,
    // which outlive this call.
    auto split = [](std::string_view id) {
        std::size_t colon = id.rfind(':');
        if (colon == std::string_view::npos)
            throw std::runtime_error("permission without its service: " + std::string(id));
        return std::pair{id.substr(0, colon), id.substr(colon + 1)};
    };

    // A set stands for its members, recursively; a permission for itself.
    std::function<void(std::string_view, std::string_view, int)> grant_id = [&](std::string_view service,
                                                                                std::string_view id, int depth) {
        // More than 16 nested levels throws, so a set that contains itself ends instead of
        // recursing forever.
        if (depth > 16) throw std::runtime_error("permission sets nest too deep");
        auto m = catalogue.find(std::string(service));
        if (m == catalogue.end()) throw std::runtime_error("unknown service: " + std::string(service));
        const ServiceManifest& manifest = m->second;
        const PermissionSet* set = nullptr;
        // The default set is tried first, then the named sets; only when neither has the
        // identifier is it looked up as a permission.
        if (manifest.default_set && manifest.default_set->set_id == id)
            set = &*manifest.default_set;
        else if (auto s = manifest.set_map.find(std::string(id)); s != manifest.set_map.end())
            set = &s->second;
        if (set) {
            for (const auto& member : set->set_members) {
                // A member with a colon names its own service; a bare member belongs to the set's
                // service.
                if (member.find(':') != std::string::npos) {
                    auto [svc, sid] = split(member);
                    grant_id(svc, sid, depth + 1);
                } else {
                    grant_id(service, member, depth + 1);
                }
            }
            return;
        }
        auto p = manifest.permission_map.find(std::string(id));
        if (p == manifest.permission_map.end())
            throw std::runtime_error(fmt::format("unknown permission: {}:{}", service, id));
        const Permission& perm = p->second;
        // Service "dialog" and command "open" give the key "plugin:dialog|open".
        std::string prefix = fmt::format("{}{}|", kServicePrefix, plugin_name(service));
        for (const auto& cmd : perm.commands_allow) rules.allowed_commands[prefix + cmd].push_back(grant);
        for (const auto& cmd : perm.commands_deny) rules.denied_commands[prefix + cmd].push_back(grant);
        // Only a permission with no commands and some scope adds to global_scopes. Entries append,
        // so two such permissions of one service add up.
        if (perm.commands_allow.empty() && perm.commands_deny.empty() && (perm.scope_allow || perm.scope_deny)) {
            AccessScope& scope = rules.global_scopes[std::string(plugin_name(service))];
            if (perm.scope_allow)
                scope.allow.insert(scope.allow.end(), perm.scope_allow->begin(), perm.scope_allow->end());
            if (perm.scope_deny) scope.deny.insert(scope.deny.end(), perm.scope_deny->begin(), perm.scope_deny->end());
        }
    };

    for (const auto& id : capability.permissions) {
        auto [service, pid] = split(id);
        grant_id(service, pid, 0);
    }
    return rules;
}

CallOrigin classify_origin(std::string_view page_url) {
    // Built once on first call and compared by same_origin against each parsed address.
    static const UrlParts own{std::string(kOwnScheme), std::string(kOwnHost), std::nullopt, {}};
    CallOrigin origin;
    origin.url = std::string(page_url);
    auto parts = parse_url(page_url);
    // An address that does not parse counts as remote.
    origin.local = parts && same_origin(*parts, own);
    return origin;
}

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, AccessRules rules)
    : catalogue_(std::move(catalogue)), rules_(std::move(rules)) {}

// Deny before allow: any deny grant whose origin serves the call refuses, with no label check.
// Otherwise the allow grants that pass both origin and labels come back in stored order. An
// unknown key, or no passing grant, refuses.
std::optional<std::vector<CommandGrant>> AccessAuthority::resolve_grants(std::string_view key,
                                                                         std::string_view window_label,
                                                                         std::string_view webview_label,
                                                                         const CallOrigin& origin) const {
    if (auto d = rules_.denied_commands.find(std::string(key)); d != rules_.denied_commands.end())
        for (const auto& g : d->second)
            if (origin_serves(g.origin, origin)) return std::nullopt;
    auto a = rules_.allowed_commands.find(std::string(key));
    if (a == rules_.allowed_commands.end()) return std::nullopt;
    std::vector<CommandGrant> passing;
    for (const auto& g : a->second)
        if (origin_serves(g.origin, origin) && labels_match(g, window_label, webview_label)) passing.push_back(g);
    if (passing.empty()) return std::nullopt;
    return passing;
}

PageCallCheck AccessAuthority::check_page_call(std::string_view command, std::string_view window_label,
                                               std::string_view webview_label, std::string_view page_url) const {
    PageCallCheck result;
    CallOrigin origin = classify_origin(page_url);
    result.own_command = command.substr(0, kServicePrefix.size()) != kServicePrefix;
    // Own commands from a local page pass with no grants when the rules have no own manifest. From
    // a remote page they go to the table, which holds only plugin keys here, and are refused.
    if (result.own_command && origin.local && !rules_.has_own_manifest) return result;
    // The whole command text is the key, so "plugin:dialog|open|x" is no alias of a granted key.
    if (auto grants = resolve_grants(command, window_label, webview_label, origin))
        result.grants = std::move(*grants);
    else
        result.refusal = fmt::format("Command {} not allowed by ACL", command);
    return result;
}

std::optional<std::string> AccessAuthority::check(std::string_view command, std::string_view window_label,
                                                  std::string_view origin_url) const {
    // Uses the window label as the web view label too.
    return check_page_call(command, window_label, window_label, origin_url).refusal;
}

}  // namespace mvr::manifest
