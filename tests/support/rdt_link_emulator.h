/* In-process link emulator for the reliable-data engines: two endpoints (0 and 1) joined by a datagram path
 * with seeded loss, one-way delay, jitter (which reorders), and duplication. Time is virtual milliseconds,
 * so a run is deterministic for a given seed. Header-only: the tests and the benchmarks both use it. */
#ifndef TESTS_SUPPORT_RDT_LINK_EMULATOR_H
#define TESTS_SUPPORT_RDT_LINK_EMULATOR_H

#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

namespace rdt_test {

struct LinkConfig {
    double loss = 0.0;         /* probability that a datagram is lost, each direction */
    uint32_t delay_ms = 25;    /* one-way base delay */
    uint32_t jitter_ms = 0;    /* extra uniform delay 0..jitter: datagrams overtake each other */
    double duplicate = 0.0;    /* probability that a datagram arrives twice (the copy with its own delay) */
};

struct LinkCounters {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
};

class LinkEmulator {
public:
    using Deliver = std::function<void(int to, const char *data, int len)>;

    LinkEmulator(const LinkConfig &config, uint64_t seed) : config_(config), rng_(seed) {}

    /* A datagram that endpoint `from` sends at `now`. */
    void send(int from, const char *data, int len, uint32_t now)
    {
        counters_[from].datagrams++;
        counters_[from].bytes += static_cast<uint64_t>(len);
        if (chance(config_.loss)) {
            counters_[from].lost++;
            return;
        }
        schedule(1 - from, data, len, now);
        if (chance(config_.duplicate)) {
            counters_[from].duplicated++;
            schedule(1 - from, data, len, now);
        }
    }

    /* Hands every datagram due at `now` to `deliver`, in arrival order. */
    void deliver_due(uint32_t now, const Deliver &deliver)
    {
        while (!queue_.empty() && static_cast<int32_t>(now - queue_.top().at) >= 0) {
            InFlight item = queue_.top();
            queue_.pop();
            deliver(item.to, item.bytes.data(), static_cast<int>(item.bytes.size()));
        }
    }

    const LinkCounters &counters(int from) const { return counters_[from]; }
    size_t in_flight() const { return queue_.size(); }

private:
    struct InFlight {
        uint32_t at;
        uint64_t order;
        int to;
        std::vector<char> bytes;
    };
    struct Later {
        bool operator()(const InFlight &a, const InFlight &b) const
        {
            if (a.at != b.at) return static_cast<int32_t>(a.at - b.at) > 0;
            return a.order > b.order;
        }
    };

    bool chance(double p)
    {
        if (p <= 0.0) return false;
        return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
    }

    void schedule(int to, const char *data, int len, uint32_t now)
    {
        uint32_t delay = config_.delay_ms;
        if (config_.jitter_ms > 0) delay += std::uniform_int_distribution<uint32_t>(0, config_.jitter_ms)(rng_);
        queue_.push(InFlight{now + delay, next_order_++, to, std::vector<char>(data, data + len)});
    }

    LinkConfig config_;
    std::mt19937_64 rng_;
    std::priority_queue<InFlight, std::vector<InFlight>, Later> queue_;
    uint64_t next_order_ = 0;
    LinkCounters counters_[2];
};

}  // namespace rdt_test

#endif
