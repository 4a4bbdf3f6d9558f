// Local users: a uid that is another connection of this process is never a peer. Two joined channels of one
// fake service (uids 1 and 2); every drem handler that takes peer packets gets the same packet once from a
// remote peer (which reaches the application, or its consumer) and then from uid 2 (which reaches nothing,
// and is counted), also after "unmute all remote audio and video". Callbacks go through a real callback
// queue; a marker queued behind them is the barrier.
// test-labels: tsan
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_fixture.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "drem_session.h"
#include "huro_mpq.h"
#include "quon/drem_audio_prot.h"
#include "quon/drem_client.h"
#include "quon/drem_prot.h"
#include "rdt/rdt_session.h"
#include "record_codec.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_timer.h"
#include "rtc_mute.h"
#include "rtc_user.h"
#include "rtc_video_rx.h"
#include "video_packets.h"

using namespace channel_test;

namespace {

using bytes = std::vector<uint8_t>;

std::mutex g_lock;
std::condition_variable g_cv;
// Each entry is "kind uid", e.g. "audio 100"; the tests match these strings exactly, so the format
// must stay as add() builds it.
std::vector<std::string> g_events;  // "kind uid"
bool g_marker = false;

// Runs on the callback queue's thread, so it appends under g_lock; the test thread reads and
// clears the same vector in events().
void add(const char *kind, uint32_t uid)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(std::string(kind) + " " + std::to_string(uid));
}

// Every callback the tests care about records its kind and the uid it names. on_error has no uid
// and records 0. A packet from the local uid must add no entry at all.
velmo_rtc_event_handler_t recording_handler()
{
    velmo_rtc_event_handler_t h{};
    h.on_error = [](connection_id_t, int, const char *) { add("error", 0); };
    h.on_user_joined = [](connection_id_t, uint32_t uid, int) { add("joined", uid); };
    h.on_user_offline = [](connection_id_t, uint32_t uid, int) { add("offline", uid); };
    h.on_user_mute_audio = [](connection_id_t, uint32_t uid, bool) { add("mute_audio", uid); };
    h.on_user_mute_video = [](connection_id_t, uint32_t uid, bool) { add("mute_video", uid); };
    h.on_audio_data = [](connection_id_t, uint32_t uid, uint16_t, const void *, size_t, const audio_frame_info_t *) {
        add("audio", uid);
    };
    h.on_video_data = [](connection_id_t, uint32_t uid, uint16_t, const void *, size_t, const video_frame_info_t *) {
        add("video", uid);
    };
    h.on_key_frame_gen_req = [](connection_id_t, uint32_t uid, video_stream_type_e) { add("key_req", uid); };
    h.on_media_ctrl_msg = [](connection_id_t, uint32_t uid, const void *, size_t) { add("ctrl", uid); };
    h.on_rdt_state = [](connection_id_t, uint32_t uid, rdt_state_e) { add("rdt_state", uid); };
    h.on_rdt_msg = [](connection_id_t, uint32_t uid, rdt_stream_type_e, const void *, size_t) { add("rdt_msg", uid); };
    return h;
}

// kSelf and kLocal are the uids of the two channels of this process. kRemote belongs to neither
// and so stands for a real peer. All three share channel id kCid.
constexpr uint32_t kSelf = 1, kLocal = 2, kRemote = 100, kCid = 77;

