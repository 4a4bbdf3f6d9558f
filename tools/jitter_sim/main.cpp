// jitter_sim: replays synthetic arrival traces of 20 ms audio frames through the library's jitter buffer, on
// simulated time, and compares it with a fixed-delay buffer of the same mean delay.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_jitter.h"

namespace {

constexpr int kFrameMs = 20;
constexpr size_t kFrameBytes = 640;  // 20 ms of 16 kHz mono
constexpr size_t kFrameSamples = kFrameBytes / 2;
constexpr int kBaseDelayMs = 50;
constexpr int kStartMs = 1000;     // arrival times start here (0 means "none" to the buffer)
int g_reorder_wait_ms = 60;  // a missing frame is given up once a later one has waited this long (--reorder-wait)
constexpr int kTickPhaseMs = 7;     // the playout timer's offset against the sender's clock

struct trace {
    const char *name;
    const char *what;
    double sigma_ms;     // Gaussian delay variation
    bool spikes;         // 300 ms stall every 10 s
    double random_loss;  // Bernoulli loss
    double bursty_loss;  // Gilbert-Elliott loss, mean burst 3 frames
};

constexpr trace kTraces[] = {
    {"none", "no jitter", 0, false, 0, 0},
    {"gauss10", "delay N(0, 10 ms)", 10, false, 0, 0},
    {"gauss40", "delay N(0, 40 ms)", 40, false, 0, 0},
    {"spikes", "300 ms stall every 10 s", 0, true, 0, 0},
    {"loss5", "5 % random loss", 0, false, 0.05, 0},
    {"burst10", "10 % bursty loss (mean burst 3)", 0, false, 0, 0.10},
};

// Arrival time of every frame (ms), or -1 when it is lost. Frame i is sent at kStartMs + 20 i.
std::vector<long> make_arrivals(const trace &t, int frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, t.sigma_ms > 0 ? t.sigma_ms : 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double burst_exit = 1.0 / 3.0;
    const double burst_enter = t.bursty_loss > 0 ? t.bursty_loss * burst_exit / (1.0 - t.bursty_loss) : 0.0;
    bool in_burst = false;
    std::vector<long> arrivals(frames);
    for (int i = 0; i < frames; ++i) {
        const long sent = kStartMs + static_cast<long>(i) * kFrameMs;
        double delay = kBaseDelayMs;
        if (t.sigma_ms > 0) delay = std::max(5.0, kBaseDelayMs + gauss(rng));
        if (t.spikes) {
            // Frames sent during the 300 ms stall all come out when it ends.
            const long in_period = (sent - kStartMs) % 10000;
            if (in_period >= 5000 && in_period < 5300) delay += 5300 - in_period;
        }
        bool lost = t.random_loss > 0 && uniform(rng) < t.random_loss;
        if (t.bursty_loss > 0) {
            in_burst = in_burst ? uniform(rng) >= burst_exit : uniform(rng) < burst_enter;
            lost = in_burst;
        }
        arrivals[i] = lost ? -1 : sent + std::lround(delay);
    }
    return arrivals;
}

struct figures {
    double mean_delay_ms = 0, p95_delay_ms = 0;
    double concealed_pct = 0;
    double expansions_per_min = 0, speedups_per_min = 0;
    double fixed_concealed_pct = 0;
    unsigned dropped_at_cap = 0;
    double too_late_pct = 0;  // arrived after the release had skipped them
};

long send_time(int seq)
{
    return kStartMs + static_cast<long>(seq) * kFrameMs;
}

figures run(const trace &t, int seconds, unsigned seed)
{
    const int frames = seconds * 1000 / kFrameMs;
    const std::vector<long> arrivals = make_arrivals(t, frames, seed);
    audio_jitter_t *jitter = audio_jitter_create(kFrameBytes);

    // Frames in arrival order.
    std::vector<int> order;
    for (int i = 0; i < frames; ++i)
        if (arrivals[i] >= 0) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return arrivals[a] < arrivals[b]; });

    std::map<int, long> waiting;  // arrived, not yet released: seq -> arrival
    int next_seq = 0;
    size_t arrived = 0;
    std::vector<double> delays;
    long ticks_playing = 0, concealed = 0, expansions = 0, speedups = 0, too_late = 0;
    std::vector<int16_t> frame(kFrameSamples), out(kFrameSamples);
    const long end_ms = send_time(frames) + 2000;

    for (long now = kStartMs; now < end_ms; ++now) {
        while (arrived < order.size() && arrivals[order[arrived]] <= now) {
            const int seq = order[arrived++];
            if (seq >= next_seq)
                waiting[seq] = arrivals[seq];
            else
                ++too_late;
        }
        // Release in sequence order; a gap is skipped once a later frame has waited long enough.
        for (;;) {
            auto it = waiting.find(next_seq);
            if (it != waiting.end()) {
                audio_jitter_statistics(jitter, static_cast<huro_ts_t>(it->second));
                // Every sample carries the frame's sequence + 1 so the played content can be traced back (the
                // silent tail of an expansion reads 0).
                std::fill(frame.begin(), frame.end(), static_cast<int16_t>(next_seq + 1));
                audio_jitter_put_audio_frame(jitter, frame.data(), kFrameBytes);
                waiting.erase(it);
                ++next_seq;
                continue;
            }
            if (!waiting.empty() && now - waiting.begin()->second >= g_reorder_wait_ms) {
                next_seq = waiting.begin()->first;
                continue;
            }
            if (waiting.empty() && next_seq < frames && arrivals[next_seq] < 0 && now - send_time(next_seq) > 1000) {
                ++next_seq;  // lost at the end of a burst with nothing behind it yet
                continue;
            }
            break;
        }
        // Playout is measured while the sender sends; the drain after its last frame is not.
        if ((now - kTickPhaseMs) % kFrameMs != 0 || now >= send_time(frames)) continue;

        // The 20 ms playout step as the delivery drives it.
        const jitter_decision_e decision = audio_jitter_decision(jitter);
        jitter->last_decision = decision;
        if (decision == JITTER_EXPAND) {
            audio_jitter_expand_audio(jitter, 2.0f);
            ++expansions;
        }
        if (decision == JITTER_SPEEDUP) ++speedups;
        if (!jitter->started) continue;
        ++ticks_playing;
        const int result = audio_jitter_get_audio_frame(jitter, out.data(), kFrameBytes);
        if (result == AUDIO_JITTER_FRAME_NONE || out[0] == 0) {
            ++concealed;
            continue;
        }
        delays.push_back(static_cast<double>(now - send_time(out[0] - 1)));
    }

    figures f;
    if (!delays.empty()) {
        double sum = 0;
        for (double d : delays) sum += d;
        f.mean_delay_ms = sum / delays.size();
        std::sort(delays.begin(), delays.end());
        f.p95_delay_ms = delays[static_cast<size_t>(0.95 * (delays.size() - 1))];
    }
    f.concealed_pct = ticks_playing ? 100.0 * concealed / ticks_playing : 0;
    const double minutes = seconds / 60.0;
    f.expansions_per_min = expansions / minutes;
    f.speedups_per_min = speedups / minutes;
    f.dropped_at_cap = jitter->n_dropped_frames;
    f.too_late_pct = 100.0 * too_late / frames;

    // A fixed buffer plays frame i at its send time plus the same mean delay; late or lost frames are concealed.
    const long fixed_delay = std::lround(f.mean_delay_ms);
    long late = 0;
    for (int i = 0; i < frames; ++i)
        if (arrivals[i] < 0 || arrivals[i] > send_time(i) + fixed_delay) ++late;
    f.fixed_concealed_pct = 100.0 * late / frames;
    audio_jitter_destory(jitter);
    return f;
}

