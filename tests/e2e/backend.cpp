/*
 * Runs an HTTPS test server on a background thread that imitates the backend the desktop client
 * talks to. It covers login and token refresh, paged mirror listings of job files and of partner
 * outputs, file downloads with injectable faults, and a desktop update release. All mutable state
 * lives in Backend::Impl and is guarded by the single mutex m. That mutex is shared by the request
 * handlers, by the /__control HTTP routes and by the Backend methods, which give tests two ways to
 * change the same state. Stalled downloads wait on stall_cv until stall_generation changes or
 * stopping is set. The constructor loads the standard files, start() binds the port and begins
 * listening, and stop() wakes stalled downloads, stops the server and joins its thread.
 */
#include "e2e/backend.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sha256_hex.h"

namespace mvr::e2e {

using nlohmann::json;

namespace {

// One table serves both directions: fault_from_name looks a name up, and fault_name searches it
// linearly, returning "none" for a value the table lacks.
const std::map<std::string, Fault>& fault_names() {
    static const std::map<std::string, Fault> names = {
        {"none", Fault::None}, {"reset", Fault::Reset}, {"size", Fault::WrongSize}, {"digest", Fault::WrongDigest},
        {"slow", Fault::Slow}, {"stall", Fault::Stall}, {"500", Fault::Status500},  {"404", Fault::Status404},
    };
    return names;
}

// Puts group in the first eight hex digits and n in the last twelve. Example: group 0xa0000000 and
// n 3 give a0000000-0000-4000-8000-000000000003. The 36 characters and the terminating NUL fit in
// 40.
std::string uuid_for(std::uint32_t group, std::uint32_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", group, n);
    return buf;
}

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// EVP_EncodeBlock writes four characters for every three input bytes, padded, plus a NUL. The
// buffer is sized for that, and the resize to the returned count drops the NUL. Example: 4 bytes
// give 4*2+1 = 9 bytes of buffer, and n = 8.
std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> bearer(const httplib::Request& req) {
    auto h = req.get_header_value("Authorization");
    // The header must start with exactly "Bearer "; substr(7) skips those seven characters. A
    // missing header reads as an empty string and yields nothing.
    if (h.rfind("Bearer ", 0) != 0) return std::nullopt;
    return h.substr(7);
}

}  // namespace

std::optional<Fault> fault_from_name(const std::string& name) {
    auto it = fault_names().find(name);
    if (it == fault_names().end()) return std::nullopt;
    return it->second;
}

std::string fault_name(Fault f) {
    for (const auto& [n, v] : fault_names())
        if (v == f) return n;
    return "none";
}

std::string sha256_hex(const std::string& data) { return test::sha256_hex(data); }

// A xorshift sequence from the seed, so the same seed and size always give the same bytes. That
// keeps the fixture's bodies and digests identical after every reset. Seed 0 starts from x = 1.
std::string make_content(std::size_t bytes, std::uint32_t seed) {
    std::string s(bytes, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

struct Backend::Impl {
    BackendOptions opt;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int bound_port = 0;

    // Guards every field below it. Handlers, control routes and Backend methods each take it
    // before touching them.
    mutable std::mutex m;
    std::condition_variable stall_cv;
    // Bumped to release stalled downloads. Each stall waits for a change from the value it saw
    // when it began.
    std::uint64_t stall_generation = 0;
    bool stopping = false;

    std::vector<RemoteFile> files;
    std::uint32_t next_id = 1;
    // Access tokens live here until the server is destroyed. Expiry is checked on each use, and a
    // reset does not remove them.
    std::map<std::string, std::int64_t> access_tokens;  // token -> expiry (unix s)
    std::set<std::string> refresh_tokens;
    std::uint64_t token_serial = 0;
    std::int64_t expires_in = 3600;
    int mirror_status = 0;
    int mirror_delay_ms = 0;
    // Counts mirror calls that passed their checks and have not yet woken from the delay.
    // mirror_max_in_flight keeps the peak.
    int mirror_in_flight = 0;
    int mirror_max_in_flight = 0;
    std::string update_version;
    std::vector<std::string> log;
    std::map<std::string, int> download_starts;

    // Always the loopback address, whatever host the server was bound to. Item URLs and release
    // URLs are built from it.
    std::string base() const { return "https://127.0.0.1:" + std::to_string(bound_port); }

    // Callers hold m. The returned reference points into files and holds only until the next add
    // or clear. An id number is consumed even when file_id is preset.
    RemoteFile& add(RemoteFile f) {
        std::uint32_t n = next_id++;
        if (f.file_id.empty()) f.file_id = uuid_for(f.partner ? 0xb0000000u : 0xa0000000u, n);
        if (f.job_id.empty()) {
            // Hashing codice makes every file of one job share a job_id, masked to 24 bits so it
            // fits the last id field.
            std::uint32_t h = 0;
            for (char c : f.codice) h = h * 31 + static_cast<unsigned char>(c);
            f.job_id = uuid_for(0xc0000000u, h & 0xffffff);
        }
        // Example: a partner file of AB12C named x lands at Lab1/2026/12/AB12C/_da-partner/x.
        if (f.suggested_local_path.empty())
            f.suggested_local_path = "Lab1/2026/12/" + f.codice + (f.partner ? "/_da-partner/" : "/") + f.filename;
        files.push_back(std::move(f));
        return files.back();
    }

    // The same files with the same ids every time, as a real backend keeps them.
    void standard_fixture() {
        files.clear();
        // Restarting the counter makes the file ids repeat on every reset.
        next_id = 1;
        auto job = [&](const char* codice, const char* form, const char* name, const char* kind, std::size_t size,
                       std::uint32_t seed, bool sha = true) {
            RemoteFile f;
            f.codice = codice;
            f.form_nome = form;
            f.filename = name;
            f.kind = kind;
            f.body = make_content(size, seed);
            f.announce_sha = sha;
            add(std::move(f));
        };
        job("AB12C", "Corona zirconia", "arcata-superiore.stl", "stl", 48 * 1024, 1);
        job("AB12C", "Corona zirconia", "arcata-inferiore.stl", "stl", 52 * 1024 + 7, 2);
        job("AB12C", "Corona zirconia", "prescrizione.pdf", "pdf", 20 * 1024, 3);
        job("CD34E", "Ponte tre elementi", "scansione.ply", "ply", 64 * 1024, 4);
        job("CD34E", "Ponte tre elementi", "foto-colore.jpg", "image", 30 * 1024, 5);
        // Announced without a digest, so its listing item carries "sha256": null.
        job("EF56G", "Bite notturno", "note.txt", "other", 2 * 1024, 6, false);
        RemoteFile p;
        p.partner = true;
        p.codice = "AB12C";
        p.filename = "referto-partner.pdf";
        p.tipo = "referto";
        p.partner_nome = "Fresatura Nord";
        p.created_at = "2026-12-15T11:00:00+00:00";
        p.body = make_content(12 * 1024, 7);
        add(std::move(p));
    }

    RemoteFile* by_name(const std::string& name) {
        // Returns the first file with that name, or null.
        for (auto& f : files)
            if (f.filename == name) return &f;
        return nullptr;
    }

    // Callers hold m. The serial keeps tokens distinct even when two are issued within the same
    // second. The access token expires expires_in seconds from now, and the refresh token has no
    // expiry.
    std::string issue_tokens(json& reply) {
        ++token_serial;
        std::string at = "at-" + std::to_string(token_serial) + "-" + std::to_string(now_s());
        std::string rt = "rt-" + std::to_string(token_serial) + "-" + std::to_string(now_s());
        access_tokens[at] = now_s() + expires_in;
        refresh_tokens.insert(rt);
        reply["access_token"] = at;
        reply["expires_in"] = expires_in;
        reply["refresh_token"] = rt;
        return at;
    }

    // Under the lock: true when the bearer token is a live access token.
    bool authorised(const httplib::Request& req) {
        auto t = bearer(req);
        if (!t) return false;
        auto it = access_tokens.find(*t);
        // Expiry must lie strictly after now, so setting it to 0 rejects the token from then on.
        return it != access_tokens.end() && it->second > now_s();
    }

    json item_json(const RemoteFile& f) const {
        json j;
        // announced_size overrides the real size, so a listing can announce a size the download
        // will not match.
        auto size = f.announced_size ? *f.announced_size : static_cast<std::int64_t>(f.body.size());
        json sha = f.announce_sha ? json(sha256_hex(f.body)) : json(nullptr);
        std::string url = base() + "/files/" + f.file_id;
        if (f.partner) {
            j = {{"job_output_file_id", f.file_id},
                 {"job_id", f.job_id},
                 {"job_item_codice", f.codice},
                 {"filename", f.filename},
                 {"suggested_local_path", f.suggested_local_path},
                 {"tipo", f.tipo},
                 {"partner_nome", f.partner_nome},
                 {"url", url},
                 {"size_bytes", size},
                 {"sha256", sha},
                 {"caricato_at", f.created_at}};
        } else {
            j = {{"file_id", f.file_id},
                 {"job_id", f.job_id},
                 {"suggested_local_path", f.suggested_local_path},
                 {"job_item_codice", f.codice},
                 {"form_nome", f.form_nome},
                 {"filename", f.filename},
                 {"kind", f.kind},
                 {"url", url},
                 {"size_bytes", size},
                 {"sha256", sha},
                 {"job_item_stato", f.stato},
                 {"file_created_at", f.created_at}};
        }
        return j;
    }

    // The checks run in order: a wrong target gives 400, a missing or expired token gives 401, and
    // a forced mirror_status is returned as it is. Only calls that pass all three count as in
    // flight.
    void mirror(const httplib::Request& req, httplib::Response& res, bool partner) {
        {
            std::lock_guard<std::mutex> l(m);
            if (req.get_param_value("target") != "desktop_fetchwell") {
                res.status = 400;
                return;
            }
            if (!authorised(req)) {
                res.status = 401;
                return;
            }
            if (mirror_status != 0) {
                res.status = mirror_status;
                return;
            }
            ++mirror_in_flight;
            mirror_max_in_flight = std::max(mirror_max_in_flight, mirror_in_flight);
        }
        // The lock is released for the delay so that concurrent calls overlap, and the peak in
        // flight records how many the client sent at once.
        int delay = 0;
        {
            std::lock_guard<std::mutex> l(m);
            delay = mirror_delay_ms;
        }
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard<std::mutex> l(m);
        --mirror_in_flight;
        std::vector<const RemoteFile*> list;
        for (const auto& f : files)
            if (f.partner == partner) list.push_back(&f);
        std::size_t offset = 0;
        auto cursor = req.get_param_value("cursor");
        // A cursor has the form p<offset>; any other value starts at the beginning.
        if (!cursor.empty() && cursor[0] == 'p') offset = std::strtoul(cursor.c_str() + 1, nullptr, 10);
        json page;
        page["items"] = json::array();
        // Example: with page_size 2 and five files, the pages hold items 0–1 with next_cursor p2,
        // items 2–3 with p4, and item 4 with null. An offset past the end gives an empty page with
        // a null cursor.
        std::size_t end = std::min(list.size(), offset + opt.page_size);
        for (std::size_t i = offset; i < end; ++i) page["items"].push_back(item_json(*list[i]));
        if (end < list.size())
            page["next_cursor"] = "p" + std::to_string(end);
        else
            page["next_cursor"] = nullptr;
        res.set_content(page.dump(), "application/json");
    }

    void download(const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1];
        std::string body;
        Fault fault = Fault::None;
        {
            std::lock_guard<std::mutex> l(m);
            RemoteFile* f = nullptr;
            for (auto& x : files)
                if (x.file_id == id) f = &x;
            if (!f) {
                res.status = 404;
                res.set_content("file sconosciuto", "text/plain");
                return;
            }
            // Every request for a known id counts, faulted ones too.
            ++download_starts[f->filename];
            body = f->body;
            // fault_times 0 means the fault is used up, a positive value is decremented, and a
            // negative value applies to every request.
            if (f->fault != Fault::None && f->fault_times != 0) {
                fault = f->fault;
                if (f->fault_times > 0) --f->fault_times;
            }
        }
        switch (fault) {
            case Fault::None: res.set_content(body, "application/octet-stream"); return;
            case Fault::Status500:
                res.status = 500;
                res.set_content("errore interno del server di prova", "text/plain");
                return;
            case Fault::Status404:
                res.status = 404;
                res.set_content(std::string(1000, 'x'), "text/plain");
                return;
            case Fault::WrongSize:
                // Example: a 20480-byte body is sent as 19456 bytes. A body of 1024 bytes or less
                // is sent empty.
                res.set_content(body.substr(0, body.size() > 1024 ? body.size() - 1024 : 0),
                                "application/octet-stream");
                return;
            case Fault::WrongDigest:
                // XOR flips bits of the middle byte, so the length is right but the digest
                // differs.
                if (!body.empty()) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5a);
                res.set_content(body, "application/octet-stream");
                return;
            case Fault::Reset:
            case Fault::Stall:
            case Fault::Slow: break;
        }
        // The body is shared with the provider, which runs after this handler returns, and the
        // stall generation is captured now so that only a later release ends the stall.
        auto shared = std::make_shared<std::string>(std::move(body));
        std::uint64_t generation;
        {
            std::lock_guard<std::mutex> l(m);
            generation = stall_generation;
        }
        res.set_content_provider(
            shared->size(), "application/octet-stream",
            [this, shared, fault, generation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The response announces the full length. Example: 49152 bytes have a half of
                // 24576, and Reset and Stall send only those bytes.
                std::size_t half = shared->size() / 2;
                if (fault == Fault::Slow) {
                    // Slow sends at most kSlowPieceBytes per call, pausing kSlowPause before each
                    // piece.
                    std::size_t n = std::min(length, kSlowPieceBytes);
                    std::this_thread::sleep_for(kSlowPause);
                    return sink.write(shared->data() + offset, n);
                }
                if (offset < half) return sink.write(shared->data() + offset, std::min(length, half - offset));
                if (fault == Fault::Reset) return false;
                // Stall: nothing more until released, stopped or ten minutes passed.
                std::unique_lock<std::mutex> l(m);
                // The wait ends on stop, on a release or a reset (either bumps the generation), or
                // after ten minutes. In each case false aborts the response.
                stall_cv.wait_for(l, std::chrono::minutes(10),
                                  [&] { return stopping || stall_generation != generation; });
                return false;
            });
    }

    void routes() {
        auto& s = *server;
        // Logs "METHOD target" for every request outside /__control/ and returns Unhandled so that
        // normal routing still runs.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> l(m);
            if (req.path.rfind("/__control/", 0) != 0) log.push_back(req.method + " " + req.target);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.Post("/api/v1/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
            // Parsing without exceptions yields a discarded value on bad JSON, which fails
            // is_object and gets 401.
            json in = json::parse(req.body, nullptr, false);
            std::lock_guard<std::mutex> l(m);
            if (!in.is_object() || in.value("email", "") != opt.email || in.value("password", "") != opt.password) {
                res.status = 401;
                res.set_content(R"({"detail":"credenziali non valide"})", "application/json");
                return;
            }
            json reply = {{"step", "ok"}};
            issue_tokens(reply);
            res.set_content(reply.dump(), "application/json");
        });
        s.Post("/api/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
            json in = json::parse(req.body, nullptr, false);
            std::lock_guard<std::mutex> l(m);
            std::string rt = in.is_object() ? in.value("refresh_token", "") : "";
            // Refresh tokens are single use: erase returns 0 for an unknown or already used token.
            // The access token issued with it stays valid.
            if (!refresh_tokens.erase(rt)) {
                res.status = 401;
                return;
            }
            json reply;
            issue_tokens(reply);
            res.set_content(reply.dump(), "application/json");
        });
        s.Get("/api/v1/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            if (!authorised(req)) {
                res.status = 401;
                return;
            }
            json me = {{"email", opt.email},
                       {"nome", opt.nome},
                       {"tenant_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                       {"tenant_slug", opt.tenant_slug}};
            res.set_content(me.dump(), "application/json");
        });
        s.Get("/api/v1/integrations/outbound/jobs/mirror",
              [this](const httplib::Request& req, httplib::Response& res) { mirror(req, res, false); });
        s.Get("/api/v1/integrations/outbound/outputs/mirror",
              [this](const httplib::Request& req, httplib::Response& res) { mirror(req, res, true); });
        s.Get(R"(/files/([0-9a-f-]+))",
              [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });
        s.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::string version;
            {
                std::lock_guard<std::mutex> l(m);
                version = update_version;
            }
            // 204 means no update: no version has been set, or no update directory was given.
            if (version.empty() || opt.update_dir.empty()) {
                res.status = 204;
                return;
            }
            // A release made by scripts/package.sh is served as it was written, under the
            // version the control asks for.
            if (auto made = read_file(opt.update_dir + "/latest.json"); !made.empty()) {
                json rel = json::parse(made, nullptr, false);
                if (rel.is_object()) rel["version"] = version;
                res.set_content(rel.dump(), "application/json");
                return;
            }
            // Otherwise a release for the Linux archive is built. Its signature is the .minisig
            // file in base64, empty when the file is missing.
            std::string sig = read_file(opt.update_dir + "/package.tar.gz.minisig");
            json rel = {{"version", version},
                        {"notes", "Correzioni di prova"},
                        {"pub_date", "2026-12-16T06:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64-archive",
                           {{"url", base() + "/desktop/package.tar.gz"}, {"signature", base64(sig)}}}}}};
            res.set_content(rel.dump(), "application/json");
        });
        // The name must start with a letter or digit and may hold only letters, digits, '.', '_'
        // and '-', so it cannot contain a path separator.
        s.Get(R"(/desktop/([A-Za-z0-9][A-Za-z0-9._-]*\.tar\.gz))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  std::string data =
                      opt.update_dir.empty() ? std::string() : read_file(opt.update_dir + "/" + req.matches[1].str());
                  // A missing file and an empty file both give 404.
                  if (data.empty()) {
                      res.status = 404;
                      return;
                  }
                  res.set_content(data, "application/gzip");
              });
        control_routes();
    }

    void control_routes() {
        auto& s = *server;
        // Every control reply is one line of text ending in a newline.
        auto text = [](httplib::Response& res, const std::string& t) { res.set_content(t + "\n", "text/plain"); };
        s.Get("/__control/ping", [text](const httplib::Request&, httplib::Response& res) { text(res, "ok"); });
        // Restores the standard files and every counter and setting. Access and refresh tokens are
        // kept. The generation bump and the notify after unlocking release stalled downloads.
        s.Get("/__control/reset", [this, text](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> l(m);
                standard_fixture();
                expires_in = opt.expires_in;
                mirror_status = 0;
                mirror_delay_ms = 0;
                mirror_max_in_flight = 0;
                update_version.clear();
                log.clear();
                download_starts.clear();
                ++stall_generation;
            }
            stall_cv.notify_all();
            text(res, "ok");
        });
        s.Get("/__control/fault", [this, text](const httplib::Request& req, httplib::Response& res) {
            auto f = fault_from_name(req.get_param_value("mode"));
            // Without times the fault applies to every request (-1).
            int times = req.has_param("times") ? std::stoi(req.get_param_value("times")) : -1;
            std::lock_guard<std::mutex> l(m);
            RemoteFile* file = by_name(req.get_param_value("file"));
            if (!f || !file) {
                res.status = 400;
                return text(res, "file o modo sconosciuto");
            }
            file->fault = *f;
            file->fault_times = times;
            text(res, "ok");
        });
        s.Get("/__control/release", [this, text](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> l(m);
                ++stall_generation;
            }
            stall_cv.notify_all();
            text(res, "ok");
        });
        s.Get("/__control/expires-in", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            // Affects only tokens issued from now on.
            expires_in = std::stoll(req.get_param_value("s"));
            text(res, "ok");
        });
        s.Get("/__control/expire-tokens", [this, text](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            for (auto& [t, exp] : access_tokens) exp = 0;
            text(res, "ok");
        });
        s.Get("/__control/mirror-status", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            // A code of 0 turns the override off.
            mirror_status = std::stoi(req.get_param_value("code"));
            text(res, "ok");
        });
        s.Get("/__control/mirror-delay", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            mirror_delay_ms = std::stoi(req.get_param_value("ms"));
            text(res, "ok");
        });
        s.Get("/__control/update", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            update_version = req.get_param_value("version");
            text(res, "ok");
        });
        // Seed 99 makes a big file's content repeat between runs.
        s.Get("/__control/big", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::size_t bytes = std::stoul(req.get_param_value("bytes"));
            std::lock_guard<std::mutex> l(m);
            RemoteFile f;
            f.codice = "BG99Z";
            f.form_nome = "Archivio grande";
            f.filename = req.has_param("name") ? req.get_param_value("name") : "archivio-grande.stl";
            f.body = make_content(bytes, 99);
            add(std::move(f));
            text(res, "ok");
        });
        // One job file more at a path of the caller's choosing (for paths that must be refused).
        s.Get("/__control/add", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            RemoteFile f;
            f.codice = req.has_param("codice") ? req.get_param_value("codice") : "ZX12Y";
            f.filename = req.get_param_value("name");
            f.suggested_local_path = req.get_param_value("path");
            // next_id is read before add increments it, so each added file gets a different body.
            f.body = make_content(4096, static_cast<std::uint32_t>(next_id));
            add(std::move(f));
            text(res, "ok");
        });
        s.Get("/__control/requests", [this, text](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            std::string out;
            for (const auto& line : log) out += line + "\n";
            res.set_content(out, "text/plain");
        });
        s.Get("/__control/max-concurrent", [this, text](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            text(res, std::to_string(mirror_max_in_flight));
        });
        s.Get("/__control/downloads", [this, text](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            // A name never downloaded reads 0; operator[] inserts a zero entry for it.
            text(res, std::to_string(download_starts[req.get_param_value("file")]));
        });
        // One line per file: local path, SHA-256, size, kind ("partner" for partner outputs).
        s.Get("/__control/files", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> l(m);
            std::string out;
            // Partner ids carry an "out:" prefix in the last column.
            for (const auto& f : files)
                out += f.suggested_local_path + "\t" + sha256_hex(f.body) + "\t" + std::to_string(f.body.size()) +
                       "\t" + (f.partner ? std::string("partner") : f.kind) + "\t" + (f.partner ? "out:" : "") +
                       f.file_id + "\n";
            res.set_content(out, "text/plain");
        });
    }
};

