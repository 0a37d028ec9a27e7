/*
 * Maps a request address to an embedded file and builds the response. serve_request cuts off the
 * query and fragment, drops one trailing slash and percent-decodes what is left, replacing invalid
 * UTF-8. It then tries four keys in order: the path, the path plus ".html", the path plus
 * "/index.html", and finally "/index.html". The first key whose stream decodes is answered with
 * 200, a content type and the own-origin header; when none decodes, the answer is a 500.
 */
#include "manifest/serve.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "base/log_escape.h"
#include "base/text_decode.h"
#include "base/utf8.h"

namespace mvr::manifest {

namespace {

// The table key of a request path: a slash and the path's non-empty components.
std::string key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    // Using <= lets the text after the last slash count as a component. For example,
    // "//_app//./version.json" becomes "/_app/version.json"; ".." is kept as it is.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key += '/';
            key += part;
        }
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string percent_decode_lossy(std::string_view in) {
    return utf8::replace_invalid_subparts(percent_decode_bytes(in));
}

std::string content_type_for(std::string_view key, std::string_view body) {
    static constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n";
    // The PNG signature is checked before the extension, so PNG bytes are reported as image/png
    // whatever the key's ending.
    if (body.substr(0, kPngMagic.size()) == kPngMagic) return "image/png";
    struct Ext {
        std::string_view ext, type;
    };
    static constexpr Ext kTypes[] = {
        {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".ico", "image/x-icon"},      {".webp", "image/webp"},
        {".woff2", "font/woff2"},     {".woff", "font/woff"},        {".txt", "text/plain"},
        {".map", "application/json"}, {".wasm", "application/wasm"},
    };
    for (const auto& t : kTypes)
        if (ends_with(key, t.ext)) return std::string(t.type);
    // A key that matches no listed extension is served as generic binary, as "/data.bin" is.
    return "application/octet-stream";
}

ServedResponse serve_request(const EmbeddedFiles& files, std::string_view address) {
    std::string_view path = address.substr(0, address.find_first_of("?#"));
    // Only one slash is removed, so "/docs/" becomes "/docs"; "/docs//" would keep one slash,
    // which key_of then drops.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    std::string_view p = decoded;
    // An empty path, from "" or "/", asks directly for the entry document.
    if (p.empty())
        p = "index.html";
    else if (p.front() == '/')
        p.remove_prefix(1);

    const std::string candidates[] = {key_of(p), key_of(std::string(p) + ".html"),
                                      key_of(std::string(p) + "/index.html"), key_of("index.html")};
    for (const auto& key : candidates) {
        if (auto body = files.read(key)) {
            ServedResponse r{200, content_type_for(key, *body), {}, std::move(*body)};
            r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kOwnOrigin));
            return r;
        }
        // Each missed candidate is logged, including one whose stream exists but fails to decode.
        spdlog::debug("file incorporato non trovato: {}", log_escape(key));
    }
    std::string error = "file incorporato non trovato: /index.html";
    spdlog::error("impossibile servire {}: {}", log_escape(path), error);
    return {500, "text/plain", {}, std::move(error)};
}

}  // namespace mvr::manifest
