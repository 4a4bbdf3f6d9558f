/*
 * Runs a closed-loop simulation of the library's send-side congestion controller, one millisecond
 * per step, and reports a time series and a summary. Sim::run points the library's process-wide
 * hooks at the single Sim through g_sim, then builds the pacer, the controller and the receiver
 * statistics. Each step applies due limit changes, encodes a frame every 40 ms, ticks the pacer,
 * moves packets through a rate-limited drop-tail queue and a delay line, hands arrivals to the
 * receiver, and delivers delayed feedback to the controller. Afterwards it summarizes the samples,
 * destroys the objects, restores the configuration and removes the hooks. Because hooks, g_sim and
 * g_now_ms are global, only one run may be in progress at a time.
 */
#include "ccsim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

extern "C" {
#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_bcm_stat.h"
#include "congestion_controller/velmo_bwe.h"
#include "congestion_controller/velmo_cc_network_controller.h"
#include "huro_mm.h"
#include "huro_time.h"
#include "paced_sender.h"
#include "quon/drem_prot.h"
#include "rtc_channel.h"
#include "rtc_service_cfg.h"
}

namespace ccsim {
namespace {

constexpr int kFps = 25;
// 1000 / 25 = 40 ms between frames; run encodes at now_ 0, 40, 80 and so on.
constexpr int64_t kFrameIntervalMs = 1000 / kFps;
constexpr int64_t kKeyFrameIntervalMs = 4000;
constexpr int kKeyFrameScale = 3;
constexpr uint32_t kMaxPayload = 1100;
constexpr uint32_t kPacketOverhead = 40;  // drem, UDP and IP headers on the link
constexpr int64_t kTickMs = VIDEO_PACED_SENDER_SLOT_MS;
constexpr int64_t kSampleMs = 100;
constexpr int64_t kFrameTimeoutMs = 500;
constexpr uint32_t kReceiverUid = 42;
constexpr uint32_t kSenderUid = 7;
constexpr uint32_t kCid = 1000;
constexpr uint32_t kInitialPacerBps = 1024000;  // the channel's pacer starts here before any target

// Returns the value of the last listed step whose at_ms is at or before t, or the first step's
// value before any step applies, and 0 for an empty list. For {{0,20},{60000,400},{65000,20}}, t =
// 62000 gives 400 and t = 70000 gives 20.
double _value_at(const std::vector<Step> &steps, int64_t t)
{
    double v = steps.empty() ? 0 : steps.front().value;
    for (const Step &s : steps)
        if (s.at_ms <= t) v = s.value;
    return v;
}

// xorshift64*: deterministic on every platform.
struct Rng {
    // Generator state; once it is zero, every later value stays zero.
    uint64_t s;
    double uniform()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        // The top 53 bits of the scrambled state divided by 2^53 give a double in [0, 1).
        return static_cast<double>((s * 2685821657736338717ull) >> 11) / 9007199254740992.0;
    }
};

struct LinkPacket {
    // On-link size: payload plus kPacketOverhead. Cross-traffic packets carry only this field.
    uint32_t bytes;
    bool media;  // false: cross traffic
    uint16_t seq;
    // The send time in ms truncated to 16 bits, so it wraps every 65536 ms.
    uint16_t sent_ts;
    uint32_t frame;
    uint16_t subseq;
    uint16_t n_pkts;
    uint16_t n_media;
    uint16_t payload;
};

struct Arrival {
    // Millisecond at which the receiver gets the packet. link_step keeps these times
    // non-decreasing so in_flight_ can be drained from the front.
    int64_t at;
    LinkPacket p;
};

struct FeedbackInFlight {
    // Millisecond at which the controller sees this feedback.
    int64_t at;
    uint16_t uri;
    std::vector<uint8_t> payload;
};

struct FrameState {
    bool open = false;
    uint32_t frame = 0;
    uint16_t first_seq = 0;
    uint16_t n_pkts = 0;
    uint16_t n_media = 0;
    uint16_t received = 0;
    int64_t first_arrival = 0;
};

// Rolling one-second byte count.
struct RateWindow {
    // (time, payload bytes) pairs in add order. kbps assumes the times never decrease.
    std::deque<std::pair<int64_t, uint32_t>> q;
    uint64_t bytes = 0;
    void add(int64_t t, uint32_t b)
    {
        q.push_back({t, b});
        bytes += b;
    }
    uint32_t kbps(int64_t now)
    {
        // Entries at or before now - 1000 are dropped, leaving the window (now - 1000, now].
        while (!q.empty() && q.front().first <= now - 1000) {
            bytes -= q.front().second;
            q.pop_front();
        }
        // Bytes over one second times 8 / 1000 gives kbit/s: 250000 bytes give 2000.
        return static_cast<uint32_t>(bytes * 8 / 1000);
    }
};

class Sim;
Sim *g_sim;  // the library's hooks are process-wide
// Simulated time. The test tick returns it so that the library's clock follows the simulation.
int64_t g_now_ms;

#ifdef VELMO_TESTING
uint64_t _sim_tick_ns()
{
    // Milliseconds to nanoseconds.
    return static_cast<uint64_t>(g_now_ms) * 1000000ull;
}
#endif

class Sim {
   public:
    explicit Sim(const Scenario &sc) : sc_(sc), rng_{sc.seed * 0x9E3779B97F4A7C15ull + 1} {}

