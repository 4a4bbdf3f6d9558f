// Helpers for tests that run the service: options that keep the log quiet, thread inspection, a way to run
// code on the service thread, and a channel connected to a drem server of the test's own.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "huro_mm.h"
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

}  // namespace velmo_test
