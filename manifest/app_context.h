#pragma once
// The application context: everything the shell is told about the program when it starts
// (identity, the one window, the services' settings, the window icon, the access rules and
// the embedded web files). Built once, before the event loop, and only read afterwards;
// every value is fixed when the program is built.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "manifest/access.h"
#include "manifest/embedded_files.h"
#include "manifest/url.h"

namespace mvr::manifest {

struct WindowConfig {
    std::string label;
    std::string url;  // the entry page among the embedded files
    std::string title;
    double width = 0, height = 0;          // initial inner size, logical pixels
    double min_width = 0, min_height = 0;  // the inner size cannot be made smaller
    // The rest are the shell's defaults, spelled out for the code that creates the window.
    bool visible = true;
    bool focus = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool skip_taskbar = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool content_protected = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;  // storage is kept between runs
};

struct SecuritySettings {
    std::optional<std::string> csp;      // none
    std::optional<std::string> dev_csp;  // none
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;  // no direct file access by URL
    std::vector<std::string> asset_protocol_scope;
    std::vector<std::pair<std::string, std::string>> headers;  // no extra response headers
    bool isolation = false;
    std::vector<std::string> capabilities;  // none of its own
};

struct BuildSection {
    UrlParts dev_url;           // the development server, loaded by development builds only
    std::string dev_url_text;   // "http://localhost:1420/"
    std::string frontend_dist;  // "../build", relative to the manifest's folder
};

struct ShellConfig {
    std::string product_name;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecuritySettings security;
    bool with_global_script_object = false;  // the page brings its own bridge module
    bool macos_private_api = false;
    bool windows_webview_extensions = false;
    BuildSection build;
    std::vector<std::string> bundle_icons;
    nlohmann::json services;  // ServiceSettings: "deep-link" and "updater"
};

struct PackageRecord {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Raw RGBA pixels, rows top to bottom; constant data of the program, not owned.
struct WindowIcon {
    const unsigned char* rgba = nullptr;
    std::uint32_t width = 0, height = 0;
    std::size_t size() const { return std::size_t{width} * height * 4; }
};

struct AppContext {
    ShellConfig config;
    PackageRecord package;
    WindowIcon default_window_icon;
    AccessAuthority authority;
    EmbeddedFiles files;

    // The window of that label, or nothing.
    const WindowConfig* window(std::string_view label) const;
    std::vector<std::string> deep_link_schemes() const;
    std::vector<std::string> updater_endpoints() const;
    std::string updater_pubkey() const;
};

// Assembles the context; it owns `files` from then on. Throws std::runtime_error when a
// build-time constant does not parse (none does with the values of this program).
AppContext build_app_context(EmbeddedFiles files);

}  // namespace mvr::manifest