    Result run();

    // ---- hooks from the library ----
    void on_xfer(PVideoData4 *packet, uint8_t is_end_of_frame, uint8_t is_media, const huro_ts_t *now);
    // Reached through _update_target_bw. Only the first push records its time and rate. When the
    // encoder follows the target, it is set to the media share that GetMediaTargetBps leaves after
    // FEC.
    void on_target(uint32_t target_bps, uint8_t fec)
    {
        target_bps_ = target_bps;
        fec_level_ = fec;
        summary_.pushes++;
        if (summary_.first_push_ms < 0) {
            summary_.first_push_ms = now_;
            summary_.first_push_bps = target_bps;
        }
        if (sc_.encoder_follows_target) encoder_bps_ = GetMediaTargetBps(target_bps, fec);
    }
    void on_feedback(const PVideoRtcpFeedback *req)
    {
        const auto *p = static_cast<const uint8_t *>(req->payload.values);
        // The reverse path uses the first delay step's value for the whole run, so a delay spike
        // delays only the forward direction.
        const int64_t reverse = static_cast<int64_t>(sc_.delay_ms.empty() ? 0 : sc_.delay_ms.front().value);
        // now_ only grows and the reverse delay is fixed, so feedback_ stays ordered by delivery
        // time, as deliver_feedback needs.
        feedback_.push_back({now_ + reverse, req->uri, std::vector<uint8_t>(p, p + req->payload.count)});
    }
    int32_t video_kbps_avg() const { return kbps_avg_; }

    // Public because the free hook functions hand out these addresses.
    rtc_channel_t channel_{};
    video_paced_sender_t pacer_{};
    uint8_t fec_target_ratio_ = 0;

   private:
    void encode_frame();
    void channel_tick();
    void link_step();
    void receive(const LinkPacket &p);
    void finish_frame();
    void deliver_feedback();
    void sample();
    void summarize();

    // Held by reference: the Scenario must outlive the Sim.
    const Scenario &sc_;
    Rng rng_;
    int64_t now_ = 0;
    SendSideCongestionController *cc_ = nullptr;
    VelmoBcmStatistics *bcm_ = nullptr;

    // sender
    uint32_t encoder_bps_ = kInitialPacerBps;
    uint32_t frame_seq_ = 0;
    bool force_key_ = true;
    int64_t next_key_at_ = 0;
    uint16_t pkt_seq_ = 0;
    uint32_t target_bps_ = kInitialPacerBps;
    uint8_t fec_level_ = 0;
    // Far in the past, so the first pacer time-out is counted as an error 200.
    int64_t last_error_200_at_ = -1000000;
    RateWindow sent_;
    // Payload bytes since the last one-second average, cleared in run.
    uint64_t sent_bytes_this_second_ = 0;
    int32_t kbps_avg_ = 0;

    // link
    std::deque<LinkPacket> queue_;
    // Includes overhead and stays at or below sc_.queue_bytes, because arrivals that would exceed
    // it are dropped.
    uint32_t queue_bytes_ = 0;
    // Link capacity earned but not yet spent on the packet at the head of the queue.
    double credit_bits_ = 0;
    double cross_credit_bits_ = 0;
    std::deque<Arrival> in_flight_;
    // Latest arrival time scheduled, used to stop packets from overtaking each other.
    int64_t last_arrival_ = 0;

    // receiver
    FrameState frame_;
    RateWindow recv_;
    std::deque<FeedbackInFlight> feedback_;

