// Peer visibility through loopnet: how long after a newcomer's drem login does a member already in the channel
// see it (on_user_joined), and how long until the newcomer sees that member? The member (A) is a velmo_client
// process; the newcomer (B) is this process (one SDK client per process), started afresh each round with a new
// uid, so its login is timed by its own on_join_channel_success. loopnet plays the access point and the drem
// server. A sees B by the peer state B broadcasts at its login (A's line is read through a pipe, so the figure
// is an upper bound); B sees A at A's next periodic peer state (every 3 s), since loopnet replays no states to
// newcomers. Runs in a network namespace of its own (root only), with loopnet and velmo_client from the same
// build's tools. The figures to read are the counters "a_sees_b_median_ms" (also the iteration time),
// "b_sees_a_median_ms" and "b_init_to_a_sees_median_ms" (B's whole road: init, zelk, login, peer state, relay).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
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
bool g_a_joined = false;
uint32_t g_b_uid = 0;                                     // the newcomer of this round
std::map<uint32_t, clock_type::time_point> g_login_at;    // B's on_join_channel_success, by B's uid
std::map<uint32_t, clock_type::time_point> g_a_sees_at;   // A's on_user_joined line, by B's uid
std::map<uint32_t, clock_type::time_point> g_b_sees_at;   // B's on_user_joined(A), by B's uid
std::map<uint32_t, bool> g_b_gone;                        // A's on_user_offline line, by B's uid

constexpr uint32_t kUidA = 1;
constexpr int kRounds = 8;

void _note(std::map<uint32_t, clock_type::time_point> &at, uint32_t uid)
{
    std::lock_guard<std::mutex> lock(g_mu);
    at.emplace(uid, clock_type::now());
    g_cv.notify_all();
}

// A program with its standard input and output on pipes; every output line goes to `on_line`.
struct child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::thread reader;

    bool start(const std::vector<std::string> &args, std::function<void(const std::string &)> on_line)
    {
        if (!bench::spawn_on_pipes(args, &pid, &in, &out)) return false;
        reader = std::thread([this, on_line] {
            std::string buf;
            char chunk[4096];
            ssize_t got;
            while ((got = read(out, chunk, sizeof chunk)) > 0) {
                buf.append(chunk, (size_t)got);
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    on_line(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                }
            }
        });
        return true;
    }
    bool send(const std::string &line)
    {
        const std::string l = line + "\n";
        return write(in, l.data(), l.size()) == (ssize_t)l.size();
    }
    // Closes its input (velmo_client then leaves, stops its service and exits); killed when it lingers.
    void stop(int signal_if_stuck)
    {
        if (pid < 0) return;
        close(in);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (pid > 0) {
            kill(pid, signal_if_stuck);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (reader.joinable()) reader.join();
        close(out);
    }
};

uint32_t _number_after(const std::string &line, const std::string &key)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(line.c_str() + at + key.size(), nullptr, 10));
}

