#pragma once
// Deep links "mvr://<action>/<codice>?tenant=<tenant>" and the second launch that brings them.

#include "shell/engine.h"
#include "shell/shell_host.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::shell {

// The parts of a URL that the links use, read as a WHATWG URL parser reads them.
struct ParsedUrl {
    std::string scheme;                // lower-cased
    std::optional<std::string> host;   // as written (opaque host); none without an authority
    std::string path;                  // as serialised, percent escapes kept
    std::optional<std::string> query;  // without the "?"
};
std::optional<ParsedUrl> parse_url(std::string_view text);

struct DeepLink {
    std::string action;                 // the host, empty without one
    std::string codice;                 // first path segment, empty when the path has no leading slash
    std::optional<std::string> tenant;  // the first "tenant" pair, form-decoded
};
// Only links of the scheme "mvr"; anything else answers none.
std::optional<DeepLink> parse_deep_link(std::string_view url);

// The value of the first query pair named name, form-decoded (plus and percent escapes).
std::optional<std::string> form_value(std::string_view query, std::string_view name);

// The link a second launch carries: exactly the program path and one URL of a listed scheme.
std::optional<std::string> link_of_launch(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes);

// The single-instance callback: acts on a link (when there is one) and shows the main window.
void on_second_launch(ShellHost& host, Engine& engine, const std::vector<std::string>& args,
                      const std::vector<std::string>& schemes = {"mvr"});
void handle_deep_link_url(ShellHost& host, Engine& engine, const std::string& url);
void run_deep_link_action(ShellHost& host, Engine& engine, const DeepLink& link);

// A job folder one or three levels below the root; the latest modified wins.
std::optional<std::filesystem::path> find_job_folder(const std::filesystem::path& root, const std::string& codice);

}  // namespace mvr::shell