    std::vector<Sample> samples_;
    Summary summary_;
};

// ---- library hooks ----

void _xfer(void *, uint8_t, PVideoData4 *packet, uint8_t eof, uint8_t is_media, const huro_ts_t *now)
{
    g_sim->on_xfer(packet, eof, is_media, now);
}
uint8_t *_fec_target_ratio(void *)
{
    return &g_sim->fec_target_ratio_;
}
void _update_target_bw(void *, uint32_t target_bps, uint8_t fec)
{
    g_sim->on_target(target_bps, fec);
}
video_paced_sender_t *_paced_sender(void *)
{
    return &g_sim->pacer_;
}
int _uplink_enabled(void *)
{
    // Zero tells the controller that no uplink path applies.
    return 0;  // one receiver, no media server in the loop
}
int32_t _video_kbps_avg(void *)
{
    return g_sim->video_kbps_avg();
}
uint32_t _remote_uid(void *)
{
    return kSenderUid;
}
rtc_channel_t *_rx_channel(void *)
{
    return &g_sim->channel_;
}
// Every back-channel request is taken as feedback and reported as sent by returning 1.
ssize_t _send_typed_req(rtc_channel_t *, uint16_t, uint16_t, const huro_type_info_t *, const char *, const void *req,
                        int)
{
    g_sim->on_feedback(static_cast<const PVideoRtcpFeedback *>(req));
    return 1;
}

// Installed in run before the pacer and controller are created, and removed only after both are
// destroyed.
void _install_hooks()
{
    const ControlHandlerChannelHooks handler{_fec_target_ratio, _update_target_bw, _paced_sender};
    ControlHandler_SetChannelHooks(&handler);
    VelmoCcNetworkController_SetUplinkEnabledHook(_uplink_enabled);
    const VelmoBwEstChannelStats stats{_video_kbps_avg, _video_kbps_avg};
    VelmoBwEst_SetChannelStats(&stats);
    const VelmoBcmStreamHooks stream{_remote_uid, _rx_channel, nullptr};
    VelmoBcmStat_SetStreamHooks(&stream);
    BackChannelMsg_SetSender(_send_typed_req);
#ifdef VELMO_TESTING
    // The library's clock follows g_now_ms only in testing builds.
    huro_time_set_test_tick(_sim_tick_ns);
#endif
}

void _remove_hooks()
{
    ControlHandler_SetChannelHooks(nullptr);
    VelmoCcNetworkController_SetUplinkEnabledHook(nullptr);
    VelmoBwEst_SetChannelStats(nullptr);
    VelmoBcmStat_SetStreamHooks(nullptr);
    BackChannelMsg_SetSender(nullptr);
#ifdef VELMO_TESTING
    huro_time_set_test_tick(nullptr);
#endif
}

// ---- sender ----

void Sim::encode_frame()
{
    // A key frame comes when one is forced (the first frame, or one after a refusal) or when the 4
    // s interval has passed.
    const bool key = force_key_ || now_ >= next_key_at_;
    // Frame size in bytes from the encoder rate, at least 200. At 1024000 bit/s a frame is 5120
    // bytes; a key frame is 15360, which needs ceil(15360 / 1100) = 14 media packets. FEC level 3
    // then adds ceil(14 / 3) = 5, for 19 packets.
    uint32_t bytes = std::max<uint32_t>(encoder_bps_ / 8 / kFps, 200);
    if (key) bytes *= kKeyFrameScale;
    const uint16_t n_media = static_cast<uint16_t>((bytes + kMaxPayload - 1) / kMaxPayload);
    const uint16_t n_fec = fec_level_ > 0 ? static_cast<uint16_t>((n_media + fec_level_ - 1) / fec_level_) : 0;
    const uint16_t n = static_cast<uint16_t>(n_media + n_fec);
    const uint32_t frame = ++frame_seq_;

    std::vector<quon_bytes_t> pkts(n);
    for (uint16_t i = 0; i < n; ++i) {
        // At least the 6 bytes of frame number and media count that the receiver reads.
        const uint32_t size =
            i < n_media ? std::max<uint32_t>(std::min<uint32_t>(kMaxPayload, bytes - i * kMaxPayload), 8) : kMaxPayload;
        auto *buf = static_cast<uint8_t *>(huro_calloc(1, size));
        // The receiver learns the frame from the payload: the pacer leaves the header's frame_seq
        // to the channel.
        std::memcpy(buf, &frame, sizeof(frame));
        std::memcpy(buf + 4, &n_media, sizeof(n_media));
        huro_dynamic_array_init_with(&pkts[i], buf, size);
    }
    fec_info_t fec{};
    fec.med_pkt_num = n_media;
    fec.fec_pkt_num = n_fec;
    fec.all_pkt_num = n;
    fec.fec_method = n_fec > 0 ? kRsfec : kNoFec;
    const huro_ts_t now = static_cast<huro_ts_t>(now_);
    uint8_t ovfl = 0;
    const uint8_t accepted =
        video_paced_sender_insert(&pacer_, pkts.data(), n, key ? 1 : 0, 0, 0, &fec, 0, &now, &now, &ovfl);
    // The local buffers are finalized right after the insert call, whether the frame was accepted
    // or not.
    for (quon_bytes_t &b : pkts) huro_fini_typed_obj(&huro_dynamic_bytes_type, &b);
    // An overflow counts as an error 200 each time, without the one-per-second limit that
    // time-outs get.
    if (ovfl) {
        summary_.pacer_overflows++;
        summary_.error_200++;
    }
    if (!accepted) {
        summary_.refused_frames++;
        // next_key_at_ is left as it is, so only the forced flag brings the key frame.
        force_key_ = true;  // the application answers a refused frame with a key frame
        return;
    }
    if (key) {
        force_key_ = false;
        next_key_at_ = now_ + kKeyFrameIntervalMs;
    }
}

// Called by the pacer for each packet it releases. Time and sequence numbers are assigned here, in
// sending order.
void Sim::on_xfer(PVideoData4 *packet, uint8_t, uint8_t, const huro_ts_t *now)
{
    LinkPacket p{};
    p.payload = static_cast<uint16_t>(packet->payload.count);
    p.bytes = p.payload + kPacketOverhead;
    p.media = true;
    p.seq = pkt_seq_++;
    p.sent_ts = static_cast<uint16_t>(*now);
    std::memcpy(&p.frame, packet->payload.values, sizeof(p.frame));
    std::memcpy(&p.n_media, static_cast<const uint8_t *>(packet->payload.values) + 4, sizeof(p.n_media));
    p.subseq = packet->header.subseq;
    p.n_pkts = packet->header.n_pkts;

    // The controller learns of every sent packet, including those the link queue drops a few lines
    // below.
    SentPacket sp{static_cast<int64_t>(*now), p.seq};
    SendSideCongestionController_OnSentPacket(cc_, &sp);
    // Subsequence 0 marks a frame's first packet, so each frame is reported once.
    if (p.subseq == 0) {
        SentFrame sf{static_cast<int64_t>(*now), p.frame};
        SendSideCongestionController_OnSentFrame(cc_, &sf);
    }
    // Sending rates count payload only, without the link overhead.
    sent_.add(now_, p.payload);
    sent_bytes_this_second_ += p.payload;

    // Drop-tail: a packet that would push the queue past its byte limit is lost before it reaches
    // the link.
    if (queue_bytes_ + p.bytes > sc_.queue_bytes) {
        summary_.link_drops++;
        return;
    }
    queue_.push_back(p);
    queue_bytes_ += p.bytes;
}

// Runs once per pacer slot.
void Sim::channel_tick()
{
    uint8_t timeout = 0;
    const huro_ts_t now = static_cast<huro_ts_t>(now_);
    video_paced_sender_send(&pacer_, &now, &timeout);
    if (timeout) {
        summary_.pacer_timeouts++;
        // Time-outs are counted every time, but at most one error 200 is counted per 1000 ms.
        if (now_ - last_error_200_at_ > 1000) {
            summary_.error_200++;
            last_error_200_at_ = now_;
        }
    }
    summary_.peak_pacer_pkts = std::max(summary_.peak_pacer_pkts, pacer_.n_pkts_remain);
}

// ---- link ----

void Sim::link_step()
{
    const double rate = _value_at(sc_.rate_bps, now_);
    for (const CrossTraffic &c : sc_.cross) {
        if (now_ < c.from_ms || now_ >= c.to_ms) continue;
        // Each active cross flow earns bps / 1000 bits per millisecond and queues a full 1140-byte
        // packet for every 9120 bits. At 1.5 Mbit/s that is one packet about every 6.1 ms.
        cross_credit_bits_ += c.bps / 1000.0;
        while (cross_credit_bits_ >= (kMaxPayload + kPacketOverhead) * 8.0) {
            cross_credit_bits_ -= (kMaxPayload + kPacketOverhead) * 8.0;
            LinkPacket x{};
            x.bytes = kMaxPayload + kPacketOverhead;
            // A cross packet that finds the queue full is dropped, but its credit is already
            // spent.
            if (queue_bytes_ + x.bytes > sc_.queue_bytes) continue;
            queue_.push_back(x);
            queue_bytes_ += x.bytes;
        }
    }

    // At 2 Mbit/s the link earns 2000 bits per ms, so a 1140-byte packet leaves about every 4.6
    // ms.
    credit_bits_ += rate / 1000.0;
    const int64_t delay = static_cast<int64_t>(_value_at(sc_.delay_ms, now_));
    while (!queue_.empty() && credit_bits_ >= queue_.front().bytes * 8.0) {
        LinkPacket p = queue_.front();
        queue_.pop_front();
        queue_bytes_ -= p.bytes;
        credit_bits_ -= p.bytes * 8.0;
        // Cross traffic uses link capacity and then vanishes; only media reaches the receiver.
        if (!p.media) continue;
        // Random loss strikes after the packet has used the link, so loss does not free any
        // capacity.
        if (sc_.loss > 0 && rng_.uniform() < sc_.loss) {
            summary_.random_losses++;
            continue;
        }
        // A path keeps its order: a shorter delay never overtakes what is already on the way.
        const int64_t at = std::max(now_ + delay, last_arrival_);
        last_arrival_ = at;
        in_flight_.push_back({at, p});
    }
    // Leftover credit is cleared once the queue is empty, so a burst after idle time is still
    // paced at the link rate.
    if (queue_.empty()) credit_bits_ = 0;  // an idle link banks no capacity
}

// ---- receiver ----

void Sim::finish_frame()
{
    if (!frame_.open) return;
    const huro_ts_t now = static_cast<huro_ts_t>(now_);
    // Sequence numbers are 16-bit, so the last one wraps around like the others.
    const uint16_t last = static_cast<uint16_t>(frame_.first_seq + frame_.n_pkts - 1);
    // A frame decodes when the FEC packets make up for the missing media packets.
    const bool decodable = frame_.received >= frame_.n_media;
    VelmoBcmStat_OnDecodeResult(bcm_, frame_.frame, frame_.first_seq, last, decodable,
                                static_cast<uint16_t>(now_ - frame_.first_arrival), &now);
    frame_.open = false;
}

void Sim::receive(const LinkPacket &p)
{
    recv_.add(now_, p.payload);
    VelmoBcmStat_OnRecvPacket(bcm_, p.seq, p.sent_ts, p.payload, now_, 0);
    // A packet from another frame closes the open one, even if that frame is incomplete.
    if (frame_.open && p.frame != frame_.frame) finish_frame();
    if (!frame_.open) {
        frame_ = FrameState{};
        frame_.open = true;
        frame_.frame = p.frame;
        // The frame's first sequence number is found by stepping back by the packet's position
        // within the frame.
        frame_.first_seq = static_cast<uint16_t>(p.seq - p.subseq);
        frame_.n_pkts = p.n_pkts;
        frame_.n_media = p.n_media;
        frame_.first_arrival = now_;
    }
    frame_.received++;
    // A complete frame is finished at once. Otherwise the next frame or the 500 ms time-out in run
    // finishes it.
    if (frame_.received == frame_.n_pkts) finish_frame();
}

void Sim::deliver_feedback()
{
    // Delivers every message whose time has come; the queue is ordered by time.
    while (!feedback_.empty() && feedback_.front().at <= now_) {
        FeedbackInFlight f = std::move(feedback_.front());
        feedback_.pop_front();
        VelmoFeedback msg{};
        msg.time = now_;
        msg.cid = kCid;
        msg.uid = kReceiverUid;
        msg.uri = f.uri;
        msg.payload_values = f.payload.data();
        msg.payload_len = static_cast<uint32_t>(f.payload.size());
        SendSideCongestionController_OnVelmoFeedback(cc_, &msg);
        summary_.feedback_msgs++;
    }
}

// ---- trace ----

void Sim::sample()
{
    Sample s{};
    s.t_ms = now_;
    s.target_bps = target_bps_;
    s.fec_level = fec_level_;
    const NetworkEstimate &e = cc_->control_handler_->current_target_rate_msg_.network_estimate;
    // Reports mode 0 until the controller has pushed a first target.
    s.mode = summary_.pushes > 0 ? e.cc_version : 0;
    s.rtt_ms = static_cast<uint32_t>(e.round_trip_time);
    s.loss_pct = static_cast<uint32_t>(e.smooth_loss_ratio * 100);
    s.delay_ms = static_cast<int32_t>(e.jitter);
    s.queue_bytes = queue_bytes_;
    const double rate = _value_at(sc_.rate_bps, now_);
    // Queue length as the time needed to drain it: 25000 bytes at 2 Mbit/s give 25000 * 8000 / 2e6
    // = 100 ms.
    s.queue_ms = rate > 0 ? static_cast<uint32_t>(queue_bytes_ * 8000.0 / rate) : 0;
    s.pacer_pkts = pacer_.n_pkts_remain;
    s.sent_kbps = sent_.kbps(now_);
    s.recv_kbps = recv_.kbps(now_);
    s.link_kbps = static_cast<uint32_t>(rate / 1000);
    samples_.push_back(s);
}

void Sim::summarize()
{
    Summary &m = summary_;
    const int64_t end = sc_.duration_ms;
    uint64_t sum_all = 0, sum_tail = 0, queue_tail = 0, n_tail = 0;
    // Starts at UINT32_MAX and keeps that value if no sample falls in the first 10 s.
    m.min_target_first_10s = UINT32_MAX;
    for (const Sample &s : samples_) {
        const bool after_event = sc_.event_ms > 0 && s.t_ms >= sc_.event_ms;
        sum_all += s.target_bps;
        // The tail is the last 10 s of samples; final level and final queue are its averages.
        if (s.t_ms >= end - 10000) {
            sum_tail += s.target_bps;
            queue_tail += s.queue_ms;
            ++n_tail;
        }
        if (s.t_ms < 10000) m.min_target_first_10s = std::min(m.min_target_first_10s, s.target_bps);
        m.max_target_bps = std::max(m.max_target_bps, s.target_bps);
        m.peak_queue_ms = std::max(m.peak_queue_ms, s.queue_ms);
        // Counts as at the link when the target is at least 90 % of the link rate, which is
        // truncated to whole kbit/s.
        const bool at_link = s.target_bps >= 0.9 * s.link_kbps * 1000;
        if (m.reach_link_ms < 0 && at_link) m.reach_link_ms = s.t_ms;
        // Overwritten by each sample before the event, so the last one wins.
        if (sc_.event_ms > 0 && s.t_ms < sc_.event_ms) m.target_before_event_bps = s.target_bps;
        if (after_event) {
            m.peak_queue_ms_after_event = std::max(m.peak_queue_ms_after_event, s.queue_ms);
            if (m.reach_link_after_event_ms < 0 && at_link) m.reach_link_after_event_ms = s.t_ms - sc_.event_ms;
            if (m.below_500k_after_event_ms < 0 && s.target_bps < 500000)
                m.below_500k_after_event_ms = s.t_ms - sc_.event_ms;
        }
    }
    m.mean_target_bps = samples_.empty() ? 0 : static_cast<uint32_t>(sum_all / samples_.size());
    m.final_level_bps = n_tail ? static_cast<uint32_t>(sum_tail / n_tail) : 0;
    m.final_queue_ms = n_tail ? static_cast<uint32_t>(queue_tail / n_tail) : 0;
    // Settled: one sample after the last one outside 15 % of the final level.
    m.settle_ms = 0;
    for (const Sample &s : samples_) {
        const double dev = std::fabs(static_cast<double>(s.target_bps) - m.final_level_bps);
        // Ends one sample step after the last sample more than 15 % from the final level. With a
        // final 1800 kbit/s and the last sample outside 1530 to 2070 at 12.3 s, settle_ms is 12.4
        // s. It stays 0 if every sample is inside the band.
        if (dev > 0.15 * m.final_level_bps) m.settle_ms = s.t_ms + kSampleMs;
    }
}

Result Sim::run()
{
    g_sim = this;
    g_now_ms = 0;
    _install_hooks();
    rtc_service_cfg_t *cfg = service_cfg_current();
    // The controller version is read from the global service configuration, which run overrides
    // and restores at the end.
    const int saved_cc_ver = cfg->velmo_cc_ver;
    cfg->velmo_cc_ver = sc_.cc_version;

    channel_.cid = kCid;
    channel_.uid = kReceiverUid;
    const huro_ts_t zero = 0;
    video_paced_sender_init(&pacer_, _xfer, &channel_, kInitialPacerBps, &zero);

    // The first limits entry creates the controller, so a scenario's limits must not be empty.
    const Limits &initial = sc_.limits.front();
    cc_ = SendSideCongestionController_CreateForChannel(&channel_, initial.min_bps, initial.max_bps, initial.start_bps);
    const VelmoBcmStatisticsConfig bcm_config{this};
    bcm_ = VelmoBcmStat_Create(&bcm_config);
    // The encoder starts at the start rate, or at the pacer's initial rate when the start rate is
    // 0.
    encoder_bps_ = initial.start_bps > 0 ? static_cast<uint32_t>(initial.start_bps) : kInitialPacerBps;
    target_bps_ = kInitialPacerBps;

    size_t next_limits = 1;
    // Inclusive bound: a 120000 ms scenario runs 120001 steps and takes samples at both 0 and
    // 120000.
    for (now_ = 0; now_ <= sc_.duration_ms; ++now_) {
        g_now_ms = now_;
        // Later entries are applied once their time is reached, in list order; the call takes
        // start, min and max in that order.
        while (next_limits < sc_.limits.size() && sc_.limits[next_limits].at_ms <= now_) {
            const Limits &l = sc_.limits[next_limits++];
            SendSideCongestionController_SetBweBitrates(cc_, l.start_bps, l.min_bps, l.max_bps);
        }
        if (now_ % kFrameIntervalMs == 0) encode_frame();
        if (now_ % kTickMs == 0) channel_tick();
        link_step();
        // Arrival times never decrease, so popping from the front hands over every packet that is
        // due.
        while (!in_flight_.empty() && in_flight_.front().at <= now_) {
            LinkPacket p = in_flight_.front().p;
            in_flight_.pop_front();
            receive(p);
        }
        // A frame whose remaining packets are lost is closed 500 ms after its first arrival.
        if (frame_.open && now_ - frame_.first_arrival >= kFrameTimeoutMs) finish_frame();
        deliver_feedback();
        // Once per simulated second, on each millisecond 999.
        if (now_ % 1000 == 999) {
            // The channel's 1-second average of its sent video rate: (7 avg + new) / 8.
            kbps_avg_ = static_cast<int32_t>(
                (7 * static_cast<int64_t>(kbps_avg_) + static_cast<int64_t>(sent_bytes_this_second_ * 8 / 1000)) / 8);
            sent_bytes_this_second_ = 0;
        }
        if (now_ % kSampleMs == 0) sample();
    }
    summarize();

    // Torn down in reverse order of creation; the hooks go only after the objects that use them.
    VelmoBcmStat_Destroy(bcm_);
    SendSideCongestionController_Destroy(cc_);
    video_paced_sender_fini(&pacer_);
    cfg->velmo_cc_ver = saved_cc_ver;
    _remove_hooks();
    g_sim = nullptr;
    return Result{std::move(samples_), summary_};
}

std::vector<Scenario> _build_scenarios()
{
    std::vector<Scenario> v;
    auto add = [&](Scenario s) { v.push_back(std::move(s)); };
    // The scenarios below that do not set a delay reuse this one-step 20 ms one-way delay.
    const std::vector<Step> delay20 = {{0, 20}};

    Scenario steady;
    steady.name = "steady";
    steady.description = "steady 2 Mbit/s link, 20 ms one-way delay";
    steady.duration_ms = 120000;
    steady.rate_bps = {{0, 2e6}};
    steady.delay_ms = delay20;
    add(steady);

    Scenario down = steady;
    down.name = "step-down";
    down.description = "2 Mbit/s, at 60 s down to 500 kbit/s";
    down.rate_bps = {{0, 2e6}, {60000, 5e5}};
    down.event_ms = 60000;
    add(down);

    Scenario up = steady;
    up.name = "step-up";
    up.description = "500 kbit/s, at 60 s up to 2 Mbit/s";
    up.duration_ms = 240000;
    up.rate_bps = {{0, 5e5}, {60000, 2e6}};
    up.event_ms = 60000;
    add(up);

    Scenario loss2 = steady;
    loss2.name = "loss-2";
    loss2.description = "steady 2 Mbit/s with 2 % random loss";
    loss2.loss = 0.02;
    add(loss2);

    Scenario loss10 = loss2;
    loss10.name = "loss-10";
    loss10.description = "steady 2 Mbit/s with 10 % random loss";
    loss10.loss = 0.10;
    add(loss10);

    Scenario spike = steady;
    spike.name = "delay-spike";
    spike.description = "2 Mbit/s; one-way delay 20 ms, 400 ms from 60 s to 65 s";
    spike.delay_ms = {{0, 20}, {60000, 400}, {65000, 20}};
    spike.event_ms = 60000;
    add(spike);

    Scenario cross = steady;
    cross.name = "cross-traffic";
    cross.description = "2.5 Mbit/s; 1.5 Mbit/s of other traffic from 60 s to 100 s";
    cross.duration_ms = 150000;
    cross.rate_bps = {{0, 2.5e6}};
    cross.cross = {{60000, 100000, 1.5e6}};
    cross.event_ms = 60000;
    add(cross);

    // The channel's own limits at join when the application gave none: start 0, min 50000, max 6564000.
    const std::vector<Limits> channel_defaults = {{0, 0, 50000, 6564000}};
    Scenario a1d = steady;
    a1d.name = "a1-channel-defaults";
    a1d.description = "steady 2 Mbit/s; the channel's own limits (start 0, min 50000, max 6564000)";
    a1d.duration_ms = 60000;
    a1d.limits = channel_defaults;
    add(a1d);

    Scenario a1 = a1d;
    a1.name = "a1-fixed-encoder";
    a1.description = "as a1-channel-defaults, but the encoder ignores the target and stays at 1024 kbit/s";
    a1.encoder_follows_target = false;
    add(a1);

    Scenario a2 = steady;
    a2.name = "a2-raise-max";
    a2.description = "4 Mbit/s; created with start 500k, max 1 Mbit/s; max raised to 3 Mbit/s at 60 s";
    a2.duration_ms = 180000;
    a2.rate_bps = {{0, 4e6}};
    a2.limits = {{0, 500000, 50000, 1000000}, {60000, 500000, 50000, 3000000}};
    a2.event_ms = 60000;
    add(a2);

    Scenario cc2 = steady;
    cc2.name = "steady-cc2";
    cc2.description = "steady 2 Mbit/s with CC 2.0 (rtc.velmo_cc_version 2)";
    cc2.cc_version = 2;
    add(cc2);
    return v;
}

}  // namespace

