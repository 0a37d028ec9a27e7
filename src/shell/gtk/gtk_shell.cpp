/*
 * Thin layer over the shared Impl state that carries out the ShellHost calls. Calls that may come
 * from any thread, such as events and shows, are queued onto the main loop through run_on_main.
 * Tasks go to the attached runtime, or to detached threads before one is set. attach and
 * set_runtime must come before the calls that rely on the engine or runtime.
 */
#include "shell/gtk/gtk_shell.h"

#include "platform/opener.h"
#include "shell/command_env.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/self_update.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace mvr::shell {
namespace fs = std::filesystem;

void run_on_main(std::function<void()> fn) {
    auto* p = new std::function<void()>(std::move(fn));
    // A null context is the default main context: the call runs at once on its owning thread and
    // is queued otherwise. The destroy callback frees the heap copy afterwards.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

GtkShell::GtkShell(const AppContent& content) : impl_(std::make_unique<Impl>(this, content)) {}
GtkShell::~GtkShell() = default;

GtkShell::Impl::Impl(GtkShell* s, const AppContent& c) : self(s), content(c) {}

GtkShell::Impl::~Impl() {
    if (tray_check) g_source_remove(tray_check);
    if (show_wait) g_source_remove(show_wait);
    if (place_save) g_source_remove(place_save);
    if (prepared_drop) g_source_remove(prepared_drop);
    g_clear_object(&tray_bus);
}

void GtkShell::Impl::has_worked() {
    worked = true;
    // Moved out and cleared before the call, so the callback runs at most once even if has_worked
    // is called again.
    if (auto fn = std::move(working)) {
        working = nullptr;
        fn();
    }
}

void GtkShell::attach(Engine& engine) {
    impl_->engine = &engine;
    impl_->env = std::make_unique<CommandEnv>(CommandEnv{*this, engine});
}

void GtkShell::set_runtime(Runtime& runtime) { impl_->runtime = &runtime; }

void GtkShell::when_working(std::function<void()> fn) {
    Impl* d = impl_.get();
    d->working = std::move(fn);
    // A window hidden at start has no page to wait for: the main loop's first turn is the sign.
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* impl = static_cast<Impl*>(p);
            // Otherwise `working` stays set until has_worked is next called.
            if (!impl->view || impl->worked) impl->has_worked();
            return G_SOURCE_REMOVE;
        },
        d);
}

GtkWindow* GtkShell::main_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }

void GtkShell::withdraw_main_window() {
    Impl* d = impl_.get();
    d->remember_place();
    d->save_place();
    // Cancels a show still waiting for the page's first paint, so the window cannot reappear right
    // after being hidden.
    d->show_pending = false;
    d->focus_on_show = false;
    if (d->show_wait) g_source_remove(d->show_wait);
    d->show_wait = 0;
    if (d->window) gtk_widget_hide(d->window);
}

void GtkShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    // Invalid UTF-8 in strings is replaced rather than throwing, so a bad payload still reaches
    // the page.
    emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void GtkShell::emit_json_text(const std::string& event, const std::string& text) {
    Impl* d = impl_.get();
    // Event and text are copied into the closure, so the caller's strings may go away before the
    // main loop runs it.
    run_on_main([d, event, text] { d->deliver(event, text); });
}

void GtkShell::show_main_window() {
    Impl* d = impl_.get();
    run_on_main([d] { d->present(true); });
}

Result<void> GtkShell::open_folder(const fs::path& folder) { return platform::open_folder_path(folder); }
Result<void> GtkShell::open_url(const std::string& url) { return platform::open_url(url); }

void GtkShell::spawn(std::function<void()> task) {
    if (impl_->runtime) {
        impl_->runtime->spawn("task", std::move(task));
        return;
    }
    std::thread(std::move(task)).detach();
}

void GtkShell::quit(int code) {
    // Only an ordinary end (code 0) runs the update step. _Exit skips destructors and atexit
    // handlers, so logs and stdout are flushed by hand first.
    if (code == 0) update_at_ordinary_end();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace mvr::shell