// Little-endian, e.g. 0x1234 gives {0x34, 0x12}.
bytes le16(uint16_t v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    // Parts are appended in the order given, so each builder below lays its fields out left to
    // right.
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Packet bodies, each from `uid` ----

bytes audio(uint32_t uid)
{
    velmo_test::TypedRecord<PAudioData_v2> r(&PAudioData_v2_struct_type);
    r.rec.cid = kCid;
    r.rec.uid = uid;
    r.rec.seq = 1;
    r.rec.codec = 8;
    r.rec.ts = 160;
    const bytes payload = {0x00, 0x27, 0x10, 1, 2, 3, 4};  // frame header, then the media
    // With the 7 payload bytes above, len is 7 + 7 = 14.
    r.rec.len = uint16_t(payload.size() + 7);
    huro_dynamic_bytes_copy_data(&r.rec.payload, payload.data(), payload.size());
    return velmo_test::encode_record(&PAudioData_v2_struct_type, &r.rec);
}

// One whole key frame in one packet: a single-NAL H.264 IDR.
struct key_frame : video_test::video_packet {
    // The marker bit closes the frame in its only RTP packet, so one packet is a whole frame that
    // the receive path can deliver.
    explicit key_frame(uint32_t uid) : video_packet({}, rtp_bytes())
    {
        v.common.cid = kCid;
        v.common.uid = uid;
        v.header.flags = VideoEngineFlagStdCodec;
    }
    static bytes rtp_bytes()
    {
        video_test::rtp_spec rtp;
        rtp.marker = true;
        rtp.payload = {0x65, 0x88, 0x84, 0x5A};
        return video_test::rtp(rtp);
    }
};

// Encoded as a plain video data record.
bytes video(uint32_t uid)
{
    key_frame p(uid);
    return velmo_test::encode_record(&PVideoData4_struct_type, &p.v);
}

// Copies common, header and payload of the same key frame into a retransmit-response record, so
// both video rows carry identical frame contents.
bytes video_rexfer(uint32_t uid)
{
    key_frame p(uid);
    velmo_test::TypedRecord<PVideo4RexferRes> r(&PVideo4RexferRes_struct_type);
    r.rec.common = p.v.common;
    r.rec.header = p.v.header;
    huro_dynamic_bytes_copy_data(&r.rec.payload, p.v.payload.values, p.v.payload.count);
    return velmo_test::encode_record(&PVideo4RexferRes_struct_type, &r.rec);
}

// An inner frame: u16 length (all of it), u16 inner server type, u16 inner URI, body.
bytes inner(uint16_t type, uint16_t uri, const bytes &body = {})
{
    // The length counts the 6 header bytes too. inner(t, 0) is 6 bytes long. The custom message
    // body of 4 + 2 + 2 bytes gives a length of 14.
    return cat({le16(uint16_t(6 + body.size())), le16(type), le16(uri), body});
}

bytes broadcast(uint32_t uid, const bytes &frame)
{
    // Channel id, sender uid, u16 frame length, frame.
    return cat({le32(kCid), le32(uid), le16(uint16_t(frame.size())), frame});
}

bytes broadcast3(uint32_t uid, const bytes &frame)
{
    // Like broadcast(), with two more u16 fields, 3 and 1000, before the frame length.
    return cat({le32(kCid), le32(uid), le16(3), le16(1000), le16(uint16_t(frame.size())), frame});
}

bytes feedback(uint32_t uid, uint16_t kind, const bytes &payload)
{
    // Channel id, sender uid, addressee (always this channel, kSelf), feedback kind, u16 payload
    // length, payload.
    return cat({le32(kCid), le32(uid), le32(kSelf), le16(kind), le16(uint16_t(payload.size())), payload});
}

bytes switch_stream(uint32_t uid)
{
    velmo_test::TypedRecord<PVideoSwitchStreamReq> r(&PVideoSwitchStreamReq_struct_type);
    r.rec.cid = kCid;
    r.rec.uid = uid;
    // Addressed to this channel's own uid.
    r.rec.peer_uid = kSelf;
    r.rec.streamType = 0;
    return velmo_test::encode_record(&PVideoSwitchStreamReq_struct_type, &r.rec);
}

const bytes kIntraPayload = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
const bytes kReceiverReport = {0xAA, 0xAA, 0x08, 0x08, 0x00, 0x01, 0, 0, 0, 0x0A, 0x80, 0x00, 0x19};
const bytes kRdtSyn = {1, RDT_HDR_FLAG_SYN, 0, 0, 0, 0, 0x10, 0};

// One peer-packet handler under test: its URI, a builder of its body for a given sender, and how a
// remote peer's copy is seen to arrive.
struct Row {
    const char *name;
    uint16_t uri;
    std::function<bytes(uint32_t uid)> body;
    // What a remote peer's packet raises; empty for the kinds that feed the kit itself.
    const char *callback;
    // For those: true once the remote peer's packet has reached its consumer.
    std::function<bool(rtc_channel_t *)> reached;
};

std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << r.name;
}

