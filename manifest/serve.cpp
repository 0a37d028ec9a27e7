#include "manifest/serve.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "errors/log_escape.h"
#include "errors/text_decode.h"

namespace mvr::manifest {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the
// maximal ill-formed prefix (at least 1), which becomes one replacement character.
std::size_t utf8_sequence(const std::string& s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return bad = k, 0;
        auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return bad = k, 0;
    }
    return need + 1;
}

// The table key of a request path: a slash and the path's non-empty components.
std::string key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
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
    std::string raw = percent_decode_bytes(in);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(raw, i, bad);
        if (n) {
            out.append(raw, i, n);
            i += n;
        } else {
            out += kReplacement;
            i += bad;
        }
    }
    return out;
}

std::string content_type_for(std::string_view key, std::string_view body) {
    static constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n";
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
    return "application/octet-stream";
}

ServedResponse serve_request(const EmbeddedFiles& files, std::string_view address) {
    std::string_view path = address.substr(0, address.find_first_of("?#"));
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    std::string_view p = decoded;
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
        spdlog::debug("file incorporato non trovato: {}", log_escape(key));
    }
    std::string error = "file incorporato non trovato: /index.html";
    spdlog::error("impossibile servire {}: {}", log_escape(path), error);
    return {500, "text/plain", {}, std::move(error)};
}

}  // namespace mvr::manifest
