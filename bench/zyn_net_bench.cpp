// Messaging through loopnet's TLS messaging servers, with two client processes (tools/velmo_client) as the
// users alice and bob: the round trip of a short message, the sending client's CPU per message at 60
// messages/s of 31 KB, and the time from an abrupt server close to the login accepted by the other server.
// Runs in a network namespace of its own (root only) with loopnet and the client, built with the tools.
//
// The clients must trust the test CA made here, which only builds with the test seams allow ("tls-ca"):
// configure the release preset with -DVELMO_TESTING=ON in a build directory of its own to get figures; a
// plain release build skips. The figures to read are the counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zyn/zyn_manager.h"

#include "support/bench_process.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A program on pipes: every output line kept (cut to its head: message lines carry 31 KB) with the time
// it was read.
class proc {
   public:
    struct line {
        std::string text;
        clock_type::time_point at;
    };
    ~proc() { stop(); }

    bool start(const std::vector<std::string> &args)
    {
        if (!bench::spawn_on_pipes(args, &pid_, &in_, &out_)) return false;
        reader_ = std::thread([this] { read_lines(); });
        return true;
    }
    pid_t pid() const { return pid_; }
    bool send(const std::string &text)
    {
        const std::string l = text + "\n";
        size_t done = 0;
        while (done < l.size()) {
            const ssize_t n = write(in_, l.data() + done, l.size() - done);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    size_t mark()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_.size();
    }
    // The first line at `from` or later that contains `needle`.
    std::optional<line> wait_for(const std::string &needle, clock_type::duration limit, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mu_);
        const auto until = clock_type::now() + limit;
        size_t i = from;
        for (;;) {
            for (; i < lines_.size(); ++i)
                if (lines_[i].text.find(needle) != std::string::npos) return lines_[i];
            if (eof_ || cv_.wait_until(lock, until) == std::cv_status::timeout) {
                for (; i < lines_.size(); ++i)
                    if (lines_[i].text.find(needle) != std::string::npos) return lines_[i];
                return std::nullopt;
            }
        }
    }
    size_t count(const std::string &needle, size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].text.find(needle) != std::string::npos;
        return n;
    }
    // A client command that must return 0.
    bool call(const std::string &cmd_line)
    {
        const std::string cmd = cmd_line.substr(0, cmd_line.find(' '));
        const size_t m = mark();
        if (!send(cmd_line)) return false;
        auto r = wait_for("ret " + cmd + " ", 10s, m);
        return r && r->text == "ret " + cmd + " 0";
    }
    // User plus system CPU seconds so far, from /proc/<pid>/stat.
    double cpu_seconds() const
    {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t paren = all.rfind(')');
        if (paren == std::string::npos) return -1;
        std::istringstream rest(all.substr(paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields 3..13 come before utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i) rest >> field;
        rest >> utime >> stime;
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    // Closes its input (clients log out and end), then waits a while before killing it.
    void stop()
    {
        if (pid_ < 0) return;
        close(in_);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(50ms);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        close(out_);
        pid_ = -1;
    }

   private:
    void read_lines()
    {
        std::string buf;
        std::vector<char> chunk(1 << 16);
        ssize_t n;
        while ((n = read(out_, chunk.data(), chunk.size())) > 0) {
            buf.append(chunk.data(), (size_t)n);
            size_t start = 0, nl;
            const auto now = clock_type::now();
            std::lock_guard<std::mutex> lock(mu_);
            while ((nl = buf.find('\n', start)) != std::string::npos) {
                lines_.push_back({buf.substr(start, std::min<size_t>(nl - start, 160)), now});
                start = nl + 1;
            }
            buf.erase(0, start);
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mu_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<line> lines_;
    bool eof_ = false;
};

// The namespace, a test CA with a server certificate for the build's messaging name, loopnet with one or
// two messaging servers (127.0.0.4 and 127.0.0.5, port 9136 + 1), and logged-in clients.
class zyn_world {
   public:
    ~zyn_world()
    {
        clients_.clear();  // they log out first
        net.stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // Empty, or why it cannot run.
    std::string start(bool two_servers)
    {
        if (std::string why = bench::own_network_namespace(); !why.empty()) return why;
        char tmpl[] = "/tmp/velmo_zyn_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return "no temporary directory";
        dir_ = tmpl;
        const std::string name = zyn_tls_server_name();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "set -e; cd '" + dir_ + "';" + "printf 'subjectAltName=DNS:" + name +
            "\\nbasicConstraints=CA:FALSE\\n' > srv.ext;" + "openssl req -x509" + ec +
            " -keyout ca.key -out ca.crt -subj '/CN=Velmo Zyn Bench CA' -days 2;" + "openssl req" + ec +
            " -keyout srv.key -out srv.csr -subj '/CN=" + name + "';" +
            "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
            "-extfile srv.ext";
        if (system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str()) != 0) return "openssl failed";
        std::vector<std::string> args = {bench::tool_path("loopnet/loopnet"),
                                         "--ap",
                                         "127.0.0.2",
                                         "--zyn",
                                         "127.0.0.4:1",
                                         "--zyn-server",
                                         "127.0.0.4:9137",
                                         "--zyn-cert",
                                         dir_ + "/srv.crt",
                                         "--zyn-key",
                                         dir_ + "/srv.key"};
        if (two_servers) args.insert(args.end(), {"--zyn2", "127.0.0.5:1", "--zyn-server", "127.0.0.5:9137"});
        if (!net.start(args) || !net.wait_for("ready", 10s))
            return "loopnet not found next to the benchmarks (build the tools)";
        return {};
    }
    // A client logged in as `uid`, or null.
    proc *login(const std::string &uid)
    {
        auto c = std::make_unique<proc>();
        // Info level to files: the client's own logging is part of what a device pays.
        if (!c->start({bench::tool_path("velmo_client/velmo_client"), "--log-dir", dir_ + "/log-" + uid, "--log-level", "4"}))
            return nullptr;
        if (!c->call("init app1") || !c->call(R"(params {"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}})") ||
            !c->call("tls-ca " + dir_ + "/ca.crt") || !c->call("zyn-login " + uid + " tok-bench-" + uid) ||
            !c->wait_for("zyn-event peer=" + uid + " type=0 code=0", 10s))
            return nullptr;
        clients_.push_back(std::move(c));
        return clients_.back().get();
    }

    proc net;

   private:
    std::string dir_;
    std::vector<std::unique_ptr<proc>> clients_;
};

double ms_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// A sends 100 bytes (not compressed) to B, one at a time, 50 a second (under the limit of 60), after five
// messages timed apart (the first ones after the logins, as counters). The round trip is from writing the send
// command to A's input until A's RECEIVED result line is read; the one-way time ends when B's line with the
// message is read. Both include a pipe hop each way (tens of µs).
void BM_ZynRoundTrip(benchmark::State &state)
{
    zyn_world world;
    const std::string why = world.start(false);
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    proc *a = world.login("alice");
    proc *b = a ? world.login("bob") : nullptr;
    if (b == nullptr) {
        state.SkipWithError("no login (a build without the test seams does not trust the test CA)");
        return;
    }
    const std::string text(100, 'm');
    unsigned id = 0;
    auto next = clock_type::now();
    // One message: false when it was not RECEIVED.
    auto exchange = [&](double *rtt_ms, double *oneway_ms) {
        std::this_thread::sleep_until(next);
        next = clock_type::now() + 20ms;
        ++id;
        const size_t ma = a->mark(), mb = b->mark();
        const auto t0 = clock_type::now();
        a->send("zyn-send bob " + std::to_string(id) + " " + text);
        auto res = a->wait_for("zyn-result peer=bob msg_id=" + std::to_string(id) + " ", 10s, ma);
        auto got = b->wait_for("zyn-data peer=alice len=100", 10s, mb);
        if (!res || res->text.find("state=1") == std::string::npos || !got) return false;
        *rtt_ms = ms_between(t0, res->at);
        *oneway_ms = ms_between(t0, got->at);
        return true;
    };
    // The first messages after the logins are reported apart, not in the percentiles.
    constexpr int kWarmUp = 5;
    std::vector<double> first;
    for (int i = 0; i < kWarmUp; ++i) {
        double r = 0, o = 0;
        if (!exchange(&r, &o)) {
            state.SkipWithError("a message was not RECEIVED");
            return;
        }
        first.push_back(r);
    }
    std::vector<double> rtt, oneway;
    for (auto _ : state) {
        double r = 0, o = 0;
        if (!exchange(&r, &o)) {
            state.SkipWithError("a message was not RECEIVED");
            break;
        }
        rtt.push_back(r);
        oneway.push_back(o);
        state.SetIterationTime(r / 1000.0);
    }
    state.counters["first_rtt_ms"] = first[0];
    state.counters["second_rtt_ms"] = first[1];
    if (!rtt.empty()) {
        state.counters["rtt_p50_ms"] = percentile(rtt, 0.50);
        state.counters["rtt_p99_ms"] = percentile(rtt, 0.99);
        state.counters["rtt_max_ms"] = percentile(rtt, 1.0);
        state.counters["oneway_p50_ms"] = percentile(oneway, 0.50);
        state.counters["oneway_p99_ms"] = percentile(oneway, 0.99);
    }
}
BENCHMARK(BM_ZynRoundTrip)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// 60 messages a second of 31 KB from A to B for 10 s, on a fixed schedule. Arg 0: repetitive bytes (they
// compress to almost nothing); arg 1: random letters and digits (zlib saves about a quarter). The CPU is A's
// process (user + system, /proc/<pid>/stat) over the sends and until the last result is in, less its idle
// rate measured for 2 s before. Loss: sends accepted whose message B never printed.
void BM_ZynSustained60PerSecond31K(benchmark::State &state)
{
    zyn_world world;
    const std::string why = world.start(false);
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    proc *a = world.login("alice");
    proc *b = a ? world.login("bob") : nullptr;
    if (b == nullptr) {
        state.SkipWithError("no login (a build without the test seams does not trust the test CA)");
        return;
    }
    constexpr size_t kSize = 31 * 1024;
    constexpr int kRate = 60;
    constexpr int kCount = kRate * 10;
    std::string payload;
    if (state.range(0) == 0) {
        payload = "@" + std::to_string(kSize);
    } else {
        static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::mt19937 rng(37);
        payload.resize(kSize);
        for (auto &ch : payload) ch = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    for (auto _ : state) {
        const double idle0 = a->cpu_seconds();
        std::this_thread::sleep_for(2s);
        const double idle_per_s = (a->cpu_seconds() - idle0) / 2.0;

        const size_t ma = a->mark(), mb = b->mark();
        const double cpu0 = a->cpu_seconds();
        const auto t0 = clock_type::now();
        for (int i = 0; i < kCount; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / kRate));
            a->send("zyn-send bob " + std::to_string(i + 1) + " " + payload);
        }
        // Every send answered, then every accepted one settled (a result) or 12 s gone.
        for (int i = 0; i < 200 && a->count("ret zyn-send ", ma) < (size_t)kCount; ++i)
            std::this_thread::sleep_for(50ms);
        const size_t accepted = a->count("ret zyn-send 0", ma);
        const auto settle_until = clock_type::now() + 12s;
        while (a->count("zyn-result peer=bob", ma) < accepted && clock_type::now() < settle_until)
            std::this_thread::sleep_for(50ms);
        const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
        const double cpu = a->cpu_seconds() - cpu0 - idle_per_s * took;
        const size_t received = b->count("zyn-data peer=alice len=" + std::to_string(kSize), mb);
        state.SetIterationTime(took);
        state.counters["accepted"] = (double)accepted;
        // At exactly 60 a second, scheduling jitter can put a 61st send into one of the limiter's seconds.
        state.counters["refused_rate_limit"] = (double)a->count("ret zyn-send -1004", ma);
        state.counters["refused"] = (double)(a->count("ret zyn-send ", ma) - accepted);
        state.counters["received_by_b"] = (double)received;
        state.counters["lost"] = (double)(accepted > received ? accepted - received : 0);
        const size_t results = a->count("zyn-result peer=bob msg_id=", ma);
        const size_t received_results = a->count(" state=1", ma);
        state.counters["results_received"] = (double)received_results;
        state.counters["results_other"] = (double)(results - received_results);
        state.counters["cpu_us_per_msg"] = accepted ? cpu / (double)accepted * 1e6 : 0;
        state.counters["idle_cpu_ms_per_s"] = idle_per_s * 1e3;
    }
}
BENCHMARK(BM_ZynSustained60PerSecond31K)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Two messaging servers; loopnet closes A's connection abruptly (a reset). Timed from writing the close
// command to loopnet until A's LOGIN accepted event is read; median of 5 (the counter). The time until the
// other server saw the login request is given too.
void BM_ZynReconnectAfterServerClose(benchmark::State &state)
{
    zyn_world world;
    const std::string why = world.start(true);
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    proc *a = world.login("alice");
    if (a == nullptr) {
        state.SkipWithError("no login (a build without the test seams does not trust the test CA)");
        return;
    }
    std::vector<double> accepted_ms, request_ms;
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);  // settled on its server
        const size_t ma = a->mark(), mn = world.net.mark();
        const auto t0 = clock_type::now();
        world.net.send("zyn-close alice");
        auto req = world.net.wait_for("event zyn-login zyn", 15s, mn);
        auto ok = a->wait_for("zyn-event peer=alice type=0 code=0", 15s, ma);
        if (!req || !ok) {
            state.SkipWithError("no login after the close within 15 s");
            break;
        }
        request_ms.push_back(ms_between(t0, req->at));
        accepted_ms.push_back(ms_between(t0, ok->at));
        state.SetIterationTime(accepted_ms.back() / 1000.0);
    }
    if (!accepted_ms.empty()) {
        state.counters["median_ms"] = percentile(accepted_ms, 0.5);
        state.counters["max_ms"] = percentile(accepted_ms, 1.0);
        state.counters["request_median_ms"] = percentile(request_ms, 0.5);
    }
}
BENCHMARK(BM_ZynReconnectAfterServerClose)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
