#include "shell/gtk/app.h"

#include "base/log.h"
#include "build_settings.h"
#include "config/config.h"
#include "manifest/big_stack.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/program_start.h"
#include "platform/single_instance.h"
#include "platform/url_scheme.h"
#include "shell/actions.h"
#include "shell/app_engine.h"
#include "shell/content.h"
#include "shell/deep_link.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/session_bus.h"
#include "shell/gtk/start_failure.h"
#include "shell/logging.h"
#include "shell/self_update.h"
#include "shell/texts.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;

namespace {

// Without the DMA-BUF renderer no WebKit process draws into a GPU device's buffers, yet to
// name one to its web process WebKit opens an EGL display in this process, which loads the GL
// driver for good (Mesa's with libLLVM: some 50 MiB, kept while the window is hidden). Told the
// device, it opens none. Named as WebKit's own fallback finds it, the first render node; with
// none, the first one's name, which names no device, as WebKit would find none. A user's own
// setting stays; with the DMA-BUF renderer on, WebKit looks the device up itself.
void name_render_device() {
    const char* dmabuf_off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    if (!dmabuf_off || std::string_view(dmabuf_off) == "0") return;
    constexpr int kFirstRenderMinor = 128;  // render nodes are renderD128 to renderD191
    int first = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/dri", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("renderD", 0) != 0 || name.size() == 7) continue;
        int minor = 0;
        auto [end, err] = std::from_chars(name.data() + 7, name.data() + name.size(), minor);
        if (err == std::errc() && end == name.data() + name.size() && (first < 0 || minor < first)) first = minor;
    }
    const std::string node = "/dev/dri/renderD" + std::to_string(first < 0 ? kFirstRenderMinor : first);
    setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", node.c_str(), 0);
}

