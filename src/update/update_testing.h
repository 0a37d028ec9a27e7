#pragma once
// Fixtures shared by the self-update tests: minisign keys and signatures made at test time
// with the minisign tool, an HTTPS server on 127.0.0.1 with the test certificate, and an
// update source on such a server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/concat.h"
#include "support/temp_dir.h"
#include "update/release.h"
#include "update/updater.h"

namespace mvr::update::testing {

inline std::string keys_dir() {
    const char* k = std::getenv("MVR_TEST_KEYS");
    return k ? k : "";
}
#define MVR_NEED_TEST_KEYS() \
    if (::mvr::update::testing::keys_dir().empty()) GTEST_SKIP() << "MVR_TEST_KEYS is not set"

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The whole content of an open file, read without moving its offset.
inline std::string read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}
inline void write_bytes(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}
inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string q(const std::filesystem::path& p) { return concat("'", p.string(), "'"); }

// A minisign key pair made now, without a password.
struct SigningKey {
    test::TempDir dir{"mvr-update-key"};
    std::filesystem::path pub = dir / "k.pub";
    std::filesystem::path sec = dir / "k.key";
    SigningKey() {
        std::string cmd = "minisign -G -W -p " + q(pub) + " -s " + q(sec) + " </dev/null >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    }
    std::string pub_base64() const { return base64(read_text(pub)); }
    // The Base64 text of a minisign signature of `data` (legacy: the "Ed" form).
    std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "test") const {
        auto file = dir / "pkg";
        auto sig = dir / "pkg.minisig";
        write_bytes(file, data);
        std::filesystem::remove(sig);
        std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(sec) + " -m " + q(file) +
                          " -x " + q(sig) + " -t '" + comment + "' </dev/null >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
        return base64(read_text(sig));
    }
};

// An HTTPS server on 127.0.0.1 with the test certificate; routes are added before start().
class HttpsServer {
public:
    HttpsServer() : server_((keys_dir() + "/server.pem").c_str(), (keys_dir() + "/server.key").c_str()) {}
    ~HttpsServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::SSLServer& routes() { return server_; }
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("bind failed");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string ca_file() const { return keys_dir() + "/ca.pem"; }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

// An update source on 127.0.0.1: "/desktop/latest.json" answers the release text (204 while
// it is empty) and "/pkg" the package bytes. Both may change while the server runs.
class ReleaseSource {
public:
    ReleaseSource() {
        server_.routes().Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_);
            if (release_.empty()) {
                res.status = 204;
                return;
            }
            res.set_content(release_, "application/json");
        });
        server_.routes().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_);
            res.set_content(package_, "application/octet-stream");
        });
        server_.start();
    }
    void set(std::string release, std::string package) {
        std::lock_guard lock(m_);
        release_ = std::move(release);
        package_ = std::move(package);
    }
    void set_release(std::string release) {
        std::lock_guard lock(m_);
        release_ = std::move(release);
    }
    std::string package_url() const { return server_.url("/pkg"); }
    // An updater at version 0.2.9 that asks this source and trusts the signer's key.
    UpdaterConfig updater_config() const {
        UpdaterConfig c;
        c.endpoints = {server_.url("/desktop/latest.json")};
        c.pubkey = signer.pub_base64();
        c.current_version = "0.2.9";
        c.platform_keys = this_platform_keys();
        c.http.ca_file = server_.ca_file();
        return c;
    }

    SigningKey signer;

private:
    HttpsServer server_;
    std::mutex m_;
    std::string release_, package_;
};

}  // namespace mvr::update::testing