// Snapshot of the congestion-controller feedback count, taken before each receive; the two
// feedback rows that feed the controller expect exactly one more after the remote packet.
uint64_t g_cc_before = 0;

// Both audio rows share one body builder, as do the three intra-request rows apart from the kind;
// only the URI differs, so each handler is exercised with the same payload.
const Row kRows[] = {
    {"audio", DREM_URI_AUDIO_DATA_V2, audio, "audio", nullptr},
    {"audio_retransmitted", DREM_URI_AUDIO_REXFER_RES_V2, audio, "audio", nullptr},
    {"video", DREM_URI_VIDEO_DATA4, video, "video", nullptr},
    {"video_retransmitted", DREM_URI_VIDEO4_REXFER_RES, video_rexfer, "video", nullptr},
    {"broadcast_mute_audio", DREM_URI_BROADCAST_PACKET,
     [](uint32_t uid) { return broadcast(uid, inner(DREM_INNER_MUTE_AUDIO_SERVER_TYPE, 0)); }, "mute_audio", nullptr},
    {"broadcast3_custom_msg", DREM_URI_BROADCAST_PACKET3,
     [](uint32_t uid) {
         return broadcast3(uid, inner(DREM_INNER_CUSTOM_MSG_SERVER_TYPE, 0, cat({le32(0), le16(2), {'h', 'i'}})));
     },
     "ctrl", nullptr},
    {"broadcast3_peer_state_muted", DREM_URI_BROADCAST_PACKET3,
     [](uint32_t uid) { return broadcast3(uid, inner(0, 2, cat({le32(0x111), {1, 0}}))); }, "mute_audio", nullptr},
    {"switch_stream_request", DREM_URI_VIDEO_SWITCH_STREAM_REQ, switch_stream, "key_req", nullptr},
    {"feedback_intra_request", DREM_URI_VIDEO_RTCP_FEEDBACK, [](uint32_t uid) { return feedback(uid, 1, kIntraPayload); },
     "key_req", nullptr},
    {"feedback_intra_request_quick", DREM_URI_VIDEO_RTCP_FEEDBACK,
     [](uint32_t uid) { return feedback(uid, 3, kIntraPayload); }, "key_req", nullptr},
    {"feedback_goodbad_pic", DREM_URI_VIDEO_RTCP_FEEDBACK, [](uint32_t uid) { return feedback(uid, 4, kReceiverReport); },
     "", [](rtc_channel_t *) { return video_rx_test_feedback_to_cc() == g_cc_before + 1; }},
    {"feedback_bandwidth", DREM_URI_VIDEO_RTCP_FEEDBACK, [](uint32_t uid) { return feedback(uid, 5, kReceiverReport); },
     "", [](rtc_channel_t *) { return video_rx_test_feedback_to_cc() == g_cc_before + 1; }},
    {"feedback_media_ctrl", DREM_URI_VIDEO_RTCP_FEEDBACK,
     [](uint32_t uid) { return feedback(uid, DREM_FEEDBACK_URI_MEDIA_CTRL_MSG, {'h', 'i'}); }, "ctrl", nullptr},
    {"feedback_reliable_data", DREM_URI_VIDEO_RTCP_FEEDBACK,
     [](uint32_t uid) { return feedback(uid, RDT_FEEDBACK_URI, kRdtSyn); }, "",
     [](rtc_channel_t *ch) {
         // The remote peer's SYN must have created its session and moved it to SYN_RCVD.
         rtc_user_t *u = channel_find_rtc_user(ch, kRemote);
         return u != nullptr && u->rdt_session != nullptr &&
                u->rdt_session->handshake_state == RDT_HANDSHAKE_STATE_SYN_RCVD;
     }},
};

