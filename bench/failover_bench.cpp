// Access-point failover through loopnet: two access points, the first silent. How long after the last
// request the silent one got does the connection report on_join_channel_success (through the second)?
// That is the rotation's own wait (one tick of the waiting state) plus the second access point's answer
// and the drem login. Runs in a network namespace of its own (root only) with loopnet, built with the
// tools, as both access points and the drem server. The figure to read is the "median_ms" counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmo_rtc_api.h"

#include "support/bench_process.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex g_mu;
std::condition_variable g_cv;
int g_joined = 0;
clock_type::time_point g_joined_at;
clock_type::time_point g_last_silent_rx;  // loopnet's last "dropped=silent" request line

void on_join(connection_id_t, uint32_t, int)
{
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_joined;
    g_joined_at = clock_type::now();
    g_cv.notify_all();
}

struct loopnet_proc {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::thread reader;

    bool start()
    {
        if (!bench::spawn_on_pipes({bench::tool_path("loopnet/loopnet"), "--ap", "127.0.0.2", "--ap", "127.0.0.4",
                                    "--drem", "127.0.0.3:9000", "--app-id", "bench"},
                                   &pid, &in, &out))
            return false;
        reader = std::thread([this] { read_lines(); });
        return command("silence ap on\n");
    }
    bool command(const std::string &line) { return write(in, line.data(), line.size()) == (ssize_t)line.size(); }
    void read_lines()
    {
        std::string buf;
        char chunk[4096];
        ssize_t n;
        while ((n = read(out, chunk, sizeof chunk)) > 0) {
            buf.append(chunk, (size_t)n);
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                const std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (line.rfind("rx ap uri=42 ", 0) == 0 && line.find("dropped=silent") != std::string::npos) {
                    std::lock_guard<std::mutex> lock(g_mu);
                    g_last_silent_rx = clock_type::now();
                }
            }
        }
    }
    void stop()
    {
        if (pid < 0) return;
        close(in);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (reader.joinable()) reader.join();
        close(out);
        pid = -1;
    }
};

void BM_FailoverToTheSecondAccessPoint(benchmark::State &state)
{
    if (const std::string why = bench::own_network_namespace(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    loopnet_proc net;
    if (!net.start()) {
        state.SkipWithError("loopnet not found next to the benchmarks (build the tools)");
        net.stop();
        return;
    }
    std::this_thread::sleep_for(500ms);

    velmo_rtc_event_handler_t handler{};
    handler.on_join_channel_success = on_join;
    std::vector<double> ms;
    for (auto _ : state) {
        // A fresh service each time: the one before already knows the second access point works.
        rtc_service_option_t opt{};
        opt.log_cfg.log_disable = true;
        connection_id_t conn = 0;
        const int before = g_joined;
        bool ok = velmo_rtc_init("bench", &handler, &opt) == 0 &&
                  velmo_rtc_set_params(
                      R"({"rtc.local_ap_list":{"ipList":["127.0.0.2","127.0.0.4"],"mode":1}})") == 0 &&
                  velmo_rtc_create_connection(&conn) == 0 &&
                  velmo_rtc_join_channel(conn, "room", 0, nullptr, nullptr) == 0;
        std::unique_lock<std::mutex> lock(g_mu);
        ok = ok && g_cv.wait_for(lock, 20s, [&] { return g_joined > before; });
        const double took = std::chrono::duration<double, std::milli>(g_joined_at - g_last_silent_rx).count();
        lock.unlock();
        velmo_rtc_fini();
        if (!ok) {
            state.SkipWithError("no join through the second access point within 20 s");
            break;
        }
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    net.stop();
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
    }
}
BENCHMARK(BM_FailoverToTheSecondAccessPoint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
