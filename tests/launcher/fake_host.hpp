// A Host that records what the launcher's work asks of its window shell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/host.hpp"

namespace vantorel::launcher::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;  // compact JSON
    bool busy = false;    // Busy when it was emitted
};

class FakeHost : public Host {
public:
    void emit(std::string_view event, const JsonValue& payload) override {
        std::string text;
        write_json_compact(payload, false, text);
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), text, busy.load()});
        changed_.notify_all();
    }
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
        changed_.notify_all();
    }
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
    }
    bool window_exists() const override { return window_.load(); }
    Result<void> create_window(const std::string& script) override {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
        if (refuse_window) return fail("no display");
        window_.store(true);
        return {};
    }
    void destroy_window() override { window_.store(false); }

    bool refuse_window = false;
    void set_window(bool exists) { window_.store(exists); }

    // Waits until the condition over the recorded state holds, or the time ran out.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }
    // Runs the posted tasks, as the window's thread would.
    void run_tasks() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

    std::vector<RecordedEvent> events() const { std::lock_guard lock(mutex_); return events_; }
    std::vector<int> exits() const { std::lock_guard lock(mutex_); return exits_; }
    std::vector<std::string> scripts() const { std::lock_guard lock(mutex_); return scripts_; }
    std::size_t tasks() const { std::lock_guard lock(mutex_); return tasks_.size(); }

    // Unlocked views for `wait_for` conditions, which run under the lock.
    const std::vector<RecordedEvent>& events_locked() const { return events_; }
    const std::vector<int>& exits_locked() const { return exits_; }
    std::size_t tasks_locked() const { return tasks_.size(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<int> exits_;
    std::vector<std::string> scripts_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> window_{false};
};

}  // namespace vantorel::launcher::testing