// Parameterized over kRows: each instance drives one drem handler with a remote and then a local
// sender.
class LocalUsers : public ::testing::TestWithParam<Row> {
   protected:
    TestClock clock;
    FakeService svc;
    drem_server drem{};
    rtc_channel_t *ch = nullptr, *other = nullptr;

    void SetUp() override
    {
        clock.set(1000000);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_events.clear();
        }
        // cb_q is a real queue, so callbacks run on its own thread and events() must use the
        // marker barrier to see them.
        svc.s.handler = recording_handler();
        svc.s.cb_q = service_cbq_create();
        drem.sk_addr = v4("127.0.0.3", 9000);
        ch = joined(kSelf);
        other = joined(kLocal);  // the second connection of this process
        ch->ms_drem_rtt = 40;
        ch->bandwidth_est_opt.enable_bandwidth_est = true;
        ch->bandwidth_est_opt.enable_bandwidth_est_downlink = true;
        // The feedback rows that feed the congestion controller need one on this channel; TearDown
        // destroys it.
        ch->send_side_cc_ = SendSideCongestionController_CreateForChannel(ch, 100000, 2000000, 500000);
        ASSERT_NE(nullptr, ch->send_side_cc_);
        // Creating the remote user raises exactly one joined callback. events() here also drains
        // the queue, so each test starts with no events.
        ASSERT_NE(nullptr, channel_get_rtc_user(ch, kRemote));
        EXPECT_EQ((std::vector<std::string>{"joined 100"}), events());
    }
    void TearDown() override
    {
        for (rtc_channel_t *c : {ch, other}) {
            // Users go first, while the channel still has its congestion controller and callback
            // queue. used_drem is cleared because it points at this fixture's drem member.
            channel_destroy_all_users(c);
            c->used_drem = nullptr;
        }
        SendSideCongestionController_Destroy(ch->send_side_cc_);
        ch->send_side_cc_ = nullptr;
        service_cbq_destroy(svc.s.cb_q);
        svc.s.cb_q = HURO_HANDLE_NONE;
    }
    rtc_channel_t *joined(uint32_t uid)
    {
        // Both channels come from the same fake service, which is what makes each uid local to the
        // other.
        rtc_channel_t *c = svc.channel();
        c->uid = uid;
        c->cid = kCid;
        c->subscribed_streams = MEDIA_STREAM_TYPE_AUDIO | MEDIA_STREAM_TYPE_VIDEO;
        c->sync_version = 1;
        c->used_drem = &drem;
        channel_set_state(c, cst_joined);
        c->last_joined_ts = clock.now() - 500;
        return c;
    }

    // Every callback queued so far, in order; the queue is emptied.
    std::vector<std::string> events()
    {
        static auto mark = [](const huro_ts_t *, huro_refobj_t, size_t, void *) {
            std::lock_guard<std::mutex> g(g_lock);
            g_marker = true;
            g_cv.notify_all();
        };
        std::unique_lock<std::mutex> g(g_lock);
        // Reset under the lock so a marker from an earlier call cannot satisfy this wait.
        g_marker = false;
        // The lock is released while queueing, so mark() can take it on the callback thread.
        g.unlock();
        EXPECT_EQ(0, huro_mpq_queue_data(svc.s.cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "marker", mark, 0, nullptr));
        g.lock();
        // The queue runs callbacks in order, so once the marker has run, every callback queued
        // before it has been recorded.
        EXPECT_TRUE(g_cv.wait_for(g, std::chrono::seconds(10), [] { return g_marker; }));
        return std::exchange(g_events, {});
    }

    // The row's packet from `uid` through the channel's drem handler table, then 200 ms of channel ticks
    // (media is delivered on the per-user 20 ms entries). A second apart, so paced requests are not held back.
    void receive(uint32_t uid)
    {
        // Each receive moves the clock on by a second first; see the comment above.
        clock.advance(1000);
        const Row &row = GetParam();
        bytes body = row.body(uid);
        body.push_back(0);  // a user buffer needs memory even for no bytes
        huro_psb_t *psb = huro_alloc_user_psb(body.data(), body.size());
        // The length excludes the padding byte pushed above, so the handler parses only the real
        // body.
        psb->len = body.size() - 1;
        const huro_ts_t now = clock.now();
        // The handler table is indexed from 0 for URI 1, hence uri - 1.
        drem_packet_handlers[row.uri - 1](ch, &drem.sk_addr, DREM_SERVER_TYPE, psb, &now);
        huro_free_psb_list(psb);
        // 10 ticks of 20 ms each, checked only on ch; the other channel is never ticked.
        for (int i = 0; i < 10; ++i) {
            clock.advance(20);
            const huro_ts_t t = clock.now();
            channel_timer_mgr_check(ch, &t);
        }
    }
    // A switch-stream request is taken only from online users, which a local user never is.
    uint32_t dropped() const { return ch->n_local_user_dropped + ch->n_rdt_dropped + ch->n_switch_req_dropped; }
    void expect_local_dropped()
    {
        // Each row's drop path increments exactly one of the three counters, so the sum must grow
        // by one.
        const uint32_t before = dropped();
        receive(kLocal);
        EXPECT_EQ(std::vector<std::string>{}, events()) << "a local user's packet reached the application";
        EXPECT_EQ(before + 1, dropped()) << "dropped as a local user's";
        rtc_user_t *local = channel_find_rtc_user(ch, kLocal);
        // Some handlers drop before any record of the sender exists. If one does exist, it must be
        // marked local and subscribe to neither audio nor video.
        if (local != nullptr) {
            EXPECT_TRUE(local->is_local);
            EXPECT_FALSE(rtc_user_is_subscribe_audio(local));
            EXPECT_FALSE(rtc_user_is_subscribe_video(local));
        }
        EXPECT_EQ(nullptr, channel_find_online_rtc_user(ch, kLocal));
    }
};