const std::vector<Scenario> &scenarios()
{
    // Built on first use and then shared; C++ makes the initialization of a function-local static
    // happen once.
    static const std::vector<Scenario> all = _build_scenarios();
    return all;
}

const Scenario *find_scenario(const std::string &name)
{
    // Returns the first scenario with that name, or null.
    for (const Scenario &s : scenarios())
        if (s.name == name) return &s;
    return nullptr;
}

Result run(const Scenario &scenario)
{
    // Each call builds a fresh Sim, so runs share no state apart from the globals that run sets
    // and clears.
    Sim sim(scenario);
    return sim.run();
}

void write_csv(const Result &result, FILE *out)
{
    std::fprintf(out,
                 "time_s,target_kbps,fec_level,mode,queue_ms,queue_bytes,pacer_pkts,sent_kbps,recv_kbps,link_kbps,"
                 "rtt_ms,loss_pct,delay_ms\n");
    // Time is written in seconds with one decimal and the target in kbit/s; the other columns are
    // as sampled.
    for (const Sample &s : result.samples)
        std::fprintf(out, "%.1f,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%d\n", s.t_ms / 1000.0, s.target_bps / 1000,
                     s.fec_level, s.mode, s.queue_ms, s.queue_bytes, s.pacer_pkts, s.sent_kbps, s.recv_kbps,
                     s.link_kbps, s.rtt_ms, s.loss_pct, s.delay_ms);
}

