#pragma once
// The task runtime: every task runs on a thread of its own, so a waiting task (a sleep, a
// network wait, a lock) never holds up another. Locks are plain std::mutex. Sleeps go
// through a Clock that tests replace, and end early when the runtime shuts down.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"

namespace mvr {

// A shutdown request that sleeping tasks can wait on.
class StopSource {
public:
    void request_stop();
    bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }
    // Waits `d`; answers false as soon as a stop is requested (true when the time passed).
    bool wait_for(std::chrono::milliseconds d);

private:
    std::atomic<bool> stopped_{false};
    std::mutex m_;
    std::condition_variable cv_;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Unix seconds (UTC).
    virtual std::int64_t now_unix() = 0;
    // Waits `d` or until `stop` is requested; answers false when stopped.
    virtual bool sleep_for(std::chrono::milliseconds d, StopSource& stop) = 0;
};

// The system clock and real sleeps.
std::shared_ptr<Clock> system_clock();

class Runtime {
public:
    explicit Runtime(std::shared_ptr<Clock> clock = system_clock());
    ~Runtime();  // shuts down
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `task` on a thread of its own; answers false (and runs nothing) after shutdown.
    // A task that throws is logged and ends; nothing else is affected.
    bool spawn(std::string name, std::function<void()> task);

    // Sleeps through the clock; answers false when the runtime is shutting down.
    bool sleep_for(std::chrono::milliseconds d) { return clock_->sleep_for(d, stop_); }
    std::int64_t now_unix() { return clock_->now_unix(); }
    Clock& clock() { return *clock_; }
    std::shared_ptr<Clock> shared_clock() const { return clock_; }
    bool stopping() const { return stop_.stop_requested(); }

    // Runs at shutdown, before the tasks are joined (for example cancelling transfers).
    void on_shutdown(std::function<void()> hook);
    // Requests the stop, runs the hooks and waits for every task to end. Idempotent.
    void shutdown();
    // Tasks started and not yet ended.
    std::size_t running() const;

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Tasks and hooks, under one lock; the stop is requested under it too, so that no task
    // is added to the list once shutdown has taken it.
    struct Tasks {
        std::list<Task> started;
        std::vector<std::function<void()>> hooks;
    };
    static void reap(std::list<Task>& started);

    std::shared_ptr<Clock> clock_;
    StopSource stop_;
    Guarded<Tasks> tasks_;
};

}  // namespace mvr