void usage()
{
    std::printf(
        "usage: jitter_sim [--trace NAME|all] [--seconds N] [--seed S] [--reorder-wait MS] [--list]\n"
        "Replays an arrival trace of 20 ms frames (sent every 20 ms, %d ms base delay) through the jitter\n"
        "buffer on simulated time and prints: mean and p95 playout delay (playout time minus send time of the\n"
        "content played), concealed frames %% (playing ticks without a frame), expansions and speed-ups per\n"
        "minute, frames dropped at the queue cap, frames that arrived after the in-order release had given them\n"
        "up (%d ms after a later frame), and the concealed %% of a fixed-delay buffer with the same mean delay.\n"
        "Defaults: --trace all --seconds 600 (at most) --seed 1.\n",
        kBaseDelayMs, g_reorder_wait_ms);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string which = "all";
    int seconds = 600;
    unsigned seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg == "--list") {
            for (const auto &t : kTraces) std::printf("%-8s %s\n", t.name, t.what);
            return 0;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        if (arg == "--trace")
            which = argv[++i];
        else if (arg == "--seconds")
            seconds = std::clamp(std::atoi(argv[++i]), 10, 600);  // frame ids stay within 16 bits
        else if (arg == "--reorder-wait")
            g_reorder_wait_ms = std::clamp(std::atoi(argv[++i]), 0, 2000);
        else if (arg == "--seed")
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else {
            usage();
            return 2;
        }
    }
    std::printf("%-8s %-32s %8s %7s %9s %8s %9s %6s %7s %12s\n", "trace", "", "mean ms", "p95 ms", "conceal %",
                "exp/min", "spdup/min", "capped", "late %", "fixed conc %");
    bool found = false;
    for (const auto &t : kTraces) {
        if (which != "all" && which != t.name) continue;
        found = true;
        const figures f = run(t, seconds, seed);
        std::printf("%-8s %-32s %8.1f %7.0f %9.2f %8.1f %9.1f %6u %7.2f %12.2f\n", t.name, t.what, f.mean_delay_ms,
                    f.p95_delay_ms, f.concealed_pct, f.expansions_per_min, f.speedups_per_min, f.dropped_at_cap,
                    f.too_late_pct, f.fixed_concealed_pct);
    }
    if (!found) {
        std::fprintf(stderr, "unknown trace %s (see --list)\n", which.c_str());
        return 2;
    }
    return 0;
}
