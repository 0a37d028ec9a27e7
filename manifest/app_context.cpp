/*
 * Assembles the application context from build-time constants and answers lookups on it.
 * build_app_context fills the shell settings, the package record and the service settings, then
 * resolves the permission catalogue into access rules for the main window. Everything is moved,
 * along with the embedded files, into one AppContext. The lookup methods only read config: window
 * searches the window list, and the service getters walk the services JSON, returning empty
 * results where a key is absent.
 */
#include "manifest/app_context.h"

#include <stdexcept>

#include "build_settings.h"
#include "icons/window_icon.h"

namespace mvr::manifest {

namespace {

// The only window the context declares; every field not set here keeps its WindowConfig default.
WindowConfig main_window() {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = mvr::build::kProductName;
    w.width = 960;
    w.height = 640;
    w.min_width = 720;
    w.min_height = 480;
    return w;
}

// Unwraps a parse result, throwing std::runtime_error with `what` as its message when the parse
// gave nothing, so a malformed constant stops the context from being built.
template <typename T>
T required(std::optional<T> v, const char* what) {
    if (!v) throw std::runtime_error(what);
    return std::move(*v);
}

}  // namespace

// Linear search with an exact, case-sensitive match, so "Main" finds nothing; the pointer stays
// valid only while the context and its window list are unchanged.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::vector<std::string> AppContext::deep_link_schemes() const {
    std::vector<std::string> out;
    const auto& s = config.services;
    // Each level is tested with contains first, because the const operator[] of nlohmann::json
    // must not be given an absent key. A missing level yields an empty list, and get<std::string>
    // throws on a non-string entry.
    if (s.contains("deep-link") && s["deep-link"].contains("desktop") && s["deep-link"]["desktop"].contains("schemes"))
        for (const auto& v : s["deep-link"]["desktop"]["schemes"]) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> AppContext::updater_endpoints() const {
    std::vector<std::string> out;
    const auto& s = config.services;
    if (s.contains("updater") && s["updater"].contains("endpoints"))
        for (const auto& v : s["updater"]["endpoints"]) out.push_back(v.get<std::string>());
    return out;
}

std::string AppContext::updater_pubkey() const {
    const auto& s = config.services;
    // An absent key gives an empty string rather than an error.
    if (s.contains("updater") && s["updater"].contains("pubkey")) return s["updater"]["pubkey"].get<std::string>();
    return {};
}

AppContext build_app_context(EmbeddedFiles files) {
    ShellConfig config;
    config.product_name = mvr::build::kProductName;
    config.identifier = mvr::build::kAppIdentifier;
    config.windows.push_back(main_window());

    config.build.dev_url_text = "http://localhost:1420/";
    // The text is kept alongside its parsed form, and parsing here means a bad constant throws
    // while the context is being built.
    config.build.dev_url = required(parse_url(config.build.dev_url_text), "invalid development address");
    config.build.frontend_dist = "../build";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

    // Reset to an empty object so that the two services below are its only keys.
    config.services = nlohmann::json::object();
    using nlohmann::json;
    config.services["deep-link"] = json::object({{"desktop", json::object({{"schemes", json::array({"mvr"})}})}});
    config.services["updater"] = json::object({
        {"endpoints", json::array({std::string(mvr::build::kPlatformUrl) + "/desktop/latest.json"})},
        {"pubkey", mvr::build::kUpdatePubkey},
    });

    PackageRecord package;
    package.name = mvr::build::kProductName;
    package.version = required(parse_semver(mvr::build::kVersion), "invalid version");
    package.authors = mvr::build::kAuthors;
    package.description = "Mevrano Fetchwell \u2014 desktop app for auto-downloading 3D job files";
    package.package_name = "mvr-fetchwell";

    PermissionCatalogue catalogue = build_permission_catalogue();
    // The rules are resolved while the catalogue is still owned here; it is moved into the
    // authority only afterwards.
    AccessRules rules = resolve_capability(catalogue, main_window_capability());

    // Aggregate initialization follows the member order of AppContext; the icon refers to the
    // constant pixel array without copying it.
    return AppContext{
        std::move(config),
        std::move(package),
        WindowIcon{mvr::icons::kWindowIconRgba, mvr::icons::kWindowIconWidth, mvr::icons::kWindowIconHeight},
        AccessAuthority(std::move(catalogue), std::move(rules)),
        std::move(files),
    };
}

}  // namespace mvr::manifest