TEST_P(LocalUsers, APacketOfAnotherConnectionOfThisProcessReachesNoCallbackEvenAfterUnmuteAll)
{
    const Row &row = GetParam();
    g_cc_before = video_rx_test_feedback_to_cc();
    receive(kRemote);
    const auto remote = events();
    // An empty callback string marks the rows checked through reached(); the others look for e.g.
    // "audio 100" among the events.
    if (row.callback[0] != '\0') {
        EXPECT_NE(std::find(remote.begin(), remote.end(), std::string(row.callback) + " 100"), remote.end())
            << "a remote peer's packet must reach the application";
    } else {
        EXPECT_TRUE(row.reached(ch)) << "a remote peer's packet must reach its consumer";
    }

    // Re-snapshot, so a controller-fed row shows that the local packet added nothing.
    g_cc_before = video_rx_test_feedback_to_cc();
    expect_local_dropped();
    EXPECT_EQ(g_cc_before, video_rx_test_feedback_to_cc());

    // The application subscribes everyone again (first away, then back): local users stay unsubscribed.
    for (bool mute : {true, false}) {
        // Uid 0 addresses every remote user; muting and then unmuting must re-subscribe the remote
        // peer but not kLocal.
        channel_mute_remote_audio(ch, 0, mute);
        channel_mute_remote_video(ch, 0, mute);
    }
    EXPECT_TRUE(rtc_user_is_subscribe_audio(channel_find_rtc_user(ch, kRemote)));
    expect_local_dropped();
    EXPECT_EQ(g_cc_before, video_rx_test_feedback_to_cc());
}

// Test names come from Row::name; googletest requires them unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryPeerHandler, LocalUsers, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
