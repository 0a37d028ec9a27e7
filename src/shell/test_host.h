/*
 * Both doubles turn quit into a thrown QuitCalled carrying the exit code, so a test can catch the
 * end of the program instead of ending. show_notification on each records through notify and
 * answers that the notice was shown. Each host guards its lists with its own mutex `m`, since
 * tasks may call it from other threads. LogCapture, further down, installs the program's logging
 * into a folder and reads every file in it back as one text.
 */
#pragma once
// Shell hosts for tests. RecordingHost records events, window requests, opened folders and
// URLs and notifications in one list and runs tasks on threads that wait() joins; InlineHost
// keeps events, openings and notices apart and runs each task to its end at once.

#include "shell/shell_host.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mvr::test {

// `code` is the exit code that quit was called with, for tests to compare.
struct QuitCalled : std::runtime_error {
    explicit QuitCalled(int c) : std::runtime_error("quit"), code(c) {}
    int code;
};

class RecordingHost : public ShellHost {
public:
    // A joinable std::thread calls terminate when destroyed, so every task is joined before the
    // host goes.
    ~RecordingHost() override { wait(); }

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("emit " + event + " " + payload.dump());
    }
    void show_main_window() override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("show");
    }
    Result<void> open_folder(const std::filesystem::path& folder) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("open " + folder.string());
        if (fail_open) return AppError::io("no handler");
        return ok();
    }
    Result<void> open_url(const std::string& url) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("url " + url);
        return ok();
    }
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("notify " + title + ": " + body);
    }
    std::optional<std::string> show_notification(const std::string& title, const std::string& body) override {
        notify(title, body);
        return std::nullopt;
    }
    // The thread starts running at once; only its handle is stored, under the lock.
    void spawn(std::function<void()> task) override {
        std::lock_guard<std::mutex> l(m);
        threads.emplace_back(std::move(task));
    }
    [[noreturn]] void quit(int code) override { throw QuitCalled(code); }

    // Joins every task started so far (and those they start).
    void wait() {
        // Joined tasks may spawn more, so the loop repeats until a swap finds none. The list is
        // swapped out under the lock and joined outside it. A spawning task needs the lock, so
        // joining while holding it could deadlock.
        while (true) {
            std::vector<std::thread> ts;
            {
                std::lock_guard<std::mutex> l(m);
                ts.swap(threads);
            }
            if (ts.empty()) return;
            for (auto& t : ts) t.join();
        }
    }
    // It waits first, so the copy includes whatever the tasks logged.
    std::vector<std::string> entries() {
        wait();
        std::lock_guard<std::mutex> l(m);
        return log;
    }

    bool fail_open = false;
    std::mutex m;
    std::vector<std::string> log;
    std::vector<std::thread> threads;
};

class InlineHost : public ShellHost {
public:
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard<std::mutex> l(m);
        events.push_back(event + " " + payload.dump());
    }
    // The payload text is stored as given; the base version would parse it first.
    void emit_json_text(const std::string& event, const std::string& payload) override {
        std::lock_guard<std::mutex> l(m);
        events.push_back(event + " " + payload);
    }
    void show_main_window() override {}
    Result<void> open_folder(const std::filesystem::path& folder) override { return opened_one(folder.string()); }
    Result<void> open_url(const std::string& url) override { return opened_one(url); }
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard<std::mutex> l(m);
        notices.push_back(title + " | " + body);
    }
    std::optional<std::string> show_notification(const std::string& title, const std::string& body) override {
        notify(title, body);
        return std::nullopt;
    }
    // Runs on the caller's thread before returning, so effects are visible at once. A task that
    // spawns runs its child nested inside it.
    void spawn(std::function<void()> task) override { task(); }
    [[noreturn]] void quit(int code) override { throw QuitCalled(code); }

    std::mutex m;
    std::vector<std::string> events, opened, notices;
    std::optional<AppError> opener_error;  // what opening a folder or a URL answers, if set

private:
    // The attempt is recorded before any error is returned, so failed openings are still listed.
    Result<void> opened_one(const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        opened.push_back(what);
        if (opener_error) return *opener_error;
        return ok();
    }
};

}  // namespace mvr::test

#include "shell/logging.h"

#include <fstream>
#include <sstream>

namespace mvr::test {

// Sends every log line to a daily file in folder (filter as given) and reads it back.
class LogCapture {
public:
    // It installs the global logging setup, without console colour, so each capture replaces
    // whatever logging was installed before.
    LogCapture(const std::filesystem::path& folder, const char* filter = "debug") : folder_(folder) {
        logs::LoggingSetup s;
        s.filter = logs::LogFilter::from_env_value(filter);
        s.log_folder = folder;
        s.console_colour = false;
        s.console = stderr;
        logs::install_logging(s);
    }
    std::string text() const {
        std::string all;
        // Files are read in directory-iteration order, so lines from different daily files may
        // come in any order.
        for (const auto& e : std::filesystem::directory_iterator(folder_)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::filesystem::path folder_;
};

}  // namespace mvr::test
