#pragma once
// A stand-in for the platform backend, for the end-to-end tests: the sign-in endpoints with
// rotating refresh tokens and expiring access tokens, both mirror endpoints with cursor
// paging, the file downloads with switchable faults, and the update description. It listens
// on HTTPS on 127.0.0.1 with the test CA's server certificate.
//
// Besides the C++ calls, every switch is reachable over HTTPS under /__control/ so that a
// shell script can drive the program against it (see backend_main.cpp).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mvr::e2e {

enum class Fault {
    None,
    Reset,        // sends half the body, then drops the connection
    WrongSize,    // sends a body one block shorter than the announced size
    WrongDigest,  // sends the announced size with one byte changed
    Slow,         // sends the body in pieces of kSlowPieceBytes after a kSlowPause each (completes)
    Stall,        // sends half the body, then sends nothing until released or stopped
    Status500,
    Status404,
};

// The pace of Fault::Slow: at most this many bytes per pause.
inline constexpr std::size_t kSlowPieceBytes = 8192;
inline constexpr std::chrono::milliseconds kSlowPause{40};

std::optional<Fault> fault_from_name(const std::string& name);
std::string fault_name(Fault f);

struct RemoteFile {
    std::string file_id;  // UUID text
    std::string job_id;
    std::string codice;
    std::string form_nome;
    std::string filename;
    std::string kind = "stl";      // job files
    std::string tipo = "referto";  // partner outputs
    std::string partner_nome;      // partner outputs
    std::string stato = "in_lavorazione";
    std::string created_at = "2026-12-15T09:30:00+00:00";
    std::string suggested_local_path;
    std::string body;
    bool partner = false;
    bool announce_sha = true;
    std::optional<std::int64_t> announced_size;  // default: the body's length
    Fault fault = Fault::None;
    int fault_times = -1;  // how many downloads the fault hits; -1 every one
};

struct BackendOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string cert_file;
    std::string key_file;
    std::string email = "tecnico@lab1.example";
    std::string password = "Segreto-2026";
    std::string tenant_slug = "lab1";
    std::string nome = "Laboratorio Uno";
    std::int64_t expires_in = 3600;
    std::size_t page_size = 2;
    // Holds latest.json and its archive (from scripts/package.sh), or package.tar.gz and
    // package.tar.gz.minisig, whose description the stand-in writes itself.
    std::string update_dir;
};

class Backend {
public:
    explicit Backend(BackendOptions options);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Starts listening; false when the port cannot be bound or the certificate not read.
    // After a stop it listens on the same port again, with its files, tokens and counts kept.
    bool start();
    // Returns once every thread that served has ended.
    void stop();
    int port() const;
    std::string base_url() const;  // https://127.0.0.1:<port>

    // Files and their faults.
    void clear_files();
    RemoteFile& add_file(RemoteFile f);  // fills id, url fields left empty
    void set_fault(const std::string& filename, Fault fault, int times = -1);
    void release_stalls();
    // The standard set: three jobs with five job files of mixed kinds, one partner output.
    void load_standard_fixture();
    // One file of `bytes` bytes more, in job "BG99Z".
    void add_big_file(std::size_t bytes);
    // Replaces the files and the page size with those of a laboratory described in a JSON
    // file (see tests/e2e/sample-lab.json); false with `error` set when it cannot be read.
    bool load_lab(const std::string& path, std::string& error);

    // Session switches.
    void set_expires_in(std::int64_t seconds);
    std::string issue_access_token();              // a live access token, as a sign-in would give
    void expire_access_tokens();                   // every issued access token is refused from now on
    void set_mirror_status(int status);            // 0: normal; else both mirrors answer this status
    void set_mirror_delay(int ms);                 // every mirror page waits this long before answering
    void set_update_version(std::string version);  // empty: no update (204)

    // Observations.
    std::vector<std::string> requests() const;  // "METHOD path?query" in arrival order
    int count(const std::string& prefix) const;
    int max_concurrent_mirror() const;  // most jobs-mirror page requests in flight at once
    int downloads_started(const std::string& filename) const;
    std::string body_of(const std::string& filename) const;
    // Every listed file as (suggested local path, content).
    std::vector<std::pair<std::string, std::string>> listing() const;
    std::string sha256_of(const std::string& filename) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(const std::string& data);
// Deterministic bytes: the same seed and size give the same content.
std::string make_content(std::size_t bytes, std::uint32_t seed);

}  // namespace mvr::e2e
