#pragma once
// Helpers of the tests that open the real window: content that serves one page under a
// window record, and a main loop that runs until a condition holds.

#include "shell/content.h"

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace mvr::test {

// Serves `page` as the entry document and nothing else; every access is allowed.
class OnePageContent final : public shell::AppContent {
public:
    OnePageContent(std::string page, shell::WindowSpec spec) : page_(std::move(page)), spec_(std::move(spec)) {}
    shell::Served serve(std::string_view path) const override {
        shell::Served s;
        if (path.substr(0, 11) == "/index.html") {
            s.content_type = "text/html";
            s.body = page_;
        } else {
            s.status = 404;
            s.content_type = "text/plain";
        }
        return s;
    }
    std::optional<std::string> check(std::string_view, std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<shell::WindowSpec> window() const override { return spec_; }
    shell::Icon icon() const override { return {}; }
    std::string version() const override { return "0.0.0"; }

private:
    std::string page_;
    shell::WindowSpec spec_;
};

// The record of a window "main" showing the entry page, with its title and size; everything
// else as the record has it by default.
inline shell::WindowSpec main_window_spec(std::string title, double width, double height) {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    spec.title = std::move(title);
    spec.width = width;
    spec.height = height;
    return spec;
}

// Runs the main loop until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace mvr::test
