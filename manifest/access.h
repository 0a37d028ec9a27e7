#pragma once
// Which of the shell's built-in operations the page may call, from which window and which
// kind of content: the rules resolved from the program's one capability against the
// permission catalogue, and the check of each page call against them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/catalogue.h"

namespace mvr::manifest {

// A label or address pattern: "*" any run of characters, "?" one character, "[...]" one of
// a class ("[!...]" none of it); everything else stands for itself.
class GlobPattern {
public:
    // Nothing when the pattern is malformed (an unclosed class).
    static std::optional<GlobPattern> compile(std::string_view pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Where the calling page comes from: the program's own content or a remote address.
struct CallOrigin {
    bool local = false;
    std::string url;  // the page's address
};

// The kind of content a grant serves: local, or remote addresses matching a pattern.
struct GrantOrigin {
    bool local = true;
    std::optional<GlobPattern> remote_url;
};

struct CommandGrant {
    std::optional<std::uint64_t> scope_id;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    GrantOrigin origin;
};

struct AccessScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct AccessRules {
    // "plugin:<service>|<command>" -> its grants (never an empty list)
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>> denied_commands;
    std::map<std::uint64_t, AccessScope> command_scopes;
    std::map<std::string, AccessScope> global_scopes;  // by service name ("opener")
    bool has_own_manifest = false;
};

// A capability: the windows and content it serves and the permissions and sets it grants,
// each as "<service key>:<identifier>" ("core:default", "dialog:allow-save").
struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

// The one capability of the program: the window "main", local content only.
Capability main_window_capability();

// Resolves `capability` against `catalogue`. Throws std::runtime_error for an identifier the
// catalogue lacks or a pattern that does not compile.
AccessRules resolve_capability(const PermissionCatalogue& catalogue, const Capability& capability);

// Local when `page_url` has the scheme, host and port of the program's own content.
CallOrigin classify_origin(std::string_view page_url);

// The outcome of one page call's check.
struct PageCallCheck {
    std::optional<std::string> refusal;  // "Command {} not allowed by ACL" when refused
    bool own_command = false;            // not a "plugin:" command
    std::vector<CommandGrant> grants;    // the passing grants, stored order
};

class AccessAuthority {
public:
    AccessAuthority(PermissionCatalogue catalogue, AccessRules rules);

    // Nothing means refused.
    std::optional<std::vector<CommandGrant>> resolve_grants(std::string_view key, std::string_view window_label,
                                                            std::string_view webview_label,
                                                            const CallOrigin& origin) const;
    PageCallCheck check_page_call(std::string_view command, std::string_view window_label,
                                  std::string_view webview_label, std::string_view page_url) const;
    // The bridge's check; each window has one web view of the same label. Nothing means the
    // call may go on, otherwise the refusal text.
    std::optional<std::string> check(std::string_view command, std::string_view window_label,
                                     std::string_view origin_url) const;

    const PermissionCatalogue& catalogue() const { return catalogue_; }
    const AccessRules& rules() const { return rules_; }

private:
    PermissionCatalogue catalogue_;
    AccessRules rules_;
};

}  // namespace mvr::manifest
