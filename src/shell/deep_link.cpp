/*
 * Parses URLs given to the program and carries out the deep-link actions they name. parse_url
 * normalises a raw URL into scheme, host, path and query, and parse_deep_link keeps only "mvr"
 * URLs, taking the action from the host, the job code from the first path segment and the tenant
 * from the query. A second launch goes through link_of_launch to handle_deep_link_url, which logs
 * the link and runs run_deep_link_action as a task on the host. That task refuses links for
 * another tenant, then either runs a mirror cycle and emits the jobs, or opens the job folder
 * found by find_job_folder, falling back to the root.
 */
#include "shell/deep_link.h"

#include "base/log.h"
#include "base/log_escape.h"
#include "base/text_decode.h"
#include "base/url.h"
#include "base/utf8.h"
#include "session/events.h"
#include "shell/texts.h"

#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Bytes below space or above "~" are encoded: controls, DEL and every non-ASCII byte.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_path_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
           c == '{' || c == '}';
}

// Dot segments are recognised in their encoded forms too, case-insensitively, such as "%2E" or
// ".%2e".
bool single_dot(const std::string& s) { return s == "." || url::lower_ascii(s) == "%2e"; }
bool double_dot(const std::string& s) {
    std::string l = url::lower_ascii(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a URL with an authority or a leading slash: segments encoded, dot segments resolved.
std::string parse_segments(std::string_view raw) {
    // Example: "/a/./b/../c" gives "/a/c". A final "." or ".." leaves an empty last segment, so
    // "/a/b/.." gives "/a/", and a leading ".." has nothing to pop.
    std::vector<std::string> segs;
    // raw begins with "/" (or is empty)
    if (raw.empty()) return "";
    raw.remove_prefix(1);
    while (true) {
        size_t slash = raw.find('/');
        std::string_view seg = raw.substr(0, slash);
        bool last = slash == std::string_view::npos;
        // Encoding comes before the dot test, so encoded dots are matched in the same way as plain
        // ones.
        const std::string enc = percent_encode(seg, in_path_set);
        if (double_dot(enc)) {
            if (!segs.empty()) segs.pop_back();
            if (last) segs.emplace_back();
        } else if (single_dot(enc)) {
            if (last) segs.emplace_back();
        } else {
            segs.push_back(enc);
        }
        if (last) break;
        raw.remove_prefix(slash + 1);
    }
    std::string path;
    for (auto& s : segs) path += "/" + s;
    return path;
}

// Any of these bytes in a non-bracketed host rejects the whole URL.
bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

std::string render_tenant(const std::optional<std::string>& t) {
    // Prints the tenant for the log as Some("...") or None.
    return t ? "Some(\"" + log_escape(*t) + "\")" : std::string("None");
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
    // Invalid UTF-8 is replaced first, so every later step sees valid text.
    std::string text = utf8::replace_invalid_bytes(input);
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    // Leading and trailing bytes up to space have already been trimmed; tab, LF and CR are now
    // dropped from inside as well.
    std::string s;
    for (size_t i = b; i < e; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') s += text[i];

    auto split = url::split(s);
    if (!split) return std::nullopt;
    ParsedUrl u;
    u.scheme = url::lower_ascii(split->scheme);
    url::Tail tail = url::split_tail(split->tail);
    if (tail.query) u.query = std::string(*tail.query);
    std::string_view before_query = tail.path;

    if (split->authority) {
        auto auth = url::split_authority(*split->authority);
        if (!auth) return std::nullopt;
        // An empty port is allowed; a non-empty port must parse as a port number.
        if (auth->port && !auth->port->empty() && !url::port_number(*auth->port)) return std::nullopt;
        std::string_view host = auth->host;
        if (host.empty() && (auth->userinfo || auth->port)) return std::nullopt;
        std::string h;
        // A bracketed host is kept verbatim, without the forbidden-byte check.
        if (!host.empty() && host.front() == '[') {
            h = std::string(host);
        } else {
            for (char ch : host)
                if (forbidden_host(static_cast<unsigned char>(ch))) return std::nullopt;
            h = percent_encode(host, in_c0_set);
        }
        u.host = h;
        u.path = parse_segments(before_query);
    } else if (!before_query.empty() && before_query.front() == '/') {
        u.path = parse_segments(before_query);
    } else {
        // Opaque path: kept, with controls and non-ASCII encoded.
        u.path += percent_encode(before_query, in_c0_set);
    }
    return u;
}

// Splits on "&" and turns "+" into a space before percent-decoding, so "%2B" stays a plus. The
// first matching name wins, a pair without "=" has an empty value, and nullopt means no pair
// matched. For example, "tenant=a+b&tenant=c" gives "a b".
std::optional<std::string> form_value(std::string_view query, std::string_view name) {
    while (true) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string n(pair.substr(0, eq));
            std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            for (char& c : n)
                if (c == '+') c = ' ';
            for (char& c : v)
                if (c == '+') c = ' ';
            if (utf8::replace_invalid_bytes(percent_decode_bytes(n)) == name)
                return utf8::replace_invalid_bytes(percent_decode_bytes(v));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::optional<DeepLink> parse_deep_link(std::string_view url) {
    auto u = parse_url(url);
    if (!u || u->scheme != "mvr") return std::nullopt;
    DeepLink l;
    // The host is the action; a URL without a host gives an empty action.
    l.action = u->host.value_or("");
    if (!u->path.empty() && u->path.front() == '/') {
        std::string_view p(u->path);
        p.remove_prefix(1);
        l.codice = std::string(p.substr(0, p.find('/')));
    }
    if (u->query) l.tenant = form_value(*u->query, "tenant");
    return l;
}

std::optional<std::string> link_of_launch(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes) {
    // Exactly two arguments, the program and one URL. The original text is returned, not its
    // parsed form.
    if (args.size() != 2) return std::nullopt;
    auto u = parse_url(args[1]);
    if (!u) return std::nullopt;
    for (const auto& s : schemes)
        if (u->scheme == s) return args[1];
    return std::nullopt;
}

void on_second_launch(ShellHost& host, Engine& engine, const std::vector<std::string>& args,
                      const std::vector<std::string>& schemes) {
    if (auto link = link_of_launch(args, schemes)) handle_deep_link_url(host, engine, *link);
    // The main window is shown even when there is no usable link.
    host.show_main_window();
}

void handle_deep_link_url(ShellHost& host, Engine& engine, const std::string& url) {
    auto link = parse_deep_link(url);
    if (!link) return;
    logs::get(logs::kLib)
        ->info("deep link: {} codice={} tenant={}", log_escape(link->action), log_escape(link->codice),
               render_tenant(link->tenant));
    // The link is copied into the task. host and engine are captured by reference, so they must
    // outlive the spawned work.
    host.spawn([&host, &engine, l = *link] { run_deep_link_action(host, engine, l); });
}

void run_deep_link_action(ShellHost& host, Engine& engine, const DeepLink& link) {
    auto log = logs::get(logs::kLib);
    auto user_tenant = engine.signed_in_tenant();
    // A link is refused only when both tenants are known and differ; a missing tenant on either
    // side lets it through.
    if (link.tenant && user_tenant && *link.tenant != *user_tenant) {
        log->warn("deep link di altro tenant: link={} utente={}", log_escape(*link.tenant), log_escape(*user_tenant));
        host.notify(kProductName, tenant_mismatch_body(lang_of(engine.locale())));
        return;
    }
    if (link.action == "force-sync") {
        auto r = engine.run_mirror_cycle();
        // A failed cycle is only logged; the user gets no notification.
        if (!r) {
            log->warn("deep link force-sync fallito: {}", log_escape(app_error_message(r.error())));
            return;
        }
        host.emit(events::kJobsUpdated, r.value());
        return;
    }
    if (link.action == "open-folder") {
        fs::path root = engine.root_dir();
        fs::path target;
        if (auto found = find_job_folder(root, link.codice)) {
            target = *found;
        } else {
            // An empty code opens the root with no notice. A code whose folder is not found
            // notifies first. Errors from creating the root are ignored; the open that follows may
            // then fail and be logged.
            if (!link.codice.empty()) {
                log->info("deep link open-folder: cartella di {} non trovata", log_escape(link.codice));
                host.notify(kProductName, job_folder_missing_body(lang_of(engine.locale()), link.codice));
            }
            std::error_code ec;
            fs::create_directories(root, ec);
            target = root;
        }
        auto r = host.open_folder(target);
        if (!r) log->warn("deep link open-folder fallito: {}", log_escape(r.error().text()));
        return;
    }
    log->warn("deep link non riconosciuto: {}", log_escape(link.action));
}

namespace {
// Lists subfolders, skipping names that begin with a dot and entries that are not folders. An
// error while iterating ends the list early.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = utf8::replace_invalid_bytes(it->path().filename().string());
        if (name.empty() || name.front() == '.') continue;
        std::error_code sec;
        if (fs::is_directory(it->path(), sec) && !sec) out.push_back(it->path());
    }
    return out;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}
}  // namespace

std::optional<fs::path> find_job_folder(const fs::path& root, const std::string& codice) {
    // The code must be exactly five ASCII letters or digits. Job folders are searched at
    // root/x/code and at root/x/y/z/code, not at two levels below the root.
    if (codice.size() != 5) return std::nullopt;
    for (char c : codice)
        if (!is_alnum(c)) return std::nullopt;
    std::vector<fs::path> candidates;
    for (const auto& a : subfolders(root)) {
        if (is_dir(a / codice)) candidates.push_back(a / codice);
        for (const auto& b : subfolders(a))
            for (const auto& c : subfolders(b))
                if (is_dir(c / codice)) candidates.push_back(c / codice);
    }
    if (candidates.empty()) return std::nullopt;
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> best_time;
    for (const auto& c : candidates) {
        std::error_code ec;
        auto t = fs::last_write_time(c, ec);
        if (ec) {
            if (!best_time) best = c;  // no readable time so far: the later one wins
            continue;
        }
        // The latest modification time wins, and ">=" makes a later candidate win a tie.
        if (!best_time || t >= *best_time) {
            best = c;
            best_time = t;
        }
    }
    return best;
}

}  // namespace mvr::shell
