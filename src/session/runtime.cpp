/*
 * Runs each task on a thread of its own and shares one stop flag between the tasks and the sleeps.
 * spawn starts a thread under the task lock and records a done flag that the thread sets on exit;
 * each later spawn joins the threads whose flag is set. shutdown requests the stop under that same
 * lock, takes the task list and the hooks, runs the hooks and then joins. Sleeps wait on
 * StopSource::wait_for, so a stop wakes them at once.
 */
#include "session/runtime.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "base/log_escape.h"

namespace mvr {

void StopSource::request_stop() {
    {
        // The flag is set while the mutex is held, so a waiter that has just tested the predicate
        // cannot miss the notify that follows.
        std::lock_guard lk(m_);
        stopped_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

bool StopSource::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    // With a predicate, wait_for answers the predicate's final value: a stop gives true, which is
    // negated to false, and a timeout gives true.
    return !cv_.wait_for(lk, d, [&] { return stopped_.load(std::memory_order_acquire); });
}

namespace {
class SystemClock final : public Clock {
public:
    std::int64_t now_unix() override {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    bool sleep_for(std::chrono::milliseconds d, StopSource& stop) override { return stop.wait_for(d); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

Runtime::Runtime(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::string name, std::function<void()> task) {
    auto tasks = tasks_.lock();
    // Tested under the task lock, which shutdown also holds while it requests the stop, so no
    // thread joins the list after shutdown has taken it.
    if (stop_.stop_requested()) return false;
    // Joins the tasks that have ended, so the list does not grow with every spawn.
    reap(tasks->started);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread th([name = std::move(name), task = std::move(task), done] {
        try {
            task();
        } catch (const std::exception& e) {
            spdlog::error("task {} terminato: {}", name, log_escape(e.what()));
        } catch (...) {
            spdlog::error("task {} terminato", name);
        }
        // Reached whether the task returned or threw.
        done->store(true, std::memory_order_release);
    });
    tasks->started.push_back(Task{std::move(th), std::move(done)});
    return true;
}

void Runtime::reap(std::list<Task>& started) {
    for (auto it = started.begin(); it != started.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = started.erase(it);
        } else {
            ++it;
        }
    }
}

void Runtime::on_shutdown(std::function<void()> hook) { tasks_.lock()->hooks.push_back(std::move(hook)); }

void Runtime::shutdown() {
    std::list<Task> tasks;
    std::vector<std::function<void()>> hooks;
    {
        auto held = tasks_.lock();
        stop_.request_stop();
        tasks.swap(held->started);
        hooks.swap(held->hooks);
    }
    for (auto& h : hooks) h();
    // A task that calls shutdown cannot join its own thread, so that thread is detached instead.
    for (auto& t : tasks)
        if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id())
            t.thread.join();
        else if (t.thread.joinable())
            t.thread.detach();
}

std::size_t Runtime::running() const {
    auto tasks = tasks_.lock();
    std::size_t n = 0;
    for (const auto& t : tasks->started)
        if (!t.done->load(std::memory_order_acquire)) ++n;
    return n;
}

}  // namespace mvr
