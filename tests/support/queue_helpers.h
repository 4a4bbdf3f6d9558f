// Running test code on a platform queue, and waiting for what callbacks report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "huro_mpq.h"

namespace velmo_test {

// Runs fn on queue q and returns when it has run.
void run_on(huro_mpq_t q, const std::function<void()> &fn);

// A queue with its own thread for the length of a test.
class test_queue {
   public:
    explicit test_queue(const char *name);
    ~test_queue();
    huro_mpq_t id() const { return id_; }
    void run(const std::function<void()> &fn) const { run_on(id_, fn); }

   private:
    huro_mpq_t id_;
};

// A value that callbacks set on other threads and a test waits for.
template <typename T>
class waitable {
   public:
    void update(const std::function<void(T &)> &change)
    {
        std::lock_guard<std::mutex> lock(mu_);
        change(value_);
        cv_.notify_all();
    }
    // Waits until pred holds (true) or the limit passes (false).
    bool wait_for(const std::function<bool(const T &)> &pred, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return pred(value_); });
    }
    T get()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    T value_{};
};

}  // namespace velmo_test
