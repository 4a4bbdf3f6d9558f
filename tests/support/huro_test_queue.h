// A message queue of its own for a test, and a log of events that test threads append to and wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "huro_mpq.h"

namespace velmo_test {

// A queue thread; run() executes a function there and returns when it has run.
class test_queue {
   public:
    explicit test_queue(const char *name = "test-q") : qid_(huro_mpq_create(0, 100000, name, nullptr, nullptr, nullptr))
    {
    }
    ~test_queue()
    {
        if (!huro_handle_is_none(qid_)) huro_mpq_destroy_wait(qid_);
    }
    test_queue(const test_queue &) = delete;
    test_queue &operator=(const test_queue &) = delete;

    huro_mpq_t id() const { return qid_; }
    bool ok() const { return !huro_handle_is_none(qid_); }

    int run(const std::function<void()> &fn)
    {
        return huro_mpq_call(qid_, HURO_HANDLE_NONE, "test-run", _trampoline, 1, (uintptr_t)&fn);
    }
    // Queues fn and returns at once; fn must outlive the call.
    int post(const std::function<void()> *fn)
    {
        return huro_mpq_queue(qid_, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "test-post", _trampoline, 1, (uintptr_t)fn);
    }

   private:
    static void _trampoline(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *argv)
    {
        (*reinterpret_cast<const std::function<void()> *>(argv[0]))();
    }
    huro_mpq_t qid_;
};

// Events in the order they happened, across threads.
class event_log {
   public:
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> guard(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(m_);
        return events_;
    }
    // True once pred holds for the events, false after the (generous) time-out.
    bool wait_until(const std::function<bool(const std::vector<std::string> &)> &pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return wait_until([n](const std::vector<std::string> &e) { return e.size() >= n; }, timeout);
    }
    bool wait_for(const std::string &e, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return wait_until([&e](const std::vector<std::string> &v) { return count_of(v, e) > 0; }, timeout);
    }
    static size_t count_of(const std::vector<std::string> &v, const std::string &e)
    {
        size_t n = 0;
        for (const std::string &x : v) n += x == e;
        return n;
    }
    // Only the events that start with prefix, in order.
    std::vector<std::string> with_prefix(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &x : events())
            if (x.rfind(prefix, 0) == 0) out.push_back(x);
        return out;
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

}  // namespace velmo_test