Backend::Backend(BackendOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    impl_->expires_in = impl_->opt.expires_in;
    // The files exist before start(), so a test can inspect or change them before the first
    // request.
    impl_->standard_fixture();
}

Backend::~Backend() { stop(); }

bool Backend::start() {
    auto& d = *impl_;
    d.server = std::make_unique<httplib::SSLServer>(d.opt.cert_file.c_str(), d.opt.key_file.c_str());
    if (!d.server->is_valid()) return false;
    // Caps the number of requests served on one kept-alive connection.
    d.server->set_keep_alive_max_count(1000);
    // The library gives a connection 5 s for each read and write, the TLS handshake among
    // them: a loaded machine's client, under the sanitizers, took longer, and the stand-in
    // closed it unanswered ("error sending request"). These bounds are guards, not figures.
    d.server->set_read_timeout(60);
    d.server->set_write_timeout(60);
    // The library's default adds SO_REUSEPORT, with which a second stand-in binds the same
    // port and takes half the connections; a taken port must fail instead.
    d.server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    d.routes();
    {
        std::lock_guard<std::mutex> l(d.m);
        d.stopping = false;
    }
    // Started again after a stop: the same port, so that the addresses handed out still hold.
    const int port = d.bound_port > 0 ? d.bound_port : d.opt.port;
    if (port == 0) {
        // Port 0 lets the system choose; the chosen port is kept for a later restart.
        d.bound_port = d.server->bind_to_any_port(d.opt.host.c_str());
    } else {
        d.bound_port = d.server->bind_to_port(d.opt.host.c_str(), port) ? port : -1;
    }
    if (d.bound_port <= 0) return false;
    // The thread captures d by reference, so Impl must outlive it, and stop() joins it before the
    // server is reset.
    d.thread = std::thread([&d] { d.server->listen_after_bind(); });
    // Waits at most 500 × 10 ms = 5 s for the server to report running; the result does not depend
    // on that wait.
    for (int i = 0; i < 500 && !d.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

void Backend::stop() {
    auto& d = *impl_;
    if (!d.server) return;
    {
        std::lock_guard<std::mutex> l(d.m);
        // stopping is set before server->stop() so that stalled content providers return and the
        // listening thread can finish.
        d.stopping = true;
    }
    d.stall_cv.notify_all();
    d.server->stop();
    if (d.thread.joinable()) d.thread.join();
    // Resetting the server makes a second stop(), and the one in the destructor, return at once.
    d.server.reset();
}

int Backend::port() const { return impl_->bound_port; }
std::string Backend::base_url() const { return impl_->base(); }

void Backend::clear_files() {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->files.clear();
}

RemoteFile& Backend::add_file(RemoteFile f) {
    std::lock_guard<std::mutex> l(impl_->m);
    return impl_->add(std::move(f));
}

void Backend::set_fault(const std::string& filename, Fault fault, int times) {
    std::lock_guard<std::mutex> l(impl_->m);
    // An unknown file name is ignored.
    if (auto* f = impl_->by_name(filename)) {
        f->fault = fault;
        f->fault_times = times;
    }
}

void Backend::release_stalls() {
    {
        std::lock_guard<std::mutex> l(impl_->m);
        ++impl_->stall_generation;
    }
    impl_->stall_cv.notify_all();
}

void Backend::load_standard_fixture() {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->standard_fixture();
}

void Backend::add_big_file(std::size_t bytes) {
    // Same name and seed as /__control/big, but without a form name.
    RemoteFile f;
    f.codice = "BG99Z";
    f.filename = "archivio-grande.stl";
    f.body = make_content(bytes, 99);
    add_file(std::move(f));
}

bool Backend::load_lab(const std::string& path, std::string& error) {
    json lab = json::parse(read_file(path), nullptr, false);
    // An unreadable file parses to a discarded value and is reported here, before anything is
    // cleared.
    if (!lab.is_object() || !lab.value("files", json()).is_array()) {
        error = path + ": not a laboratory description";
        return false;
    }
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->files.clear();
    impl_->next_id = 1;
    // page_size in the description replaces the option until the server is destroyed.
    impl_->opt.page_size = lab.value("page_size", impl_->opt.page_size);
    try {
        // "codice" and "name" are required, and at() throws without them. Files added before the
        // failing entry stay in the list.
        for (const auto& j : lab["files"]) {
            RemoteFile f;
            f.codice = j.at("codice");
            f.filename = j.at("name");
            f.form_nome = j.value("form", "");
            f.kind = j.value("kind", "other");
            f.stato = j.value("stato", f.stato);
            f.created_at = j.value("created_at", f.created_at);
            f.partner_nome = j.value("partner", "");
            f.partner = !f.partner_nome.empty();
            f.tipo = j.value("tipo", f.tipo);
            f.suggested_local_path = j.value("path", "");
            // "text" becomes the body as written; otherwise "bytes" (default 1024) of generated
            // content seeded with the next id.
            if (j.contains("text"))
                f.body = j["text"];
            else
                f.body = make_content(j.value("bytes", std::size_t{1024}), impl_->next_id);
            impl_->add(std::move(f));
        }
    } catch (const json::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    return true;
}

void Backend::set_expires_in(std::int64_t seconds) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->expires_in = seconds;
}

std::string Backend::issue_access_token() {
    std::lock_guard<std::mutex> l(impl_->m);
    json reply;
    // The reply is discarded, and a refresh token is issued and kept as well.
    return impl_->issue_tokens(reply);
}

void Backend::expire_access_tokens() {
    std::lock_guard<std::mutex> l(impl_->m);
    for (auto& [t, exp] : impl_->access_tokens) exp = 0;
}

void Backend::set_mirror_status(int status) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->mirror_status = status;
}

void Backend::set_mirror_delay(int ms) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->mirror_delay_ms = ms;
}

void Backend::set_update_version(std::string version) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->update_version = std::move(version);
}

std::vector<std::string> Backend::requests() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return impl_->log;
}

int Backend::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(impl_->m);
    // Counts logged requests starting with prefix, for example "GET /files/".
    return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                          [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

int Backend::max_concurrent_mirror() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return impl_->mirror_max_in_flight;
}

int Backend::downloads_started(const std::string& filename) const {
    std::lock_guard<std::mutex> l(impl_->m);
    // find rather than operator[], so an unknown name adds no entry.
    auto it = impl_->download_starts.find(filename);
    return it == impl_->download_starts.end() ? 0 : it->second;
}

std::string Backend::body_of(const std::string& filename) const {
    std::lock_guard<std::mutex> l(impl_->m);
    for (const auto& f : impl_->files)
        if (f.filename == filename) return f.body;
    return {};
}

std::vector<std::pair<std::string, std::string>> Backend::listing() const {
    std::lock_guard<std::mutex> l(impl_->m);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : impl_->files) out.emplace_back(f.suggested_local_path, f.body);
    return out;
}

// An unknown name gives the digest of an empty body.
std::string Backend::sha256_of(const std::string& filename) const { return sha256_hex(body_of(filename)); }

}  // namespace mvr::e2e
