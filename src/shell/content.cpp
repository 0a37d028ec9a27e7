// The shell's view of the application context.
#include "shell/content.h"

#include "manifest/app_context.h"
#include "manifest/serve.h"

#include <stdexcept>

namespace mvr::shell {

namespace {
// Adapts a manifest::AppContext to the shell's AppContent interface. It holds the context by value
// and answers each query from it.
class ManifestContent final : public AppContent {
public:
    explicit ManifestContent(manifest::AppContext ctx) : ctx_(std::move(ctx)) {}

    Served serve(std::string_view path) const override {
        auto r = manifest::serve_request(ctx_.files, path);
        // The manifest's answer is moved field by field into the shell's Served record.
        return {r.status, std::move(r.content_type), std::move(r.headers), std::move(r.body)};
    }
    std::optional<std::string> check(std::string_view command, std::string_view window,
                                     std::string_view origin) const override {
        return ctx_.authority.check(command, window, origin);
    }
    std::optional<WindowSpec> window() const override {
        // Returns a copy of the "main" window record, or nullopt when the context has none.
        if (const auto* w = ctx_.window("main")) return *w;
        return std::nullopt;
    }
    Icon icon() const override {
        // The pixel pointer refers into ctx_, so it stays valid only while this object lives.
        return {ctx_.default_window_icon.rgba, ctx_.default_window_icon.width, ctx_.default_window_icon.height};
    }
    std::vector<std::string> schemes() const override { return ctx_.deep_link_schemes(); }
    std::vector<std::string> updater_endpoints() const override { return ctx_.updater_endpoints(); }
    std::string updater_pubkey() const override { return ctx_.updater_pubkey(); }
    std::string version() const override { return ctx_.package.version.to_string(); }

private:
    manifest::AppContext ctx_;
};
}  // namespace

std::unique_ptr<AppContent> build_content() {
    // The context is built from the embedded files and moved into the returned object.
    return std::make_unique<ManifestContent>(manifest::build_app_context(manifest::embedded_files()));
}

}  // namespace mvr::shell
