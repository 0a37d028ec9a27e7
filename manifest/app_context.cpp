#include "manifest/app_context.h"

#include <stdexcept>

#include "build_settings.h"
#include "icons/window_icon.h"

namespace mvr::manifest {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

bool valid_identifiers(std::string_view s, bool numeric_rules) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            all_digits = all_digits && c >= '0' && c <= '9';
        }
        if (numeric_rules && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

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

template <typename T>
T required(std::optional<T> v, const char* what) {
    if (!v) throw std::runtime_error(what);
    return std::move(*v);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::size_t a = text.find('.');
    std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, a));
    auto minor = parse_number(text.substr(a + 1, b - a - 1));
    auto patch = parse_number(text.substr(b + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::vector<std::string> AppContext::deep_link_schemes() const {
    std::vector<std::string> out;
    const auto& s = config.services;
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
    if (s.contains("updater") && s["updater"].contains("pubkey")) return s["updater"]["pubkey"].get<std::string>();
    return {};
}

AppContext build_app_context(EmbeddedFiles files) {
    ShellConfig config;
    config.product_name = mvr::build::kProductName;
    config.identifier = mvr::build::kAppIdentifier;
    config.windows.push_back(main_window());

    config.build.dev_url_text = "http://localhost:1420/";
    config.build.dev_url = required(parse_url(config.build.dev_url_text), "invalid development address");
    config.build.frontend_dist = "../build";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

    config.services = nlohmann::json::object();
    using nlohmann::json;
    config.services["deep-link"] = json::object({{"desktop", json::object({{"schemes", json::array({"mvr"})}})}});
    config.services["updater"] = json::object({
        {"endpoints", json::array({std::string(mvr::build::kPlatformUrl) + "/desktop/latest.json"})},
        {"pubkey", mvr::build::kUpdatePubkey},
    });

    PackageRecord package;
    package.name = mvr::build::kProductName;
    package.version = required(SemVer::parse(mvr::build::kVersion), "invalid version");
    package.authors = mvr::build::kAuthors;
    package.description = "Mevrano Fetchwell \u2014 desktop app for auto-downloading 3D job files";
    package.package_name = "mvr-fetchwell";

    PermissionCatalogue catalogue = build_permission_catalogue();
    AccessRules rules = resolve_capability(catalogue, main_window_capability());

    return AppContext{
        std::move(config),
        std::move(package),
        WindowIcon{mvr::icons::kWindowIconRgba, mvr::icons::kWindowIconWidth, mvr::icons::kWindowIconHeight},
        AccessAuthority(std::move(catalogue), std::move(rules)),
        std::move(files),
    };
}

}  // namespace mvr::manifest
