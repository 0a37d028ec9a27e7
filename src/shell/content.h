#pragma once
// What the shell takes from the application context: the window, the icon, the embedded
// files served on the program's own scheme, the access check of page calls, the
// deep-link schemes and the settings of the update service.

#include "manifest/app_context.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvr::shell {

// The program's own origin: the scheme that serves the embedded files, and its host.
inline constexpr const char* kContentScheme = "fetchwell";
inline constexpr const char* kContentHost = "localhost";

struct Served {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The window record of the context, as the shell creates the window from it: the context
// is its one source, the shell keeps no values of its own.
using WindowSpec = manifest::WindowConfig;

struct Icon {
    const uint8_t* rgba = nullptr;  // width * height * 4 bytes, rows top to bottom
    uint32_t width = 0, height = 0;
};

class AppContent {
public:
    virtual ~AppContent() = default;
    virtual Served serve(std::string_view path_query_fragment) const = 0;
    // nullopt: allowed; else the refusal text.
    virtual std::optional<std::string> check(std::string_view command, std::string_view window_label,
                                             std::string_view origin_url) const = 0;
    // The record of the window "main"; none when the context has no such window.
    virtual std::optional<WindowSpec> window() const = 0;
    virtual Icon icon() const = 0;
    virtual std::vector<std::string> schemes() const { return {"mvr"}; }
    // The update sources and the update-signature key of the context (empty: none).
    virtual std::vector<std::string> updater_endpoints() const { return {}; }
    virtual std::string updater_pubkey() const { return {}; }
    virtual std::string version() const = 0;
};

// Assembles the context; throws on failure.
std::unique_ptr<AppContent> build_content();

}  // namespace mvr::shell
