// An estimator on a zeroed channel record, with the channel's sent video rate under the test's control
// and helpers that build real back-channel messages with the writers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/velmo_bwe.h"
#include "rtc_channel.h"

namespace bwe_test {

inline int32_t g_video_kbps_avg = 0;

inline int32_t video_kbps_avg(void *)
{
    return g_video_kbps_avg;
}

inline std::vector<uint8_t> good_bad_msg(uint8_t n, uint32_t start, std::vector<uint8_t> results)
{
    results.resize(n + 7u, 0);
    std::vector<uint8_t> buf(BackChannelMsg_GoodBadPnSize(n));
    EXPECT_EQ(BackChannelMsg_WriteGoodBadPn(buf.data(), buf.size(), n, start, results.data(), 0), buf.size());
    return buf;
}

inline std::vector<uint8_t> bandwidth_msg(uint16_t kbps, double loss = 0, int32_t arrival_offset = 0, uint8_t role = 0)
{
    BackChannelBandwidthReport r{};
    r.recv_kbps = kbps;
    r.loss_rate = loss;
    r.arrival_offset = arrival_offset;
    r.client_role = role;
    std::vector<uint8_t> buf(BC_BANDWIDTH_MSG_LEN);
    EXPECT_EQ(BackChannelMsg_WriteBandwidth(buf.data(), buf.size(), &r), buf.size());
    return buf;
}

class BweTest : public ::testing::Test {
   protected:
    void SetUp() override
    {
        snprintf(ch.name_id, sizeof ch.name_id, "ch:1");
        g_video_kbps_avg = 0;
        const VelmoBwEstChannelStats stats{video_kbps_avg, nullptr};
        VelmoBwEst_SetChannelStats(&stats);
    }
    void TearDown() override
    {
        if (est) VelmoBwEst_Destroy(est);
        VelmoBwEst_SetChannelStats(nullptr);
    }
    void make(VelmoCcVersion ver = VelmoCcVer_1, const TargetRateConstraints &c = {})
    {
        const VelmoBwEstConfig cfg{1, 42, &ch, c, ver};
        est = VelmoBwEst_Create(&cfg);
        bc = est->bc;
    }
    bool feed(const std::vector<uint8_t> &msg, int uri, int64_t t)
    {
        VelmoFeedback fb{t, 1, 42, uri, msg.data(), static_cast<uint32_t>(msg.size()), false};
        return VelmoBwEst_SetFeedbackMsg(est, &fb);
    }
    bool feed_good_bad(uint8_t n, uint32_t start, std::vector<uint8_t> results, int64_t t)
    {
        return feed(good_bad_msg(n, start, std::move(results)), VIDEO_FEEDBACK_GOODBAD_PIC, t);
    }
    bool feed_bandwidth(uint16_t kbps, int64_t t, double loss = 0, int32_t offset = 0)
    {
        return feed(bandwidth_msg(kbps, loss, offset), VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION, t);
    }
    // Frame `frame` leaves at `sent` and its good/bad report arrives at `sent + rtt`.
    void rtt_sample(uint32_t frame, int64_t sent, int32_t rtt)
    {
        VelmoBwEst_SetSentFrameInfo(est, frame, sent);
        ASSERT_TRUE(feed_good_bad(1, frame, {1}, sent + rtt));
    }
    struct Output {
        bool changed;
        int32_t target_bps;
        uint8_t loss;
        int64_t rtt, jitter;
        uint8_t fec;
    };
    Output output()
    {
        Output o{};
        o.changed = VelmoBwEst_GetNetworkParameters(est, &o.target_bps, &o.loss, &o.rtt, &o.jitter, &o.fec);
        return o;
    }

    // A resumed estimator with estimate m whose next update runs the CC 1.0 rules on a calm link:
    // RTT 100 on floors of 100, received rate 100, no queueing delay, no loss.
    void prime_cc1(uint32_t m)
    {
        make(VelmoCcVer_1);
        prime_common(m);
    }
    void prime_cc2(uint32_t m, int32_t vsb = 1000)
    {
        make(VelmoCcVer_2);
        g_video_kbps_avg = vsb;
        prime_common(m);
        bc->slowStart = false;
        bc->baseRtt = bc->srtt = bc->curMinRtt = 100;
    }
    void prime_common(uint32_t m)
    {
        bc->first_time_in_check_bandwidth = -3;
        bc->max_video_bandwidth = m;
        bc->prev_est_bw = static_cast<int32_t>(m);
        bc->smoothed_bw = m;
        bc->prev_target_send_br = static_cast<int32_t>(m * 8 / 10);
        est->target_send_bitrate_ = bc->prev_target_send_br;
        bc->bwe_active = true;
        bc->local_minimal_RTD = bc->local_minimal_RTD_live = 100;
        bc->global_round_trip_delay = 100;
        bc->avg_round_trip_delay = 100;
        bc->current_round_trip_delay = 100;
        bc->bandwidth_send = 100;
    }
    // One rate update at `now`, as after a bandwidth report with a fresh RTT sample.
    void update(int64_t now)
    {
        bc->b_bandwidth_send = true;
        bc->has_update_rtt = true;
        bc->current_round_trip_delay_max = bc->current_round_trip_delay;
        VelmoBwEst_Process(est, now);
    }
    void set_queueing_delay(int32_t q)
    {
        bc->accumulated_indicator_base_send = 0;
        bc->accumulated_indicator_send = q;
    }

    rtc_channel_t ch{};
    VelmoBwEst *est = nullptr;
    BackChannel *bc = nullptr;
};

}  // namespace bwe_test
