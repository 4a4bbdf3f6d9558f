// How long after a network change (the platform's route-change event) does a joined connection get
// on_rejoin_channel_success, with loopnet answering on loopback? Runs in a network namespace of its own
// (root only) with loopnet (built with the tools) as the access point and drem server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "huro_mpq.h"
#include "rtc_service.h"
#include "velmo_rtc_api.h"

#include "support/bench_process.h"

// Passed to posix_spawn so that loopnet inherits this process's environment.
extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The callbacks and wait_count share g_mu, so a count that changes and notifies between the
// predicate check and the sleep is not lost.
std::mutex g_mu;
std::condition_variable g_cv;
// Both counts only grow; the loop compares g_rejoined against a value taken before each event.
int g_joined = 0;
int g_rejoined = 0;

void on_join(connection_id_t, uint32_t, int)
{
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_joined;
    g_cv.notify_all();
}

void on_rejoin(connection_id_t, uint32_t, int)
{
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_rejoined;
    g_cv.notify_all();
}

// The predicate is checked under g_mu before any sleep, so a callback that already fired counts at
// once. Returns false only if the limit passes first. The counter is passed by reference, so each
// check reads its current value.
bool wait_count(const int &counter, int at_least, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(g_mu);
    return g_cv.wait_for(lock, limit, [&] { return counter >= at_least; });
}

// The platform's route-change event, as the route monitor hands it to the service queue.
void _route_changed(const huro_ts_t *, huro_refobj_t, uintptr_t, uintptr_t *)
{
    // Without a current service the event is dropped, and the benchmark then sees no rejoin within
    // its limit.
    rtc_service_t *service = service_current();
    if (service == nullptr) return;
    const huro_def_rt_t routes = service->def_rt;
    // The same copied routes are passed as both arguments.
    rtc_service_handle_net_events(HURO_NET_EV_NET_UP_CHANGED, service, &routes, &routes);
}

// loopnet with its standard input held open (it ends when that closes) and its output discarded.
pid_t start_loopnet(int *stdin_fd)
{
    const std::string path = bench::tool_path("loopnet/loopnet");
    // A missing or non-executable tool returns -1, which the caller turns into a skip message.
    if (access(path.c_str(), X_OK) != 0) return -1;
    int in[2];
    if (pipe(in) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads its standard input from the pipe and closes its copy of the write end.
    // loopnet then sees end of input only when this process closes in[1].
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {path.c_str(), "--ap", "127.0.0.2", "--drem", "127.0.0.3:9000", "--app-id", "bench", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent keeps only the write end, whether or not the spawn succeeded.
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return -1;
    }
    *stdin_fd = in[1];
    return pid;
}

void BM_RejoinAfterNetworkChange(benchmark::State &state)
{
    if (const std::string why = bench::own_network_namespace(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    int net_in = -1;
    const pid_t net = start_loopnet(&net_in);
    if (net < 0) {
        state.SkipWithError("loopnet not found next to the benchmarks (build the tools)");
        return;
    }
    // loopnet's output is discarded, so there is no readiness line to wait for, only this fixed
    // pause.
    std::this_thread::sleep_for(500ms);

    velmo_rtc_event_handler_t handler{};
    handler.on_join_channel_success = on_join;
    handler.on_rejoin_channel_success = on_rejoin;
    rtc_service_option_t opt{};
    opt.log_cfg.log_disable = true;
    connection_id_t conn = 0;
    // Each step runs only if the previous one returned 0. The chain ends with up to 10 s for the
    // first join.
    bool ready = velmo_rtc_init("bench", &handler, &opt) == 0 &&
                 velmo_rtc_set_params(R"({"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}})") == 0 &&
                 velmo_rtc_create_connection(&conn) == 0 &&
                 velmo_rtc_join_channel(conn, "room", 0, nullptr, nullptr) == 0 && wait_count(g_joined, 1, 10s);
    // On failure the loop is skipped, but the shutdown below still runs.
    if (!ready) state.SkipWithError("the connection did not join through loopnet");

    while (ready && state.KeepRunning()) {
        // Each iteration waits for one more rejoin than had arrived before its event was posted.
        const int before = g_rejoined;
        const auto t0 = clock_type::now();
        // Timing starts before the post, so the queue delay is part of the measured time.
        huro_mpq_call(service_queue(), HURO_HANDLE_NONE, "route_changed", _route_changed, 0);
        if (!wait_count(g_rejoined, before + 1, 10s)) {
            state.SkipWithError("no rejoin within 10 s");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    // The service is stopped first. Closing loopnet's input ends it, and SIGTERM plus waitpid make
    // sure it is gone and reaped.
    velmo_rtc_fini();
    close(net_in);
    kill(net, SIGTERM);
    waitpid(net, nullptr, 0);
}
BENCHMARK(BM_RejoinAfterNetworkChange)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
