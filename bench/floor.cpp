// The floor of a first cycle: the same work as ours done by the plain libraries in one run.
// For each file of a list, libcurl receives the body (one keep-alive connection, HTTP/1.1),
// OpenSSL hashes it as it comes and the digest is checked, the bytes are written to the
// file's path under a folder, and one row is committed to a SQLite store in that folder
// (the store's table, one autocommit INSERT), file after file as a first cycle does them.
//
// Usage: mvr_bench_floor CA_FILE LIST DIR, LIST holding lines "url<TAB>relative path<TAB>sha256".
// Prints one line: "floor <total s> receive <s> hash <s> write <s> commit <s>" in clock time,
// receive being the time outside the other three, then "cpu <s> hash <s> write <s> commit <s>"
// in this thread's processor time.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Item {
    std::string url, path, sha256;
};

// Clock time and this thread's processor time of each part.
struct Part {
    Clock::duration clock{};
    std::int64_t cpu_ns = 0;
};
struct Totals {
    Part hash, write, commit;
};

std::int64_t cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <typename F>
auto timed(Part& into, F call) {
    const std::int64_t c0 = cpu_ns();
    const auto t0 = Clock::now();
    auto r = call();
    into.clock += Clock::now() - t0;
    into.cpu_ns += cpu_ns() - c0;
    return r;
}

struct Body {
    EVP_MD_CTX* md = nullptr;
    int fd = -1;
    bool failed = false;
    Totals* totals = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& b = *static_cast<Body*>(user);
    const size_t len = size * n;
    timed(b.totals->hash, [&] { return EVP_DigestUpdate(b.md, data, len); });
    const bool written = timed(b.totals->write, [&] {
        for (size_t done = 0; done < len;) {
            const ssize_t w = ::write(b.fd, data + done, len - done);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    });
    if (!written) {
        b.failed = true;
        return 0;
    }
    return len;
}

std::string hex(const unsigned char* p, unsigned int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double secs(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: mvr_bench_floor CA_FILE LIST DIR\n";
        return 2;
    }
    std::vector<Item> items;
    {
        std::ifstream in(argv[2]);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Item it;
            if (std::getline(fields, it.url, '\t') && std::getline(fields, it.path, '\t') &&
                std::getline(fields, it.sha256))
                items.push_back(std::move(it));
        }
    }
    const fs::path dir = argv[3];
    fs::create_directories(dir);

    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "floor.db").c_str(), &db) != SQLITE_OK) return 2;
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS synced_files (file_id TEXT PRIMARY KEY, local_path TEXT NOT NULL, "
                 "sha256 TEXT NOT NULL, outcome TEXT NOT NULL, updated_at TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO synced_files VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, nullptr);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_CAINFO, argv[1]);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    EVP_MD_CTX* md = EVP_MD_CTX_new();

    Totals totals;
    fs::path made;
    const std::int64_t c0 = cpu_ns();
    const auto t0 = Clock::now();
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const fs::path target = dir / it.path;
        Body b{md, -1, false, &totals};
        b.fd = timed(totals.write, [&] {
            if (target.parent_path() != made) {
                fs::create_directories(target.parent_path());
                made = target.parent_path();
            }
            return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        });
        if (b.fd < 0) return 2;
        timed(totals.hash, [&] { return EVP_DigestInit_ex(md, EVP_sha256(), nullptr); });
        curl_easy_setopt(easy, CURLOPT_URL, it.url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &b);
        const CURLcode rc = curl_easy_perform(easy);
        const bool closed = timed(totals.write, [&] { return ::close(b.fd) == 0; });
        const bool same = timed(totals.hash, [&] {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_DigestFinal_ex(md, digest, &len);
            return hex(digest, len) == it.sha256;
        });
        if (rc != CURLE_OK || b.failed || !closed || !same) {
            std::cerr << it.url << ": " << (rc != CURLE_OK ? curl_easy_strerror(rc) : "not written or not the digest")
                      << "\n";
            return 1;
        }
        const int step = timed(totals.commit, [&] {
            const std::string id = "id-" + std::to_string(i);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, target.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, it.sha256.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, "downloaded", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, "2026-01-01T00:00:00.123456+00:00", -1, SQLITE_STATIC);
            const int r = sqlite3_step(insert);
            sqlite3_reset(insert);
            return r;
        });
        if (step != SQLITE_DONE) {
            std::cerr << "commit: " << sqlite3_errmsg(db) << "\n";
            return 1;
        }
    }
    const auto total = Clock::now() - t0;
    EVP_MD_CTX_free(md);
    curl_easy_cleanup(easy);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    const std::int64_t cpu = cpu_ns() - c0;
    const auto& [hash, write, commit] = totals;
    std::printf("floor %.6f receive %.6f hash %.6f write %.6f commit %.6f cpu %.6f hash %.6f write %.6f commit %.6f\n",
                secs(total), secs(total - hash.clock - write.clock - commit.clock), secs(hash.clock), secs(write.clock),
                secs(commit.clock), secs(cpu), secs(hash.cpu_ns), secs(write.cpu_ns), secs(commit.cpu_ns));
    return 0;
}