double _median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PeerVisibleAfterLogin(benchmark::State &state)
{
    if (const std::string why = bench::own_network_namespace(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const char *params = R"({"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}})";
    bool ready = false;
    child net;
    const bool net_started = net.start({bench::tool_path("loopnet/loopnet"), "--ap", "127.0.0.2", "--drem",
                                        "127.0.0.3:9000", "--app-id", "bench"},
                                       [&](const std::string &line) {
                                           if (line.rfind("ready", 0) != 0) return;
                                           std::lock_guard<std::mutex> lock(g_mu);
                                           ready = true;
                                           g_cv.notify_all();
                                       });
    child a;
    const std::string a_log_dir = "/tmp/velmo-peer-bench-" + std::to_string(getpid());
    const bool a_started =
        net_started && a.start({bench::tool_path("velmo_client/velmo_client"), "--log-dir", a_log_dir,
                                "--log-level", "4"},
                               [](const std::string &line) {
            if (line.rfind("event join_success conn=1 ", 0) == 0) {
                std::lock_guard<std::mutex> lock(g_mu);
                g_a_joined = true;
                g_cv.notify_all();
            } else if (line.rfind("event user_joined conn=1 ", 0) == 0) {
                _note(g_a_sees_at, _number_after(line, " uid="));
            } else if (line.rfind("event user_offline conn=1 ", 0) == 0) {
                std::lock_guard<std::mutex> lock(g_mu);
                g_b_gone[_number_after(line, " uid=")] = true;
                g_cv.notify_all();
            }
        });
    if (!a_started) {
        state.SkipWithError("loopnet or velmo_client not found next to the benchmarks (build the tools)");
        a.stop(SIGKILL);
        net.stop(SIGTERM);
        return;
    }
    bool ok = false;
    {
        std::unique_lock<std::mutex> lock(g_mu);
        ok = g_cv.wait_for(lock, 5s, [&] { return ready; });
    }
    ok = ok && a.send("init bench") && a.send(std::string("params ") + params) && a.send("create") &&
         a.send("join 1 room " + std::to_string(kUidA));
    {
        std::unique_lock<std::mutex> lock(g_mu);
        ok = ok && g_cv.wait_for(lock, 10s, [] { return g_a_joined; });
    }
    if (!ok) {
        state.SkipWithError("the member did not join through loopnet within 10 s");
        a.stop(SIGKILL);
        net.stop(SIGTERM);
        return;
    }

    velmo_rtc_event_handler_t handler{};
    handler.on_join_channel_success = [](connection_id_t, uint32_t uid, int) { _note(g_login_at, uid); };
    handler.on_user_joined = [](connection_id_t, uint32_t uid, int) {
        if (uid == kUidA) _note(g_b_sees_at, g_b_uid);
    };
    rtc_service_option_t opt{};
    opt.log_cfg.log_disable = true;
    std::vector<double> a_sees, b_sees, from_init;
    uint32_t uid = 100;
    int round = 0;
    for (auto _ : state) {
        // Rounds start at spread phases of A's 3 s peer-state period, so that B's wait for it is sampled fairly
        // (each round begins right after the previous B saw A's state).
        std::this_thread::sleep_for(std::chrono::milliseconds(round++ * 3000 / kRounds));
        g_b_uid = ++uid;
        const clock_type::time_point init_at = clock_type::now();
        connection_id_t conn = 0;
        ok = velmo_rtc_init("bench", &handler, &opt) == 0 && velmo_rtc_set_params(params) == 0 &&
             velmo_rtc_create_connection(&conn) == 0 &&
             velmo_rtc_join_channel(conn, "room", uid, nullptr, nullptr) == 0;
        clock_type::time_point login, a_saw, b_saw;
        {
            std::unique_lock<std::mutex> lock(g_mu);
            ok = ok && g_cv.wait_for(lock, 10s, [&] {
                return g_login_at.count(uid) && g_a_sees_at.count(uid) && g_b_sees_at.count(uid);
            });
            if (ok) {
                login = g_login_at[uid];
                a_saw = g_a_sees_at[uid];
                b_saw = g_b_sees_at[uid];
            }
        }
        // B leaves (its quit takes it offline at A at once), so every round starts from the one member.
        velmo_rtc_leave_channel(conn);
        {
            std::unique_lock<std::mutex> lock(g_mu);
            g_cv.wait_for(lock, 25s, [&] { return g_b_gone.count(uid) != 0; });
        }
        velmo_rtc_fini();
        if (!ok) {
            state.SkipWithError("the newcomer and the member did not see each other within 10 s");
            break;
        }
        const double a_ms = std::chrono::duration<double, std::milli>(a_saw - login).count();
        a_sees.push_back(a_ms);
        b_sees.push_back(std::chrono::duration<double, std::milli>(b_saw - login).count());
        from_init.push_back(std::chrono::duration<double, std::milli>(a_saw - init_at).count());
        state.SetIterationTime(a_ms / 1000.0);
    }
    a.stop(SIGKILL);
    net.stop(SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(a_log_dir, ignored);
    state.counters["a_sees_b_median_ms"] = _median(a_sees);
    state.counters["a_sees_b_max_ms"] = a_sees.empty() ? 0 : *std::max_element(a_sees.begin(), a_sees.end());
    state.counters["b_sees_a_median_ms"] = _median(b_sees);
    state.counters["b_sees_a_max_ms"] = b_sees.empty() ? 0 : *std::max_element(b_sees.begin(), b_sees.end());
    state.counters["b_init_to_a_sees_median_ms"] = _median(from_init);
}
BENCHMARK(BM_PeerVisibleAfterLogin)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace
