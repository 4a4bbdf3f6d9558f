// ccsim: a deterministic closed-loop simulation of the video congestion control on simulated time.
//
// One sender (encoder model, the real paced sender, the real send-side congestion controller with
// its estimators) sends over a simulated link (bottleneck rate, drop-tail queue, one-way delay,
// random loss, optional cross traffic) to one receiver whose reports come from the real feedback
// generator and travel back over the reverse path. Everything runs on a 1 ms step loop in one thread;
// the same scenario and seed always give the same trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ccsim {

// A value that changes at given times: the first entry holds from 0.
struct Step {
    int64_t at_ms;
    double value;
};

struct CrossTraffic {
    int64_t from_ms;
    int64_t to_ms;
    double bps;
};

// The channel's estimation limits as the application sets them (velmo_rtc_set_bwe_param).
struct Limits {
    int64_t at_ms;
    int32_t start_bps;
    int32_t min_bps;
    int32_t max_bps;
};

struct Scenario {
    std::string name;
    std::string description;
    int64_t duration_ms = 60000;
    std::vector<Step> rate_bps;        // bottleneck rate
    std::vector<Step> delay_ms;        // forward one-way delay; the reverse path keeps the first value
    double loss = 0;                   // random loss on the forward path
    uint32_t queue_bytes = 64 * 1024;  // drop-tail limit of the bottleneck queue
    std::vector<CrossTraffic> cross;
    std::vector<Limits> limits = {{0, 1024000, 50000, 6564000}};  // the first one at creation
    int cc_version = 1;
    bool encoder_follows_target = true;  // false: the encoder keeps its start rate
    int64_t event_ms = 0;                // the scenario's change (step, spike, cross traffic start)
    uint64_t seed = 1;
};

// One row of the trace, every 100 ms.
struct Sample {
    int64_t t_ms;
    uint32_t target_bps;  // the target last pushed into the channel
    uint8_t fec_level;
    uint8_t mode;  // cc version of the chosen estimator: 1 or 2 (0 before the first push)
    uint32_t queue_bytes;
    uint32_t queue_ms;    // bottleneck queueing delay at the link's current rate
    uint32_t pacer_pkts;  // packets waiting in the paced sender
    uint32_t sent_kbps;   // what left the pacer in the last second
    uint32_t recv_kbps;   // what reached the receiver in the last second
    uint32_t link_kbps;   // the bottleneck rate
    // The chosen estimator's view as the last push carried it.
    uint32_t rtt_ms;
    uint32_t loss_pct;  // smoothed loss
    int32_t delay_ms;   // the receiver's queueing delay above its base ("jitter")
};

struct Summary {
    int64_t first_push_ms = -1;  // first target pushed into the channel
    uint32_t first_push_bps = 0;
    uint32_t min_target_first_10s = 0;
    int64_t reach_link_ms = -1;              // first time the target reaches 90 % of the link rate
    int64_t reach_link_after_event_ms = -1;  // the same, counted from the event
    int64_t settle_ms = -1;                  // from then on the target stays within 15 % of its final level
    uint32_t final_level_bps = 0;            // mean target over the last 10 s
    uint32_t max_target_bps = 0;
    uint32_t target_before_event_bps = 0;
    int64_t below_500k_after_event_ms = -1;  // time from the event until the target is below 500 kbit/s
    uint32_t peak_queue_ms = 0;
    uint32_t peak_queue_ms_after_event = 0;
    uint32_t final_queue_ms = 0;  // mean queueing delay over the last 10 s
    uint32_t peak_pacer_pkts = 0;
    uint32_t pacer_timeouts = 0;   // oldest queued packet reached 1000 ms: queue emptied
    uint32_t pacer_overflows = 0;  // a key frame emptied a full queue
    uint32_t refused_frames = 0;
    uint32_t error_200 = 0;  // as the channel reports them (timeouts at most once a second)
    uint32_t pushes = 0;
    uint32_t feedback_msgs = 0;
    uint32_t link_drops = 0;
    uint32_t random_losses = 0;
    uint32_t mean_target_bps = 0;  // whole run
};

struct Result {
    std::vector<Sample> samples;
    Summary summary;
};

// The built-in scenarios.
const std::vector<Scenario> &scenarios();
const Scenario *find_scenario(const std::string &name);

// Runs one scenario; only one simulation may run at a time in a process (the library's hooks are
// process-wide).
Result run(const Scenario &scenario);

void write_csv(const Result &result, FILE *out);
void write_summary(const Scenario &scenario, const Summary &s, FILE *out);
// A gnuplot script that renders `csv` into `png`.
std::string gnuplot_script(const Scenario &scenario, const std::string &csv, const std::string &png);

}  // namespace ccsim