namespace {

// Seconds with one decimal, or "-" for a figure that does not apply or was never reached.
std::string _secs(int64_t ms)
{
    // Negative values mean not reached; summarize uses -1-style starts for those.
    if (ms < 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f s", ms / 1000.0);
    return buf;
}

// Single-quoted gnuplot text: a quote inside is written twice.
std::string _gp_quote(const std::string &text)
{
    std::string out = "'";
    // For example, the text it's becomes 'it''s'.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

}  // namespace

void write_summary(const Scenario &sc, const Summary &s, FILE *out)
{
    std::fprintf(out,
                 "%s: first push at %s (%u kbit/s), lowest target in the first 10 s %u kbit/s; target at 90 %% of "
                 "the link at %s (%s after the event); settled at %s; final level %u kbit/s, max %u, mean %u, before "
                 "the event %u; below 500 kbit/s %s after the event; queue peak %u ms (%u ms after the event), final "
                 "%u ms; pacer peak %u pkts, time-outs %u, overflows %u, refused frames %u, error 200 x%u; pushes %u, "
                 "feedback %u, link drops %u, random losses %u\n",
                 sc.name.c_str(), _secs(s.first_push_ms).c_str(), s.first_push_bps / 1000,
                 s.min_target_first_10s / 1000, _secs(s.reach_link_ms).c_str(),
                 _secs(s.reach_link_after_event_ms).c_str(), _secs(s.settle_ms).c_str(), s.final_level_bps / 1000,
                 s.max_target_bps / 1000, s.mean_target_bps / 1000, s.target_before_event_bps / 1000,
                 _secs(s.below_500k_after_event_ms).c_str(), s.peak_queue_ms, s.peak_queue_ms_after_event,
                 s.final_queue_ms, s.peak_pacer_pkts, s.pacer_timeouts, s.pacer_overflows, s.refused_frames,
                 s.error_200, s.pushes, s.feedback_msgs, s.link_drops, s.random_losses);
}

std::string gnuplot_script(const Scenario &sc, const std::string &csv, const std::string &png)
{
    std::string g;
    g += "set terminal pngcairo size 1200,800 font 'sans,10'\n";
    g += "set output " + _gp_quote(png) + "\n";
    g += "set datafile separator ','\n";
    g += "set key outside right top\n";
    g += "set multiplot layout 3,1 title " + _gp_quote(sc.name + ": " + sc.description) + "\n";
    g += "set ylabel 'kbit/s'\nset grid\n";
    const std::string data = _gp_quote(csv);
    // Columns 1, 2, 10 and 9 of the CSV are time, target, link and received rate.
    g += "plot " + data +
         " using 1:2 with steps lw 2 title 'target', '' using 1:10 with steps dt 2 title 'link', '' using 1:9 "
         "with lines title 'received'\n";
    g += "set ylabel 'ms / packets'\n";
    g += "plot " + data + " using 1:5 with lines title 'queue ms', '' using 1:7 with lines title 'pacer pkts'\n";
    // The y range from -0.5 to 3.5 fits the FEC level and CC mode values, 0 to 3.
    g += "set ylabel 'level'\nset xlabel 'time (s)'\nset yrange [-0.5:3.5]\n";
    g += "plot " + data + " using 1:3 with steps title 'FEC level', '' using 1:4 with steps title 'CC mode'\n";
    g += "unset multiplot\n";
    return g;
}

}  // namespace ccsim
