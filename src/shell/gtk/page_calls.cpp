// The page's calls and the program's events on their way to the page: each message goes
// through the access check and the registry of page calls, its answer and the events go back
// as scripts run in the page, and the shell's own services answer here.
#include "shell/gtk/gtk_shell_impl.h"

#include "base/log.h"
#include "session/events.h"
#include "shell/bridge_script.h"
#include "shell/call_registry.h"
#include "shell/page_message.h"

#include <malloc.h>

namespace mvr::shell {
using json = nlohmann::ordered_json;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v)) return;
    gchar* s = jsc_value_to_string(v);
    std::string text = s ? s : "";
    g_free(s);
    impl->on_message(text);
}

void GtkShell::Impl::eval(const std::string& script) {
    if (view)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::Impl::run(const std::vector<PageSession::Delivery>& deliveries) {
    for (const auto& d : deliveries) eval(event_script(d.event, d.listener, d.handler, d.payload));
}

Reply GtkShell::Impl::make_reply(const std::string& cmd, const json& id) {
    uint64_t doc = session.page();
    return Reply(cmd, [this, id, doc, cmd](bool ok, const std::string& text) {
        std::string script = reply_script(id, ok, text);
        run_on_main([this, script, doc, cmd, ok, text] { answered(doc, cmd, ok, text, script); });
    });
}

void GtkShell::Impl::on_message(const std::string& text) {
    auto parsed = parse_page_message(text);
    if (!parsed || !parsed->is_object()) return;
    json msg = std::move(*parsed);
    auto id_it = msg.find("id");
    auto cmd_it = msg.find("cmd");
    if (id_it == msg.end() || !id_it->is_number() || cmd_it == msg.end() || !cmd_it->is_string()) return;
    json id = *id_it;
    std::string cmd = cmd_it->get<std::string>();
    json args = msg.contains("args") ? msg["args"] : json::object();
    if (args.is_null()) args = json::object();
    auto log = logs::get(logs::kLib);
    log->debug("comando dalla pagina: {}", log_escape(cmd));

    session.sent(cmd);
    Reply reply = make_reply(cmd, id);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (auto refusal = content.check(cmd, window_label, uri ? uri : "")) {
        reply.reject_text(*refusal);
        return;
    }
    if (!invoke_page_call(CallEnv{env.get(), this}, cmd, args, reply)) reply.reject_text(not_found_text(cmd));
}

void GtkShell::Impl::answered(uint64_t doc, const std::string& cmd, bool ok, const std::string& text,
                              const std::string& script) {
    std::vector<PageSession::Delivery> after;
    if (!session.answered(doc, cmd, ok, text, after)) return;
    eval(script);
    run(after);
    if (cmd == calls::kRestoreSession) page_started = true;
    // The page has what it needs to leave its splash: the window may show it now. At a low
    // priority, so that the page's own work for this answer is queued first.
    if (cmd == calls::kRestoreSession && show_pending) {
        if (show_wait) g_source_remove(show_wait);
        show_wait = g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer p) -> gboolean {
                auto* impl = static_cast<Impl*>(p);
                impl->show_wait = 0;
                impl->show_now();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
}

void GtkShell::Impl::deliver(const std::string& event, const std::string& payload) {
    // With no page there is nobody to tell: the session keeps what the next page gets back.
    run(session.told(event, payload));
    // A cycle has ended: what it allocated goes back to the system instead of waiting in the
    // heap until the next one.
    if (event == events::kJobsUpdated) malloc_trim(0);
}

void GtkShell::Impl::listen(Reply& reply, const std::string& event, uint64_t handler) {
    std::vector<PageSession::Delivery> back;
    reply.resolve(session.listen(event, handler, back));
    run(back);
}

}  // namespace mvr::shell
