#pragma once
// A plain-HTTP server on 127.0.0.1 (a free port) that counts its requests, for tests of
// what must never go out in clear. "/up" answers a redirect to `redirect_to`; every other
// path answers "in clear".
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace mvr::test {

struct PlainHttpServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> hits{0};
    std::string redirect_to;

    PlainHttpServer() {
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/up") return res.set_redirect(redirect_to);
            ++hits;
            res.set_content("in clear", "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~PlainHttpServer() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace mvr::test
