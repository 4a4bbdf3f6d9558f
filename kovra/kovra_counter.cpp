// The periodic quality reports of a joined channel: counter groups (io.velmo.pb.CounterCompact, envelope 1)
// every 6 s and every 2 s, and one mirta receive-quality record (io.velmo.pb.MirtaInfo, envelope 2) per remote
// user and stream every 2 s. Figures come from the channel's statistics snapshot (`ch->stat`).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <utility>

#include "congestion_controller/send_side_congestion_controller.h"
#include "congestion_controller/velmo_cc_network_controller.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "kovra_service.h"
#include "huro_time.h"
#include "kovra/compiled/counter.pb-c.h"
#include "kovra/compiled/mirta.pb-c.h"
#include "kovra/kovra_envelope.h"
#include "kovra/kovra_report.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_stat.h"
#include "rtc_log.h"
#include "rtc_mute.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_service_transport.h"
#include "rtc_user.h"
#include "rtc_user_stat.h"
#include "video_stream.h"

namespace {

// The send-failure counts last reported; process-wide, so with two channels the first pass that sees a change
// reports it.
std::atomic<int> s_last_audio_send_failed{0};
// Starts at 0 like the audio count, so the first pass after process start reports any non-zero
// failure count; kovra_counters_test_reset re-aligns both with the current counts.
std::atomic<int> s_last_video_send_failed{0};

#ifdef VELMO_TESTING
// When set, _fill_snapshot calls it instead of reading the channel, passing the period so a test
// can shape the 6 s and 2 s snapshots separately; atomic so that setting it and a pass reading it
// on another thread do not race.
std::atomic<kovra_counters_test_fill_f> s_test_fill{nullptr};
#endif

// The snapshot of one pass: the channel's statistics (or, in tests, a synthetic one).
void _fill_snapshot(rtc_channel_t *ch, uint32_t period_ms, const huro_ts_t *now_p)
{
#ifdef VELMO_TESTING
    // The test function fills the whole snapshot and the real statistics are not read at all.
    if (auto fill = s_test_fill.load()) {
        fill(ch, &ch->stat, period_ms);
        return;
    }
#endif
    // Any period other than 6000 takes the 2 s statistics, and only the 6 s form is given the
    // clock `now_p`.
    if (period_ms == 6000)
        channel_statistic(ch, &ch->stat, now_p);
    else
        channel_statistic_2s(ch, &ch->stat);
}

// The same id is used to estimate envelope sizes in flush and to queue the packed message, so the
// size estimate matches what is sent.
constexpr int32_t kCounterEnvelopeId = KovraMessageId_Counter;
constexpr uint32_t kPeriod6sMs = 6000;
constexpr uint32_t kPeriod2sMs = 2000;
constexpr uint32_t kMirtaPeriodMs = 2000;
// Written into the type field of every MirtaInfo record by kovra_setup_mirta_info.
constexpr int32_t kMirtaType = 4;

// Counter ids sent here (the value is the id on the wire).
enum counter_id : int32_t {
    AUDIO_COUNTER_SEND_BITRATE = 19,
    AUDIO_COUNTER_RECV_BITRATE = 20,
    AUDIO_COUNTER_SEND_CODEC = 21,
    AUDIO_COUNTER_FRAMES_PER_PACKET = 22,
    SDK_MUTE_STATUS = 25,
    SDK_Total_Send_Bitrate = 36,
    SDK_Total_Recv_Bitrate = 37,
    SDK_Online_Peer_Count = 49,
    SDK_Audio_Recv_Frame_Rate = 56,
    VIDEO_COUNTER_LOCAL_HIGH_BITRATE = 83,
    VIDEO_COUNTER_LOCAL_HIGH_FRAME_RATE = 84,
    VIDEO_COUNTER_LOCAL_HIGH_WIDTH = 85,
    VIDEO_COUNTER_LOCAL_HIGH_HEIGHT = 86,
    VIDEO_COUNTER_LOCAL_LOW_BITRATE = 88,
    VIDEO_COUNTER_LOCAL_LOW_FRAME_RATE = 89,
    VIDEO_COUNTER_LOCAL_SENT_RTT = 90,
    VIDEO_COUNTER_LOCAL_SENT_LOSS = 91,
    VIDEO_COUNTER_LOCAL_TARGET_BITRATE = 92,
    VIDEO_COUNTER_REMOTE_BITRATE = 93,
    VIDEO_COUNTER_REMOTE_FRAME_RATE = 94,
    VIDEO_COUNTER_REMOTE_HIGH_WIDTH = 95,
    VIDEO_COUNTER_REMOTE_HIGH_HEIGHT = 96,
    VIDEO_COUNTER_REMOTE_LOSS_AFTER_FEC = 98,
    Video_COUNTER_Send_Codec_Type = 121,
    VIDEO_COUNTER_REMOTE_LOW_WIDTH = 137,
    VIDEO_COUNTER_REMOTE_LOW_HEIGHT = 138,
    Video_600ms_Render_Freeze_Count_Broadcaster = 158,
    Video_600ms_Render_Freeze_Time_Broadcaster = 159,
    AUDIO_COUNTER_BROADCASTER_RENDER_200MS_COUNT = 160,
    AUDIO_COUNTER_BROADCASTER_RENDER_200MS_TIME = 161,
    Video_500ms_Render_Freeze_Count_Broadcaster = 302,
    Video_500ms_Render_Freeze_Time_Broadcaster = 303,
    VIDEO_COUNTER_LOCAL_REXFER_BITRATE = 306,
    Video_200ms_Render_Freeze_Count_Broadcaster = 312,
    Video_200ms_Render_Freeze_Time_Broadcaster = 313,
    AUDIO_COUNTER_N_SDK_T_DREM_R_A_LOSS = 502,
    VIDEO_COUNTER_N_SDK_T_DREM_R_V_LOSS = 503,
    AUDIO_COUNTER_REMOTE_BITRATE = 509,
    VIDEO_COUNTER_LOCAL_UPLINK_COST_TIME = 521,
    VIDEO_COUNTER_REMOTE_DOWNLINK_COST_TIME = 522,
    VIDEO_COUNTER_LOCAL_HIGH_BITRATE_EXCLUDE_FEC = 523,
    AUDIO_COUNTER_LOCAL_UPLINK_COST_TIME = 524,
    AUDIO_COUNTER_REMOTE_DOWNLINK_COST_TIME = 525,
    VIDEO_COUNTER_REMOTE_E2E_DELAY = 571,
    AUDIO_COUNTER_REMOTE_E2E_DELAY = 572,
    VIDEO_COUNTER_LOCAL_FEC_BITRATE = 650,
    VIDEO_COUNTER_LOCAL_ENCODER_MEDIAPKGNUM = 673,
    VIDEO_COUNTER_LOCAL_ENCODER_FECPKGNUM = 674,
    VIDEO_COUNTER_REMOTE_FEC_BITRATE = 696,
    VIDEO_COUNTER_REMOTE_REXFER_BITRATE = 712,
    VIDEO_COUNTER_LOCAL_SET_ENCODER_BITRATE = 713,
    VIDEO_COUNTER_REMOTE_LOSS_AFTER_ARQ = 744,
    VIDEO_COUNTER_REMOTE_LOSS_RAW = 745,
    VIDEO_COUNTER_LOCAL_JUMP_TO_CC_1 = 748,
    VIDEO_COUNTER_LOCAL_JUMP_TO_CC_2 = 749,
    VIDEO_COUNTER_LOCAL_ENCODER_PACED_SENDER_AVG_DELAY = 770,
    AUDIO_COUNTER_RECEIVE_ARQ_BITRATE = 779,
    AUDIO_COUNTER_LOCAL_AUDIO_REXFER_BITRATE = 817,
    VIDEO_COUNTER_LOCAL_LOW_WIDTH = 917,
    VIDEO_COUNTER_LOCAL_LOW_HEIGHT = 918,
    Task_Queue_Len = 4000,
    Cb_Queue_Len = 4001,
    Audio_Num_Drop_From_User = 4002,
    Video_Num_Drop_From_User = 4003,
    Audio_Send_Failure_Num = 4004,
    Video_Send_Failure_Num = 4005,
    Recent_Trivial_Err_Num = 4006,
    Ch_Num = 4007,
    Ch_Audio_Send_Kbps = 4100,
    Ch_Audio_Send_Origin_Kbps = 4101,
    Ch_Audio_Retx_Sent_Num = 4102,
    Ch_Audio_Retx_Req_Rcv_Num = 4103,
    Ch_Audio_Overlapped_Pkt_Num = 4104,
    Ch_Audio_Fec_Ratio = 4105,
    Ch_DREM_RTT_Ms = 4106,
    Ch_Pkt_Send_Bytes_Max = 4107,
    Ch_Video_Send_Stream_Num = 4109,
    Ch_Recent_Trivial_Err_Num = 4110,
    Ch_Video_Send_Kbps = 4200,
    Ch_Video_Send_Origin_Kbps = 4201,
    Ch_Video_Retx_Sent_Num = 4202,
    Ch_Video_Retx_Req_Rcv_Num = 4203,
    Ch_Video_Overlapped_Frame_Num = 4204,
    Ch_Video_Fec_Ratio = 4205,
    Ch_Video_Key_Sent_Num = 4206,
    Ch_Video_Key_Req_Rcv_Num = 4207,
    Peer_Audio_Rcv_Kbps = 4300,
    Peer_Audio_Rcv_Origin_Kbps = 4301,
    Peer_Audio_Rcv_Buf_Pkt_Num = 4302,
    Peer_Audio_Rcv_Buf_Queued_Ms = 4303,
    Peer_Audio_Num_To_User = 4304,
    Peer_Audio_Kbps_To_User = 4305,
    Peer_Audio_Lost_To_User = 4306,
    Peer_Audio_Jitter_To_User = 4307,
    Peer_Audio_Retx_Rcv_Num = 4308,
    Peer_Audio_Retx_Req_Sent_Num = 4309,
    Peer_Audio_Overlapped_Pkt_Num = 4310,
    Peer_Audio_Fec_Recovered_Num = 4311,
    Peer_Received_Pkt_Bytes_Max = 4312,
    Peer_Video_Rcv_Stream_Num = 4313,
    Peer_Audio_Pkt_Seq_Min_Frame_Seq_Diff = 4314,
    Peer_Audio_Local_Remote_Ts_Ratio_To_User = 4315,
    Peer_Recent_Trivial_Err_Num = 4316,
    Peer_Video_Rcv_Kbps = 4400,
    Peer_Video_Rcv_Origin_Kbps = 4401,
    Peer_Video_Rcv_Buf_Frame_Num = 4402,
    Peer_Video_Rcv_Buf_Queued_Ms = 4403,
    Peer_Video_Num_To_User = 4404,
    Peer_Video_Kbps_To_User = 4405,
    Peer_Video_Lost_To_User = 4406,
    Peer_Video_Jitter_To_User = 4407,
    Peer_Video_Retx_Rcv_Num = 4408,
    Peer_Video_Retx_Req_Sent_Num = 4409,
    Peer_Video_Overlapped_Frame_Num = 4410,
    Peer_Video_Fec_Recovered_Num = 4411,
    Peer_Video_Key_Rcv_Num = 4412,
    Peer_Video_Key_Req_Sent_Num = 4413,
    Peer_Video_Rcv_Ahead_Audio_Ms = 4414,
    Peer_Video_Pkt_Seq_Min_Frame_Last_Seq_Diff = 4415,
    Peer_Video_Key_To_User_Num = 4416,
    Peer_Video_Local_Remote_Ts_Ratio_To_User = 4417,
    RDT_CMD_SEND_PKT_NUM = 4600,
    RDT_CMD_SRTT = 4601,
    RDT_CMD_RETX_SEND_NUM = 4602,
    RDT_CMD_RECV_PKT_NUM = 4603,
    RDT_CMD_DELI_PKT_NUM = 4604,
    RDT_CMD_SEND_CWND = 4605,
    RDT_CMD_RETX_RECV_NUM = 4606,
    RDT_DATA_SEND_KBPS = 4607,
    RDT_DATA_SRTT = 4608,
    RDT_DATA_RETX_SEND_NUM = 4609,
    RDT_DATA_RECV_KBPS = 4610,
    RDT_DATA_DELI_KBPS = 4611,
    RDT_DATA_SEND_CWND = 4612,
    RDT_DATA_RETX_RECV_NUM = 4613,
};

// Values go on the wire as int32: wider figures are cut to their low 32 bits.
template <typename T>
int32_t _i32(T v)
{
    // Widened to 64 bits first, then the low 32 bits are kept. For example 5000000000 becomes
    // 705032704 and 3000000000 becomes -1294967296, while -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

size_t _varint_len(uint64_t v)
{
    // Base-128 varint length, 7 payload bits per byte: 127 takes 1 byte, 128 and 300 take 2, and
    // 16384 takes 3.
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Bytes of a length-delimited field of `len` bytes with a one-byte tag.
size_t _ld_len(size_t len)
{
    // Tag byte, then the length as a varint, then the body. A 200-byte item takes 1 + 2 + 200 =
    // 203 bytes. The single tag byte holds only for field numbers below 16.
    return 1 + _varint_len(len) + len;
}

// Bytes the envelope (io.velmo.pb.Message {id, msg}) adds around an inner message of `inner` bytes.
size_t _envelope_len(int32_t id, size_t inner)
{
    // The id is sign-extended to 64 bits as protobuf does for int32, so a negative id would take
    // 10 bytes. With an id that fits one byte and an inner message of 1300 bytes, the total is 1 +
    // 1 + (1 + 2 + 1300) = 1305.
    return 1 + _varint_len(static_cast<uint64_t>(static_cast<int64_t>(id))) + _ld_len(inner);
}

// Packs a message and queues it under envelope id `id`: false when nothing could be packed.
bool _pack_and_send(rtc_channel_t *ch, int32_t id, const ProtobufCMessage *m)
{
    // A packed size of 0 is treated as a failure, and nothing is queued.
    const size_t size = protobuf_c_message_get_packed_size(m);
    if (size == 0) {
        RTC_LOGW(LM_KOVRA, "get_packed_size\n");
        return false;
    }
    // The buffer is exactly the packed size. If allocation fails, the call returns false with no
    // log line, and the caller stops its pass just as it does after a pack failure.
    auto *buf = static_cast<uint8_t *>(huro_malloc(size));
    if (buf == nullptr) return false;
    // Packing must produce exactly the predicted size. The buffer is freed right after the report
    // call, so kovra_report_counter_message holds it only for that call.
    const bool ok = protobuf_c_message_pack(m, buf) == size;
    if (ok)
        kovra_report_counter_message(ch, id, buf, size);
    else
        RTC_LOGW(LM_KOVRA, "pack\n");
    huro_free(buf);
    return ok;
}

// The working storage of one pass: one item array reused for every group. A group is sent in as many
// CounterCompact messages (same sid and peer) as it takes to keep each envelope within the report service's
// payload limit, and a group that fills the array is sent in parts rather than ending the process.
class counter_pass {
   public:
    // lts_ is read once, so every item of one pass carries the same timestamp. Both arrays hold
    // kMax entries; if either allocation fails, ok() turns false and the pass ends before any
    // group is built.
    explicit counter_pass(rtc_channel_t *ch)
        : ch_(ch),
          lts_(static_cast<int64_t>(huro_time_ms())),
          items_(static_cast<Io__Velmo__Pb__Item *>(huro_malloc(sizeof(Io__Velmo__Pb__Item) * kMax))),
          ptrs_(static_cast<Io__Velmo__Pb__Item **>(huro_malloc(sizeof(Io__Velmo__Pb__Item *) * kMax)))
    {
        // The envelope limit comes from the configured MTU, read through the thread-safe accessor.
        const int mtu = service_cfg_net_mtu();
        // When the MTU does not exceed the overhead, the limit is 0. Every envelope then exceeds
        // it, so flush sends each item in a message of its own.
        limit_ = mtu > KOVRA_PAYLOAD_MTU_OVERHEAD ? static_cast<size_t>(mtu - KOVRA_PAYLOAD_MTU_OVERHEAD) : 0;
    }
    ~counter_pass()
    {
        huro_free(items_);
        huro_free(ptrs_);
    }
    // Copies are forbidden because two objects would free the same arrays.
    counter_pass(const counter_pass &) = delete;
    counter_pass &operator=(const counter_pass &) = delete;

    // failed_ is part of the result, so a pass whose pack failed also reports not ok.
    bool ok() const { return items_ != nullptr && ptrs_ != nullptr && !failed_; }

    // Starts a group; `peer` 0 with has_peer false for the channel groups.
    void begin(bool has_peer, uint32_t peer)
    {
        // Only the group state is reset here; failed_ stays set for the whole pass.
        has_peer_ = has_peer;
        peer_ = peer;
        n_ = 0;
    }

    // Appends the next item; streamId only for stream 1 and above.
    void add(counter_id id, int32_t value, uint32_t stream_id = 0)
    {
        // After a failed flush, nothing more is collected in this pass.
        if (failed_) return;
        // The array is flushed one slot early, so the item below is always written inside the
        // array, at index kMax-1 at most. The group then continues in the emptied array with the
        // same sid and peer.
        if (n_ == kMax - 1) flush();  // a full array goes out as one part of the group
        Io__Velmo__Pb__Item &it = items_[n_];
        // The array is reused across groups, so each item is cleared first; otherwise a streamid
        // left by an earlier item would reappear.
        io__velmo__pb__item__init(&it);
        it.has_lts = 1;
        it.lts = lts_;
        it.has_id = 1;
        it.id = static_cast<Io__Velmo__Pb__Id>(id);
        it.has_value = 1;
        it.value = value;
        // Every item carries the same tag error code.
        it.has_tagerrorcode = 1;
        it.tagerrorcode = KOVRA_COUNTER_TAG_ERROR_CODE;
        // Stream 0 and the channel-wide figures both go out without a streamid field.
        if (stream_id >= 1) {
            it.has_streamid = 1;
            it.streamid = stream_id;
        }
        // CounterCompact's repeated field is an array of item pointers; ptrs_ holds those pointers
        // into items_ in insertion order.
        ptrs_[n_++] = &it;
    }

    size_t count() const { return n_; }

    // Sends the group's items: false after a pack failure (the rest of the pass is skipped).
    bool flush()
    {
        // Once a pack has failed, later groups are dropped without packing.
        if (failed_) return false;
        Io__Velmo__Pb__CounterCompact cc = IO__VELMO__PB__COUNTER_COMPACT__INIT;
        // sid points at the channel's own text rather than a copy; that is enough because every
        // pack happens inside this call.
        cc.sid = ch_->session_uuid;
        cc.has_peer = has_peer_;
        cc.peer = peer_;
        // Bytes every part repeats: the sid field, plus the peer field (tag byte and varint) when
        // present. A 32-character sid with peer 1000000 gives (1 + 1 + 32) + (1 + 3) = 38.
        const size_t fixed = _ld_len(strlen(cc.sid)) + (has_peer_ ? 1 + _varint_len(peer_) : 0);
        size_t start = 0;
        while (start < n_) {
            // Items are added greedily while the envelope stays within limit_. With a limit of
            // 1300, a fixed part of 38 and items of 62 bytes each, 20 items give an envelope of
            // 1283 and 21 give 1345, so each message carries 20 items.
            size_t end = start, body = fixed;
            while (end < n_) {
                const size_t item = _ld_len(io__velmo__pb__item__get_packed_size(ptrs_[end]));
                // The first item of a part is always taken, even when it alone exceeds the limit;
                // this keeps the loop moving.
                if (end > start && _envelope_len(kCounterEnvelopeId, body + item) > limit_) break;
                body += item;
                ++end;
            }
            // The message points at a slice of ptrs_; no item is copied.
            cc.n_items = end - start;
            cc.items = ptrs_ + start;
            // A failed part ends the group with n_ unchanged and marks the pass failed, so every
            // later group returns false.
            if (!_pack_and_send(ch_, kCounterEnvelopeId, &cc.base)) {
                failed_ = true;
                return false;
            }
            start = end;
        }
        // n_ is cleared only after every part has been sent.
        n_ = 0;
        return true;
    }

    // A whole group: begin, the items `fill` adds, flush.
    template <typename Fill>
    bool group(bool has_peer, uint32_t peer, Fill fill)
    {
        // A group that ends up empty sends no message. Otherwise its remaining items go out, and
        // the result is false whenever any flush in the pass has failed, which the callers use to
        // stop.
        begin(has_peer, peer);
        fill(*this);
        return n_ == 0 ? !failed_ : flush();
    }

   private:
    // The array capacity; at most kMax-1 items are held before a mid-group flush.
    static constexpr size_t kMax = COUNTER_GROUP_ITEMS_NUM_MAX;
    rtc_channel_t *ch_;
    int64_t lts_;
    Io__Velmo__Pb__Item *items_;
    Io__Velmo__Pb__Item **ptrs_;
    size_t n_ = 0;
    // Largest envelope, in bytes, that one CounterCompact may produce; fixed at construction from
    // the MTU.
    size_t limit_ = 0;
    bool has_peer_ = false;
    uint32_t peer_ = 0;
    // Sticky for the lifetime of the pass object.
    bool failed_ = false;
};

// The snapshot's user records are freed with the pass, whatever path it leaves by.
struct snapshot_users {
    channel_stat_t *stat;
    explicit snapshot_users(channel_stat_t *s) : stat(s)
    {
        channel_statistic_fini(stat);
        channel_statistic_init(stat);
    }
    ~snapshot_users() { channel_statistic_fini(stat); }
};

// Calls f for each user record in list order and stops at the first false. f must not unlink
// records from the list.
template <typename F>
void _each_user_stat(channel_stat_t *st, F f)
{
    struct list_head *pos;
    list_for_each(pos, &st->users.head)
    {
        if (!f(*list_entry(pos, rtc_user_stat_t, node))) return;
    }
}

// These figures are process-wide, so every channel's 6 s pass sends them in its own first group.
void _service_health(counter_pass &p, rtc_channel_t *ch)
{
    rtc_service_t *service = ch->service;
    p.add(Task_Queue_Len, service_task_queue_num());
    // Without a service or a callback queue, the count is 0; a negative count from the queue is
    // reported as 0.
    int cb = 0;
    if (service != nullptr && !huro_handle_is_none(service->cb_q)) cb = huro_mpq_queued_count(service->cb_q);
    p.add(Cb_Queue_Len, cb < 0 ? 0 : cb);
    if (service != nullptr) {
        rtc_service_stat_t &s = service->stat;
        // Drop counts are taken and zeroed together, so each report covers the drops since the
        // previous pass of any channel; a zero count sends no item.
        if (s.n_audio_pkts_recent_dropped_recent != 0)
            p.add(Audio_Num_Drop_From_User, _i32(std::exchange(s.n_audio_pkts_recent_dropped_recent, 0u)));
        if (s.n_video_frames_recent_dropped_recent != 0)
            p.add(Video_Num_Drop_From_User, _i32(std::exchange(s.n_video_frames_recent_dropped_recent, 0u)));
    }
    const int audio_failed = service_audio_send_failed_num();
    // The cumulative count, not a delta, is sent, and only when it differs from the last value
    // seen. Going from 3 to 5 sends 5; the next pass, still at 5, sends nothing.
    if (s_last_audio_send_failed.exchange(audio_failed) != audio_failed) p.add(Audio_Send_Failure_Num, audio_failed);
    const int video_failed = service_video_send_failed_num();
    if (s_last_video_send_failed.exchange(video_failed) != video_failed) p.add(Video_Send_Failure_Num, video_failed);
    if (service != nullptr) {
        // Taken and zeroed like the drop counts above.
        if (service->n_recent_trivial_err != 0)
            p.add(Recent_Trivial_Err_Num, _i32(std::exchange(service->n_recent_trivial_err, 0u)));
        // The channel count is sent only when more than one channel exists.
        if (service->channels.count > 1) p.add(Ch_Num, _i32(service->channels.count));
    }
}

void _channel_audio(counter_pass &p, rtc_channel_t *ch)
{
    const channel_stat_t &st = ch->stat;
    const local_stream_stat_t &a = st.local_audio;
    const uint32_t peers = ch->rtc_users.count;
    // Clamped instead of going through _i32, so a huge count saturates at INT32_MAX rather than
    // wrapping to a negative value.
    p.add(SDK_Online_Peer_Count, peers > INT32_MAX ? INT32_MAX : static_cast<int32_t>(peers));
    p.add(SDK_MUTE_STATUS, _i32(channel_get_mute_status(ch)));
    p.add(Ch_Audio_Send_Kbps, a.kbps);
    p.add(Ch_Audio_Send_Origin_Kbps, a.kbps_origin);
    p.add(Ch_Audio_Retx_Sent_Num, a.n_retrans_sent);
    p.add(Ch_Audio_Retx_Req_Rcv_Num, a.n_retrans_req_received);
    p.add(Ch_Audio_Overlapped_Pkt_Num, a.n_overlapped_frames);
    p.add(Ch_Audio_Fec_Ratio, a.fec_ratio);
    // The same kbps figure is sent under two ids, Ch_Audio_Send_Kbps above and this one.
    p.add(AUDIO_COUNTER_SEND_BITRATE, a.kbps);
    p.add(AUDIO_COUNTER_LOCAL_AUDIO_REXFER_BITRATE, a.kbps_retran);
    p.add(AUDIO_COUNTER_FRAMES_PER_PACKET, a.n_send_frames_rate);
    p.add(AUDIO_COUNTER_SEND_CODEC, a.codec);
    p.add(Ch_DREM_RTT_Ms, st.ms_drem_rtt);
    p.add(Ch_Pkt_Send_Bytes_Max, st.n_sent_pkt_bytes_max_recent);
    p.add(Ch_Video_Send_Stream_Num, st.n_video_streams);
    p.add(Ch_Recent_Trivial_Err_Num, _i32(st.n_trivial_err));
    p.add(AUDIO_COUNTER_N_SDK_T_DREM_R_A_LOSS, st.audio_uplink_lost);
    p.add(VIDEO_COUNTER_N_SDK_T_DREM_R_V_LOSS, st.video_uplink_lost);
    p.add(VIDEO_COUNTER_LOCAL_SENT_RTT, st.send_rtt);
    p.add(VIDEO_COUNTER_LOCAL_SENT_LOSS, st.percent_send_loss);
    const SendSideCongestionController *cc = ch->send_side_cc_;
    // For any other controller type, both jump counters are left out of the group entirely.
    if (cc != nullptr && cc->type == CONGESTION_CONTROLLER_TYPE_VELMO_CC) {
        // The VELMO_CC controller begins with its interface record.
        const NetworkControllerInterface *controller = cc->controller_;
        // The controller is cast only after its interface record has named the VELMO_CC type;
        // otherwise the version is 0 and both counters below report 0.
        const int version =
            controller != nullptr && controller->interface.type == CONGESTION_CONTROLLER_TYPE_VELMO_CC
                ? VelmoCcNetworkController_EstimateCcVersion(
                      reinterpret_cast<const VelmoCcNetworkController *>(controller))
                : 0;
        p.add(VIDEO_COUNTER_LOCAL_JUMP_TO_CC_1, version == 1 ? 1 : 0);
        p.add(VIDEO_COUNTER_LOCAL_JUMP_TO_CC_2, version == 2 ? 1 : 0);
    }
}

void _channel_video(counter_pass &p, rtc_channel_t *ch)
{
    const channel_stat_t &st = ch->stat;
    // The total starts from the audio send rate and adds each reported video stream. Audio at 32,
    // high at 800 and low at 200 gives 1032.
    uint32_t total = st.local_audio.kbps;
    // n is clamped to the array size, so a larger stream count cannot index past local_video.
    const uint8_t n = st.n_video_streams < CHANNEL_STAT_VIDEO_STREAMS ? st.n_video_streams : CHANNEL_STAT_VIDEO_STREAMS;
    for (uint8_t i = 0; i < n; ++i) {
        const local_video_stat_t &v = st.local_video[i];
        const local_stream_stat_t &b = v.base;
        const uint32_t s = b.id;
        // Only the high (0) and low (1) streams are reported; a peer's request may have made others.
        if (s > 1) continue;
        const bool high = s == 0;
        p.add(Ch_Video_Send_Kbps, b.kbps, s);
        if (!high) p.add(VIDEO_COUNTER_LOCAL_LOW_BITRATE, b.kbps_origin, s);
        if (high) {
            p.add(VIDEO_COUNTER_LOCAL_HIGH_BITRATE, b.kbps, s);
            p.add(VIDEO_COUNTER_LOCAL_HIGH_BITRATE_EXCLUDE_FEC, b.kbps_origin_med, s);
            p.add(VIDEO_COUNTER_LOCAL_REXFER_BITRATE, b.kbps_retran, s);
            p.add(VIDEO_COUNTER_LOCAL_FEC_BITRATE, b.kbps_origin_fec, s);
            // This figure is sent in bps as stored, while the target bitrate below is divided into
            // kbps: 1500000 bps becomes 1500.
            p.add(VIDEO_COUNTER_LOCAL_SET_ENCODER_BITRATE, _i32(ch->video_target_media_bps), s);
        }
        p.add(high ? VIDEO_COUNTER_LOCAL_HIGH_FRAME_RATE : VIDEO_COUNTER_LOCAL_LOW_FRAME_RATE, b.n_send_frames_rate, s);
        p.add(VIDEO_COUNTER_LOCAL_TARGET_BITRATE, _i32(ch->video_target_bps / 1000), s);
        p.add(Ch_Video_Send_Origin_Kbps, b.kbps_origin, s);
        p.add(Ch_Video_Retx_Sent_Num, b.n_retrans_sent, s);
        p.add(Ch_Video_Retx_Req_Rcv_Num, b.n_retrans_req_received, s);
        p.add(Ch_Video_Overlapped_Frame_Num, b.n_overlapped_frames, s);
        p.add(Ch_Video_Fec_Ratio, b.fec_ratio, s);
        p.add(VIDEO_COUNTER_LOCAL_ENCODER_MEDIAPKGNUM, b.media_pkg_num, s);
        p.add(VIDEO_COUNTER_LOCAL_ENCODER_FECPKGNUM, b.fec_pkg_num, s);
        p.add(Ch_Video_Key_Sent_Num, v.n_key_sent, s);
        p.add(Ch_Video_Key_Req_Rcv_Num, v.n_key_req_recv, s);
        // The resolution is sent only once either dimension is known.
        if (b.width != 0 || b.height != 0) {
            p.add(high ? VIDEO_COUNTER_LOCAL_HIGH_WIDTH : VIDEO_COUNTER_LOCAL_LOW_WIDTH, b.width, s);
            p.add(high ? VIDEO_COUNTER_LOCAL_HIGH_HEIGHT : VIDEO_COUNTER_LOCAL_LOW_HEIGHT, b.height, s);
        }
        if (high) p.add(Video_COUNTER_Send_Codec_Type, b.codec, s);
        total += b.kbps;
    }
    p.add(SDK_Total_Send_Bitrate, _i32(total));
}

void _user_audio(counter_pass &p, const rtc_user_stat_t &u)
{
    const rtc_user_stream_stat_t &a = u.audio;
    p.add(AUDIO_COUNTER_RECV_BITRATE, a.kbps);
    p.add(AUDIO_COUNTER_REMOTE_BITRATE, a.kbps);
    p.add(AUDIO_COUNTER_RECEIVE_ARQ_BITRATE, a.kbps_retran);
    p.add(Peer_Audio_Rcv_Kbps, a.kbps);
    p.add(Peer_Audio_Rcv_Origin_Kbps, a.kbps_origin);
    p.add(Peer_Audio_Rcv_Buf_Pkt_Num, a.n_buf_frames);
    p.add(Peer_Audio_Rcv_Buf_Queued_Ms, a.ms_buf_queued);
    p.add(Peer_Audio_Num_To_User, a.n_frames_tu);
    // Frames to the user over the 6 s period, divided into a per-second rate: 300 frames give 50.
    p.add(SDK_Audio_Recv_Frame_Rate, a.n_frames_tu / 6);
    p.add(Peer_Audio_Kbps_To_User, a.kbps_tu);
    p.add(Peer_Audio_Lost_To_User, a.percent_lost_tu);
    p.add(Peer_Audio_Jitter_To_User, a.jitter_tu);
    p.add(Peer_Audio_Pkt_Seq_Min_Frame_Seq_Diff, a.pkt_seq_offset);
    p.add(Peer_Audio_Local_Remote_Ts_Ratio_To_User, _i32(a.local_remote_ts_ratio_tu));
    p.add(Peer_Audio_Retx_Rcv_Num, a.n_retrans_received);
    p.add(Peer_Audio_Retx_Req_Sent_Num, a.n_retrans_req_sent);
    p.add(Peer_Audio_Overlapped_Pkt_Num, a.n_overlapped_frames);
    p.add(Peer_Audio_Fec_Recovered_Num, a.n_fec_recovered_frames);
    p.add(Peer_Received_Pkt_Bytes_Max, u.n_rcv_pkt_bytes_max);
    p.add(Peer_Video_Rcv_Stream_Num, u.n_video_streams);
    p.add(Peer_Recent_Trivial_Err_Num, _i32(u.n_trivial_err));
}

uint8_t _user_video_streams(const rtc_user_stat_t &u)
{
    // Clamped so the video array is never read past its size.
    return u.n_video_streams < RTC_USER_STAT_VIDEO_STREAMS ? u.n_video_streams : RTC_USER_STAT_VIDEO_STREAMS;
}

// recv_total already holds this user's audio rate, added by the caller before this group.
void _user_video(counter_pass &p, const rtc_user_stat_t &u, uint64_t &recv_total)
{
    for (uint8_t j = 0; j < _user_video_streams(u); ++j) {
        const rtc_user_video_stat_t &v = u.video[j];
        const rtc_user_stream_stat_t &b = v.base;
        const uint32_t s = b.stream_id;
        const bool high = s == 0;
        p.add(VIDEO_COUNTER_REMOTE_LOSS_AFTER_FEC, b.percent_lost_after_fec, s);
        p.add(VIDEO_COUNTER_REMOTE_LOSS_AFTER_ARQ, b.percent_lost_after_arq, s);
        p.add(VIDEO_COUNTER_REMOTE_LOSS_RAW, b.percent_loss_raw, s);
        p.add(VIDEO_COUNTER_REMOTE_FRAME_RATE, b.n_recv_frames_rate, s);
        p.add(VIDEO_COUNTER_REMOTE_BITRATE, b.kbps, s);
        p.add(VIDEO_COUNTER_REMOTE_FEC_BITRATE, b.kbps_origin_fec, s);
        p.add(VIDEO_COUNTER_REMOTE_REXFER_BITRATE, b.kbps_retran, s);
        p.add(Peer_Video_Rcv_Kbps, b.kbps, s);
        p.add(Peer_Video_Rcv_Origin_Kbps, b.kbps_origin, s);
        p.add(Peer_Video_Rcv_Buf_Frame_Num, b.n_buf_frames, s);
        p.add(Peer_Video_Rcv_Buf_Queued_Ms, b.ms_buf_queued, s);
        p.add(Peer_Video_Num_To_User, b.n_frames_tu, s);
        p.add(Peer_Video_Kbps_To_User, b.kbps_tu, s);
        p.add(Peer_Video_Lost_To_User, b.percent_lost_tu, s);
        p.add(Peer_Video_Jitter_To_User, b.jitter_tu, s);
        p.add(Peer_Video_Retx_Rcv_Num, b.n_retrans_received, s);
        p.add(Peer_Video_Retx_Req_Sent_Num, b.n_retrans_req_sent, s);
        p.add(Peer_Video_Overlapped_Frame_Num, b.n_overlapped_frames, s);
        p.add(Peer_Video_Fec_Recovered_Num, b.n_fec_recovered_frames, s);
        p.add(Peer_Video_Key_Rcv_Num, v.n_k_received, s);
        p.add(Peer_Video_Key_Req_Sent_Num, v.n_k_req_sent, s);
        p.add(Peer_Video_Rcv_Ahead_Audio_Ms, v.ms_ahead_audio, s);
        p.add(Peer_Video_Pkt_Seq_Min_Frame_Last_Seq_Diff, b.pkt_seq_offset, s);
        p.add(Peer_Video_Key_To_User_Num, _i32(v.n_k_to_user), s);
        p.add(Peer_Video_Local_Remote_Ts_Ratio_To_User, _i32(b.local_remote_ts_ratio_tu), s);
        // Stream 0 takes the HIGH ids, and every other stream id takes the LOW ones.
        p.add(high ? VIDEO_COUNTER_REMOTE_HIGH_WIDTH : VIDEO_COUNTER_REMOTE_LOW_WIDTH, _i32(v.video_width), s);
        p.add(high ? VIDEO_COUNTER_REMOTE_HIGH_HEIGHT : VIDEO_COUNTER_REMOTE_LOW_HEIGHT, _i32(v.video_height), s);
        p.add(Video_600ms_Render_Freeze_Time_Broadcaster, _i32(v.freeze_time_600ms), s);
        p.add(Video_600ms_Render_Freeze_Count_Broadcaster, _i32(v.freeze_count_600ms), s);
        p.add(Video_500ms_Render_Freeze_Time_Broadcaster, _i32(v.freeze_time_500ms), s);
        p.add(Video_500ms_Render_Freeze_Count_Broadcaster, _i32(v.freeze_count_500ms), s);
        p.add(Video_200ms_Render_Freeze_Time_Broadcaster, _i32(v.freeze_time_200ms), s);
        p.add(Video_200ms_Render_Freeze_Count_Broadcaster, _i32(v.freeze_count_200ms), s);
        recv_total += b.kbps;
    }
    // Kept as the report service reads it: a running total over the users reported so far in this pass.
    p.add(SDK_Total_Recv_Bitrate, _i32(recv_total));
}

// Each of the two rdt records is reported only once its inter.is_set flag is on; a user with
// neither set adds no items, so the group sends nothing.
void _user_rdt(counter_pass &p, const rtc_user_stat_t &u)
{
    const rdt_stream_stat_t &c = u.rdt[0];
    if (c.inter.is_set) {
        p.add(RDT_CMD_SEND_PKT_NUM, _i32(c.send_pkts));
        p.add(RDT_CMD_SRTT, _i32(c.send_srtt));
        p.add(RDT_CMD_RETX_SEND_NUM, _i32(c.send_retx_pkts));
        p.add(RDT_CMD_RECV_PKT_NUM, _i32(c.recv_pkts));
        p.add(RDT_CMD_DELI_PKT_NUM, _i32(c.deli_pkts));
        p.add(RDT_CMD_SEND_CWND, _i32(c.send_cwnd));
        p.add(RDT_CMD_RETX_RECV_NUM, _i32(c.recv_retx_pkts));
    }
    const rdt_stream_stat_t &d = u.rdt[1];
    if (d.inter.is_set) {
        p.add(RDT_DATA_SEND_KBPS, _i32(d.send_kbps));
        p.add(RDT_DATA_SRTT, _i32(d.send_srtt));
        p.add(RDT_DATA_RETX_SEND_NUM, _i32(d.send_retx_pkts));
        p.add(RDT_DATA_RECV_KBPS, _i32(d.recv_kbps));
        p.add(RDT_DATA_DELI_KBPS, _i32(d.deli_kbps));
        p.add(RDT_DATA_SEND_CWND, _i32(d.send_cwnd));
        p.add(RDT_DATA_RETX_RECV_NUM, _i32(d.recv_retx_pkts));
    }
}

// One stream's mirta step: the old analyzer (created on first need) is analysed and becomes the current one.
// False only when a record could not be packed.
bool _mirta_stream(rtc_channel_t *ch, const rtc_user_t *user, net_rcv_analyzer_t **current, net_rcv_analyzer_t **old,
                   Io__Velmo__Pb__MirtaTypes name, bool video, uint8_t stream_id)
{
    // A stream that has had no packet has no analyzer yet, and nothing to report.
    if (*current == nullptr && *old == nullptr) return true;
    // The first pass after a stream gets its analyzer only creates the second one, and nothing is
    // reported.
    if (*old == nullptr) {
        *old = net_rcv_analyzer_new();
        return true;
    }
    // The loss bar is four times the edge round trip, cut to 16 bits: 80 ms gives 320, while 20000
    // ms gives 80000, which wraps to 14464.
    const auto lost_bar = static_cast<uint16_t>(4u * ch->ms_drem_rtt);
    const net_rcv_quality_matrix_t *matrix = net_rcv_analyzer_analyze(*old, lost_bar);
    // The buffers swap even when there is no matrix: the analyzer just analysed becomes the
    // current one, and the previous current one waits to be analysed at the next pass.
    std::swap(*current, *old);
    // No matrix means no record, and the step still counts as a success.
    if (matrix == nullptr) return true;
    Io__Velmo__Pb__MirtaInfo m = IO__VELMO__PB__MIRTA_INFO__INIT;
    // The Stat record lives on the stack; m points at it only until the pack below, which happens
    // in this call.
    Io__Velmo__Pb__Stat stat = IO__VELMO__PB__STAT__INIT;
    m.stat = &stat;
    kovra_setup_mirta_info(ch, &m, user, matrix);
    m.has_name = 1;
    m.name = name;
    // Audio records carry no streamid; video records carry the stream's id, including 0.
    if (video) {
        m.has_streamid = 1;
        m.streamid = stream_id;
    }
    return _pack_and_send(ch, KovraMessageId_Mirta, &m.base);
}

}  // namespace

extern "C" {

int32_t kovra_ipv4_lsb_first(const uint8_t addr[4])
{
    return static_cast<int32_t>(static_cast<uint32_t>(addr[0]) | static_cast<uint32_t>(addr[1]) << 8 |
                                static_cast<uint32_t>(addr[2]) << 16 | static_cast<uint32_t>(addr[3]) << 24);
}

int32_t kovra_port_swapped(uint16_t port)
{
    // The two bytes of a host-order port are swapped: 8004 (0x1F44) becomes 0x441F, that is 17439.
    return static_cast<int32_t>(static_cast<uint16_t>(port >> 8 | (port & 0xFF) << 8));
}

void kovra_report_counters_per_6s(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    if (ch == nullptr || now_p == nullptr) return;
    // The next run is scheduled before any check, so the 6 s cadence holds even when reports are
    // off or the pass ends early.
    ch->next_kovra_counter_at_per_6s = *now_p + kPeriod6sMs;
    if (!kovra_reports_on(ch)) return;
    // The pass is built before the snapshot; if its allocation fails, the snapshot is not
    // refreshed in this period.
    counter_pass p(ch);
    if (!p.ok()) return;
    // users lives until the return below, after the user loop has read every record.
    snapshot_users users(&ch->stat);
    _fill_snapshot(ch, kPeriod6sMs, now_p);

    // The groups go out in this order: service health, channel audio, channel video, then three
    // groups per user. Any failure ends the whole pass.
    if (!p.group(false, 0, [&](counter_pass &g) { _service_health(g, ch); })) return;
    if (!p.group(false, 0, [&](counter_pass &g) { _channel_audio(g, ch); })) return;
    if (!p.group(false, 0, [&](counter_pass &g) { _channel_video(g, ch); })) return;
    uint64_t recv_total = 0;
    _each_user_stat(&ch->stat, [&](const rtc_user_stat_t &u) {
        if (!p.group(true, u.uid, [&](counter_pass &g) { _user_audio(g, u); })) return false;
        // The user's audio rate is added before its video group, so SDK_Total_Recv_Bitrate
        // includes it. Users A (30 audio + 500 video) and B (30 + 300) report 530 and then 860.
        recv_total += u.audio.kbps;
        if (!p.group(true, u.uid, [&](counter_pass &g) { _user_video(g, u, recv_total); })) return false;
        return p.group(true, u.uid, [&](counter_pass &g) { _user_rdt(g, u); });
    });
}

void kovra_report_counters_per_2s(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    if (ch == nullptr || now_p == nullptr) return;
    // The next run is scheduled every 2 s regardless of the outcome, as in the 6 s pass.
    ch->next_kovra_counter_at_per_2s = *now_p + kPeriod2sMs;
    if (!kovra_reports_on(ch)) return;
    counter_pass p(ch);
    if (!p.ok()) return;
    snapshot_users users(&ch->stat);
    _fill_snapshot(ch, kPeriod2sMs, now_p);

    const channel_stat_t &st = ch->stat;
    if (!p.group(false, 0, [&](counter_pass &g) {
            g.add(VIDEO_COUNTER_LOCAL_UPLINK_COST_TIME, _i32(st.video_uplink_cost_ms));
            g.add(AUDIO_COUNTER_LOCAL_UPLINK_COST_TIME, _i32(st.audio_uplink_cost_ms));
            g.add(VIDEO_COUNTER_LOCAL_ENCODER_PACED_SENDER_AVG_DELAY, _i32(st.ps_stat.avg_delay));
        }))
        return;
    _each_user_stat(&ch->stat, [&](const rtc_user_stat_t &u) {
        return p.group(true, u.uid, [&](counter_pass &g) {
            g.add(AUDIO_COUNTER_BROADCASTER_RENDER_200MS_COUNT, _i32(u.audio.freeze_count_200ms));
            g.add(AUDIO_COUNTER_BROADCASTER_RENDER_200MS_TIME, _i32(u.audio.freeze_time_200ms));
            g.add(AUDIO_COUNTER_REMOTE_DOWNLINK_COST_TIME, _i32(u.audio.downlink_process_cost_ms));
            g.add(AUDIO_COUNTER_REMOTE_E2E_DELAY, _i32(u.audio.end2end_delay_ms));
            // No stream id is passed here, so the figures of different video streams differ only
            // by their order in the group.
            for (uint8_t j = 0; j < _user_video_streams(u); ++j) {
                g.add(VIDEO_COUNTER_REMOTE_DOWNLINK_COST_TIME, _i32(u.video[j].base.downlink_process_cost_ms));
                g.add(VIDEO_COUNTER_REMOTE_E2E_DELAY, _i32(u.video[j].base.end2end_delay_ms));
            }
        });
    });
}

// Reads the live user list rather than the snapshot. Each user has its audio stream analysed, plus
// only the first queued video stream.
void kovra_report_mirta(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    if (ch == nullptr || now_p == nullptr) return;
    ch->next_kovra_mirta_at = *now_p + kMirtaPeriodMs;
    if (!kovra_reports_on(ch)) return;
    struct list_head *pos;
    list_for_each(pos, &ch->rtc_users.head)
    {
        rtc_user_t *user = list_entry(pos, rtc_user_t, node);
        user_audio_stream &a = user->audio_stream;
        // A pack failure ends this period's mirta pass, and later users are skipped until the next
        // one.
        if (!_mirta_stream(ch, user, &a.current_net_rcv_quality, &a.old_net_rcv_quality, IO__VELMO__PB__MIRTA_TYPES__S2L,
                           false, 0))
            return;
        if (list_empty(&user->video_streams_q.head)) continue;
        user_video_stream *v = list_first_entry(&user->video_streams_q.head, user_video_stream, node);
        if (!_mirta_stream(ch, user, &v->current_net_rcv_quality, &v->old_net_rcv_quality,
                           IO__VELMO__PB__MIRTA_TYPES__S2LV, true, v->stream_id))
            return;
    }
}

void kovra_setup_mirta_info(rtc_channel_t *ch, Io__Velmo__Pb__MirtaInfo *mirta, const rtc_user_t *peer,
                            const net_rcv_quality_matrix_t *matrix)
{
    Io__Velmo__Pb__Stat *stat = mirta->stat;
    if (stat != nullptr) {
        stat->has_delay = 1;
        // Half the edge round trip plus the peer's own edge delay: 80 ms and 15 ms give 55.
        stat->delay = ch->ms_drem_rtt / 2 + (peer != nullptr ? peer->drem_delay : 0);
        stat->has_jitter100 = stat->has_jitter95 = stat->has_jitter90 = 1;
        // matrix is dereferenced unchecked, so callers pass a non-null one, as _mirta_stream does.
        stat->jitter100 = matrix->jitter_100;
        stat->jitter95 = matrix->jitter_95;
        stat->jitter90 = matrix->jitter_90;
        stat->has_lostratio = stat->has_lostratio2 = stat->has_lostratio3 = 1;
        stat->lostratio = matrix->lost_400;
        stat->lostratio2 = matrix->lost_800;
        stat->lostratio3 = matrix->lost_2000;
    }
    mirta->has_lts = 1;
    mirta->lts = static_cast<int64_t>(huro_time_ms());
    mirta->has_cid = 1;
    mirta->cid = ch->cid;
    mirta->has_uid = 1;
    mirta->uid = ch->uid;
    mirta->has_spkuid = 1;
    mirta->spkuid = peer != nullptr ? peer->uid : 0;
    mirta->sid = ch->session_uuid;
    mirta->has_type = 1;
    mirta->type = kMirtaType;
    // Without a media edge server in use, the source fields are left unset.
    if (ch->used_drem != nullptr) {
        const huro_sk_addr_t &a = ch->used_drem->sk_addr;
        uint16_t port = 0;
        // IPv6 addresses leave sourceip at 0, but the port is still filled in.
        mirta->sourceip = 0;
        if (a.sa.sa_family == AF_INET) {
            mirta->sourceip = kovra_ipv4_lsb_first(reinterpret_cast<const uint8_t *>(&a.in.sin_addr));
            port = ntohs(a.in.sin_port);
        } else if (a.sa.sa_family == AF_INET6) {
            port = ntohs(a.in6.sin6_port);
        }
        // Kept as the report service reads them: the address least significant byte first, the port
        // byte-swapped.
        mirta->has_sourceip = 1;
        mirta->has_sourceport = 1;
        mirta->sourceport = kovra_port_swapped(port);
        // The one address and port, also as the repeated fields: they point at the message's own values.
        mirta->n_sourceips = 1;
        mirta->sourceips = &mirta->sourceip;
        mirta->n_sourceports = 1;
        mirta->sourceports = &mirta->sourceport;
    }
    rtc_service_t *service = ch->service;
    // The destination comes from the first WAN address entry toward the edge servers.
    if (service != nullptr && service->to_drem_wanips.count > 0) {
        const wanip_node *w = list_first_entry(&service->to_drem_wanips.head, wanip_node, node);
        char text[64];
        // The address text is copied into a terminated buffer, at most 63 characters, because
        // inet_pton needs a C string.
        const size_t n = w->str_wanip.count < sizeof text - 1 ? w->str_wanip.count : sizeof text - 1;
        memcpy(text, w->str_wanip.values, n);
        text[n] = '\0';
        uint8_t v4[4];
        uint8_t v6[16];
        if (inet_pton(AF_INET, text, v4) == 1) {
            mirta->has_destip = 1;
            mirta->destip = kovra_ipv4_lsb_first(v4);
        } else if (inet_pton(AF_INET6, text, v6) == 1) {
            mirta->has_destip = 1;
            mirta->destip = 0;
        }
    }
}

#ifdef VELMO_TESTING
void kovra_counters_test_reset(void)
{
    // Stores the current counts as last reported, so the next pass reports failures only if the
    // counts change after this reset.
    s_last_audio_send_failed = service_audio_send_failed_num();
    s_last_video_send_failed = service_video_send_failed_num();
}

void kovra_counters_test_set_fill(kovra_counters_test_fill_f fill)
{
    // A null function restores the real statistics.
    s_test_fill = fill;
}

// Builds one group of n_items items. Counts of kMax-1 or more force mid-group flushes, and the MTU
// limit may split each part further.
void kovra_counters_test_group(rtc_channel_t *ch, uint32_t peer, uint32_t n_items)
{
    if (ch == nullptr || !kovra_reports_on(ch)) return;
    counter_pass p(ch);
    if (!p.ok()) return;
    p.group(true, peer, [&](counter_pass &g) {
        for (uint32_t i = 0; i < n_items; ++i) g.add(Ch_Audio_Send_Kbps, static_cast<int32_t>(i));
    });
}
#endif

}  // extern "C"