[[noreturn]] void fatal(const std::string& what, int code = 1) {
    std::fprintf(stderr, "mvr-fetchwell: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(code);
}

// The context is assembled on a thread of its own with an 8 MiB stack.
std::unique_ptr<AppContent> assemble_context() {
    try {
        auto content = manifest::run_on_big_stack([] { return build_content(); });
        if (!content) throw std::runtime_error("contesto vuoto");
        return content;
    } catch (const std::system_error& e) {
        fatal(std::string("impossibile avviare il thread del contesto: ") + e.what());
    } catch (const std::exception& e) {
        fatal(std::string("impossibile creare il contesto dell'applicazione: ") + e.what(), 101);
    }
}

struct Program {
    std::unique_ptr<AppContent> content;
    std::unique_ptr<GtkShell> shell;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<platform::SingleInstance> guard;
    platform::Launch launch;
};

// Later launches reach the running agent through the guard.
void listen_for_launches(Program& p) {
    if (!p.guard) return;
    GtkShell& shell = *p.shell;
    Engine& engine = *p.engine;
    p.guard->listen([&shell, &engine, schemes = p.content->schemes()](const platform::Launch& launch) {
        on_second_launch(shell, engine, launch.args, schemes);
    });
}

// The guard around the start of a new version: released for it, and taken back (lock and
// socket) when it did not start, so that this agent stays the only one.
void guard_around_new_version(Program& p, bool starting) {
    if (starting) {
        p.guard.reset();
        return;
    }
    platform::SingleInstance::Outcome outcome;
    // A plain launch, should another agent have taken the guard meanwhile; it is given the
    // usual time to answer, as a launch would.
    platform::Launch plain{p.launch.working_dir, {p.launch.args.empty() ? std::string() : p.launch.args[0]}};
    p.guard = platform::SingleInstance::acquire(build::kAppIdentifier, plain, outcome);
    if (outcome == platform::SingleInstance::Outcome::First) {
        listen_for_launches(p);
        return;
    }
    p.guard.reset();
    logs::get(logs::kUpdate)->warn("nuova versione non avviata: guardia di istanza singola non più attiva");
    // Another agent holds the guard and took this launch: it is the user's one agent now.
    if (outcome == platform::SingleInstance::Outcome::HandedOver) p.shell->quit(0);
}

// The setup step: runs once on the main thread after the window exists.
Result<void> setup_app(Program& p) {
    auto home = platform::home_dir();
    if (!home) return AppError::io("percorso della cartella utente sconosciuto");
    // The one application state: data folder, settings, database and the shared client.
    auto state = MVR_TRY(build_app_state(*home));
    auto engine_ptr = std::make_unique<AppEngine>(std::move(state), *p.shell);
    p.shell->set_runtime(engine_ptr->handle().runtime);
    p.engine = std::move(engine_ptr);
    Engine& engine = *p.engine;

    Lang lang = lang_of(engine.locale());
    MVR_TRY(p.shell->create_tray(lang));
    p.shell->attach(engine);

    GtkShell& shell = *p.shell;
    engine.start_background(shell);
    // The new version of an update must find the guard free, or it would hand itself over.
    start_self_update(shell, engine, p.content->updater_endpoints(), p.content->updater_pubkey(),
                      [&p](bool starting) { guard_around_new_version(p, starting); });
    if (p.guard) shell.spawn([] { remove_update_leftovers(); });
    shell.spawn([&engine] { apply_autostart_from_config(engine); });

    // A program started from its build tree registers no link handler unless asked.
    if (auto program = platform::program_path(); program && registers_desktop_entries()) {
        for (const auto& scheme : p.content->schemes())
            (void)platform::register_url_scheme(scheme, build::kAppIdentifier, kProductName, *program);
    } else {
        logs::get(logs::kLib)
            ->info("programma non installato: nessun gestore dei link mvr né avvio automatico ({}=1 li registra)",
                   kDesktopEntriesVariable);
    }
    listen_for_launches(p);

    logs::get(logs::kLib)->info("MVR Fetchwell avviato (auth + polling + download)");
    return ok();
}

// The exit code of a launch that the running agent took but did not act on.
constexpr int kExitAgentNoAnswer = 3;

// The running agent (its main loop stuck) took this launch and did nothing with it: ending
// silently would leave the user with nothing at all, so the launch says so and fails.
[[noreturn]] void report_agent_no_answer(int& argc, char**& argv) {
    const std::string text = native_text(Text::AgentNoAnswer, lang_of(std::nullopt));
    logs::get(logs::kLib)->warn("l'agente in esecuzione ha preso l'avvio ma non ha risposto");
    std::fprintf(stderr, "mvr-fetchwell: %s\n", text.c_str());
    std::fflush(stderr);
    // A stuck agent often means a stuck session bus, which the toolkit's start would wait on.
    (void)probe_session_bus();
    if (gtk_init_check(&argc, &argv)) show_start_failure(text, lang_of(std::nullopt));
    std::_Exit(kExitAgentNoAnswer);
}

// The one program of this process: the signal handlers and the start's last step reach it
// from callbacks that take no capture.
Program& running_program() {
    static Program program;
    return program;
}

// The watcher of an update: this program, started by the agent that installs, with the
// record of the swap; nothing of the shell runs.
int watch_update(const char* record) {
    return update::run_update_watch(record, 3, 4,
                                    {[] { return platform::SingleInstance::holder(build::kAppIdentifier); },
                                     [](long pid) {
                                         return platform::SingleInstance::ask_working(build::kAppIdentifier, pid,
                                                                                      std::chrono::seconds(12));
                                     }});
}

// The launch as a running agent is handed it: the working folder and the arguments, the
// first one the program's own path.
platform::Launch read_launch(int argc, char** argv) {
    platform::Launch launch;
    if (char* cwd = getcwd(nullptr, 0)) {
        launch.working_dir = cwd;
        std::free(cwd);
    }
    for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
    if (auto exe = platform::program_path(); exe && !launch.args.empty()) launch.args[0] = exe->string();
    return launch;
}

// The single-instance guard, or the launch handed to the agent that holds it.
platform::SingleInstance::Outcome take_guard(Program& p, int& argc, char**& argv) {
    platform::SingleInstance::Outcome outcome;
    p.guard = platform::SingleInstance::acquire(build::kAppIdentifier, p.launch, outcome);
    if (outcome == platform::SingleInstance::Outcome::NoAnswer) report_agent_no_answer(argc, argv);
    if (outcome == platform::SingleInstance::Outcome::Unguarded)
        logs::get(logs::kLib)->warn("guardia di istanza singola non disponibile");
    return outcome;
}

// The version in place is not this process's: the proven new one, or the old one back after
// a new one whose start after the swap did not work. It must find the guard free; true when
// it started instead of this one.
bool start_version_in_place(Program& p, const update::SwapSettled& settled) {
    p.guard.reset();
    const auto& launch_args = p.launch.args;
    std::vector<std::string> args(launch_args.begin() + (launch_args.empty() ? 0 : 1), launch_args.end());
    auto started = platform::start_program({settled.program, args, {}, {}, true});
    if (!started)
        logs::get(logs::kUpdate)
            ->warn("versione al suo posto non avviata, resta questa: {}",
                   log_escape(app_error_message(started.error())));
    return started.ok();
}

// Before anything uses the session bus: without its answer the program starts without it.
SessionBus probe_session_bus_logged() {
    SessionBus bus = probe_session_bus();
    if (!bus.answered)
        logs::get(logs::kLib)->warn("bus di sessione non disponibile, avvio senza: {}", log_escape(bus.why));
    return bus;
}

// The page is drawn on the CPU (the web view never composites on the GPU) and no widget
// draws with GL, so the DMA-BUF renderer's buffers and GDK's GL set-up cost memory for
// nothing. A user's own setting of either stays. Few threads allocate at once: two malloc
// arenas are enough.
void spare_memory_of_drawing() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("GDK_GL", "disable", 0);
    name_render_device();
    mallopt(M_ARENA_MAX, 2);
}

