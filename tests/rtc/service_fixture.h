// Helpers for tests that run the service: options that keep the log quiet, thread inspection, a way to run
// code on the service thread, a gate that holds the application's callback thread, and a channel connected to a
// drem server of the test's own.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_mpq_timer.h"
#include "rtc_ap.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_service.h"
#include "transport/rtc_transport.h"
#include "velmo_rtc_api.h"

namespace velmo_test {

// Gives an access-point entry one resolved IPv4 address, as a finished name resolution would.
inline void give_address(ap_server *ap, const char *ip)
{
    huro_free(ap->addrs);
    ap->addrs = static_cast<huro_sk_addrinfo_t *>(huro_calloc(1, sizeof(huro_sk_addrinfo_t)));
    ap->addrs[0].sk_af = AF_INET;
    ap->addrs[0].sk_addr.in.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &ap->addrs[0].sk_addr.in.sin_addr);
    ap->addrs[0].sk_addr_len = sizeof(struct sockaddr_in);
    ap->addrs_count = 1;
}

// On the service thread, for a channel prepared to join: its own timer stopped (the test drives it) and its
// transport connected to a drem server on 127.0.0.1:`port`, a UDP socket of the test's.
inline void connect_to_loopback_drem(rtc_channel_t *ch, uint16_t port)
{
    huro_mpq_kill_timer(ch->timer);
    ch->timer = HURO_HANDLE_NONE;
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    ASSERT_NE(nullptr, channel_find_or_add_drem_server(ch, reinterpret_cast<const uint8_t *>(&ip), 4, htons(port),
                                                       nullptr, DREM_SERVER_ZELK));
    channel_try_next_drem(ch);
    ASSERT_TRUE(transport_is_connected(ch->trans));
}

inline rtc_service_option_t quiet_options()
{
    rtc_service_option_t opt{};
    opt.area_code = 0;
    opt.log_cfg.log_disable = true;
    return opt;
}

inline std::string current_thread_name()
{
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Threads of this process whose name is `name`.
inline int threads_named(const std::string &name)
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) ++n;
    }
    closedir(dir);
    return n;
}

// Polls `cond` every 5 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs fn(service) on the service thread and waits for it.
inline int on_service(const std::function<void(rtc_service_t *)> &fn)
{
    auto tramp = [](rtc_service_t *service, void *arg) {
        (*static_cast<const std::function<void(rtc_service_t *)> *>(arg))(service);
    };
    return service_test_run(tramp, const_cast<std::function<void(rtc_service_t *)> *>(&fn));
}

// Holds the application's callback thread: hold() queues a record whose consumer waits until open(); the
// records queued behind it wait with it. One gate at a time (its consumer finds it through a static).
class callback_gate {
public:
    // Service thread: queues the holding record to `cb_q`.
    int hold(huro_mpq_t cb_q)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            open_ = entered_ = false;
        }
        current() = this;
        return huro_mpq_queue_data(cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "callback gate", _held, 0, nullptr);
    }
    // Waits until the callback thread is held, then lets it go on: false when it never got there.
    bool open(std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
    {
        std::unique_lock<std::mutex> g(lock_);
        const bool entered = cv_.wait_for(g, limit, [this] { return entered_; });
        open_ = true;
        cv_.notify_all();
        return entered;
    }

private:
    static callback_gate *&current()
    {
        static callback_gate *g = nullptr;
        return g;
    }
    static void _held(const huro_ts_t *, huro_refobj_t, size_t, void *)
    {
        callback_gate *self = current();
        std::unique_lock<std::mutex> g(self->lock_);
        self->entered_ = true;
        self->cv_.notify_all();
        self->cv_.wait(g, [self] { return self->open_; });
    }
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false, entered_ = false;
};

}  // namespace velmo_test