// The window's class (and Wayland application id) is the identifier, the name of the
// installed launcher entry, so that the desktop finds the entry and its icon.
void start_toolkit(int& argc, char**& argv) {
    g_set_prgname(build::kAppIdentifier);
    if (!gtk_init_check(&argc, &argv)) fatal("impossibile avviare l'interfaccia grafica");
    gdk_set_program_class(build::kAppIdentifier);
    notify_init(kProductName);
}

// The end of the desktop session (SIGTERM) and a terminal's interrupt end the program as the
// tray's quit does, from the main loop: exit code 0, the logs flushed.
void quit_on_signals() {
    for (int sig : {SIGTERM, SIGINT})
        g_unix_signal_add(
            sig,
            [](gpointer name) -> gboolean {
                logs::get(logs::kLib)->info("uscita per il segnale {}", static_cast<const char*>(name));
                running_program().shell->quit(0);
            },
            const_cast<char*>(sig == SIGTERM ? "SIGTERM" : "SIGINT"));
}

// The stop stays; the reason also goes where a user without a console sees it.
[[noreturn]] void report_setup_failure(Program& p, const AppError& error) {
    std::string reason = app_error_message(error);
    logs::get(logs::kLib)->error("avvio fallito: {}", log_escape(reason));
    std::fprintf(stderr, "mvr-fetchwell: %s\n", reason.c_str());
    std::fflush(stderr);
    p.guard.reset();                  // a launch meanwhile starts on its own instead of handing over
    p.shell->withdraw_main_window();  // its page may still be on its way
    // The box speaks the language the window would have: the setting where it reads.
    std::optional<fs::path> data;
    Lang lang = lang_of(std::nullopt);
    if (auto home = platform::home_dir()) {
        data = data_folder_for(*home);
        lang = lang_of(load_config(*data / "config.json", default_root_dir(*home)).locale);
    }
    const std::string body = start_failure_body(lang, error.kind(), data);
    logs::get(logs::kLib)->debug("finestra di avvio fallito: {}", log_escape(body));
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    show_start_failure(body, lang);
    std::_Exit(1);
}

// What the user is told once the agent runs: the start without the guard or without the
// session bus, and the old version back after an update that did not hold.
void tell_how_it_started(Program& p, bool unguarded, const SessionBus& bus, const update::SwapSettled& settled) {
    // Running without the guard is the user's to know, not only the log's.
    if (unguarded) p.shell->notify(kProductName, unguarded_body(lang_of(p.engine->locale())));
    if (!bus.answered) show_no_session_bus(lang_of(p.engine->locale()), p.shell->main_window());
    // After a restart that did not start, this process is not the old version the notice names.
    if (settled.kind == update::SwapSettled::Kind::RolledBack && !settled.restart)
        p.shell->notify(kProductName,
                        update::update_rolled_back_body(static_cast<std::size_t>(lang_of(p.engine->locale()))));
}

}  // namespace

int program_entry(int argc, char** argv) {
    platform::adopt_installed_program_path();
    logs::install_logging(logs::setup_from_env());
    if (argc == 3 && std::string_view(argv[1]) == update::kWatchArgument) return watch_update(argv[2]);

    Program& program = running_program();
    program.content = assemble_context();
    if (!program.content->icon().rgba) fatal("icona predefinita della finestra mancante");
    program.launch = read_launch(argc, argv);
    auto outcome = take_guard(program, argc, argv);
    if (outcome == platform::SingleInstance::Outcome::HandedOver) return 0;
    // An update cut short (the agent that installed, or every process, ended during it) is
    // completed or undone before anything else, by the first start that no running agent
    // took over: so the menu entry and the autostart entry always run a working version.
    const update::SwapSettled settled = settle_update_at_start();
    if (settled.restart) {
        if (start_version_in_place(program, settled)) return 0;
        // This process goes on as the agent, and takes the guard back to stay the only one.
        outcome = take_guard(program, argc, argv);
        if (outcome == platform::SingleInstance::Outcome::HandedOver) return 0;
    }
    const bool unguarded = outcome == platform::SingleInstance::Outcome::Unguarded;
    // A link given to a first launch is not acted on.

    const SessionBus bus = probe_session_bus_logged();
    spare_memory_of_drawing();
    start_toolkit(argc, argv);
    program.shell = std::make_unique<GtkShell>(*program.content);
    quit_on_signals();
    program.shell->create_window();
    if (auto r = setup_app(program); !r) report_setup_failure(program, r.error());
    tell_how_it_started(program, unguarded, bus, settled);

    // The agent works once its page has come (or its main loop runs, the window hidden): it
    // says so to whoever asks over the guard, and an update waiting on that goes on.
    program.shell->when_working([settled] {
        if (running_program().guard) running_program().guard->mark_working();
        update_after_working(settled);
    });

    gtk_main();
    return 0;
}

}  // namespace mvr::shell
