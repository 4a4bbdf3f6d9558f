// Remote users on the test clock: coming online and offline, the destroy rule, late packets, local uids,
// the pool, mute setters, broadcast dispatch, placeholders and the subscription and billing records. The
// callbacks go through a real callback queue; a marker queued behind them is the barrier.
// test-labels: tsan
#include "rtc_user.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_fixture.h"
#include "drem_session.h"
#include "huro_mpq.h"
#include "quon/drem_client.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_timer.h"
#include "rtc_mute.h"
#include "rdt/rdt_session.h"

using namespace channel_test;

namespace {

struct Event {
    std::string kind;
    uint32_t uid;
    int value;
    bool operator==(const Event &o) const { return kind == o.kind && uid == o.uid && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Event &e)
{
    return os << e.kind << "(" << e.uid << "," << e.value << ")";
}

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Event> g_events;
bool g_marker = false;

void add(Event e)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_events.push_back(std::move(e));
}

velmo_rtc_event_handler_t recording_handler()
{
    velmo_rtc_event_handler_t h{};
    h.on_user_joined = [](connection_id_t, uint32_t uid, int elapsed) { add({"joined", uid, elapsed}); };
    h.on_user_offline = [](connection_id_t, uint32_t uid, int reason) { add({"offline", uid, reason}); };
    h.on_user_mute_audio = [](connection_id_t, uint32_t uid, bool m) { add({"mute_audio", uid, m ? 1 : 0}); };
    h.on_user_mute_video = [](connection_id_t, uint32_t uid, bool m) { add({"mute_video", uid, m ? 1 : 0}); };
    h.on_media_ctrl_msg = [](connection_id_t, uint32_t uid, const void *, size_t len) {
        add({"ctrl", uid, (int)len});
    };
    return h;
}

using bytes = std::vector<uint8_t>;

bytes le16(uint16_t v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An inner frame: u16 length (all of it), u16 inner server type, u16 inner URI, body.
bytes inner(uint16_t type, uint16_t uri, const bytes &body = {})
{
    return cat({le16(uint16_t(6 + body.size())), le16(type), le16(uri), body});
}

bytes peer_state(uint32_t state)
{
    return inner(0, 2, cat({le32(state), {1, 0}}));
}

constexpr uint32_t kSelf = 1;

class Users : public ::testing::Test {
   protected:
    TestClock clock;
    FakeService svc;
    rtc_channel_t *ch = nullptr;

    void SetUp() override
    {
        clock.set(1000000);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_events.clear();
        }
        svc.s.handler = recording_handler();
        svc.s.cb_q = service_cbq_create();
        ch = svc.channel();
        ch->uid = kSelf;
        ch->cid = 77;
        ch->subscribed_streams = MEDIA_STREAM_TYPE_AUDIO | MEDIA_STREAM_TYPE_VIDEO;
        ch->sync_version = 1;
        channel_set_state(ch, cst_joined);
        ch->last_joined_ts = clock.now() - 500;
    }
    void TearDown() override
    {
        service_cbq_destroy(svc.s.cb_q);
        svc.s.cb_q = HURO_HANDLE_NONE;
    }

    // Every callback queued so far, in order; the queue is emptied.
    std::vector<Event> events()
    {
        static auto mark = [](const huro_ts_t *, huro_refobj_t, size_t, void *) {
            std::lock_guard<std::mutex> g(g_lock);
            g_marker = true;
            g_cv.notify_all();
        };
        std::unique_lock<std::mutex> g(g_lock);
        g_marker = false;
        g.unlock();
        EXPECT_EQ(0, huro_mpq_queue_data(svc.s.cb_q, HURO_HANDLE_NONE, HURO_HANDLE_NONE, "marker", mark, 0, nullptr));
        g.lock();
        EXPECT_TRUE(g_cv.wait_for(g, std::chrono::seconds(10), [] { return g_marker; }));
        return std::exchange(g_events, {});
    }

    // The channel's 20 ms entries over `ms`.
    void run_for(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 20) {
            clock.advance(20);
            const huro_ts_t now = clock.now();
            channel_timer_mgr_check(ch, &now);
        }
    }
    void broadcast(uint32_t uid, const bytes &frame, bool v3)
    {
        __handle_broadcast_packet(ch, uid, frame.data(), frame.size(), clock.now(), v3 ? 1 : 0);
    }
    rtc_user_t *online(uint32_t uid)
    {
        rtc_user_t *u = channel_get_rtc_user(ch, uid);
        EXPECT_NE(nullptr, u) << uid;
        return u;
    }
};

TEST_F(Users, FirstPacketBringsAPeerOnlineWithTheElapsedTimeSinceLogin)
{
    rtc_user_t *u = online(100);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(1u, ch->rtc_users.count);
    EXPECT_EQ(0u, u->user_flags);
    EXPECT_EQ(ch->subscribed_streams, u->subscribed_streams);
    EXPECT_EQ(0xFFFFFFFFu, u->mixed_audio_total_size);
    ASSERT_NE(nullptr, u->rdt_session) << "every online peer has a reliable-data session";
    EXPECT_EQ(RDT_STATE_CLOSED, u->rdt_session->state);
    EXPECT_EQ(u, channel_get_rtc_user(ch, 100));
    EXPECT_EQ((std::vector<Event>{{"joined", 100, 500}}), events());
}

TEST_F(Users, PacketsThatMakeNoUser)
{
    rtc_channel_t *other = svc.channel();
    other->uid = 200;  // another connection of this process
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 0));
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, kSelf));  // claims our own uid
    channel_set_state(ch, cst_call);
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 100));
    channel_set_state(ch, cst_joined);
    // The local uid gets an offline, unsubscribed record and never comes online.
    rtc_user_t *local = channel_get_rtc_user(ch, 200);
    ASSERT_NE(nullptr, local);
    EXPECT_TRUE(local->is_local);
    EXPECT_EQ(0u, ch->rtc_users.count);
    EXPECT_EQ(1u, ch->rtc_users_offline.count);
    EXPECT_FALSE(rtc_user_is_subscribe_audio(local));
    EXPECT_FALSE(rtc_user_is_subscribe_video(local));
    EXPECT_EQ(local, channel_get_rtc_user(ch, 200));
    EXPECT_TRUE(events().empty());
}

TEST_F(Users, SilenceTakesAPeerOfflineAfter20sAndDestroysItAfter900s)
{
    online(100);  // checks run every 1000 ms from here
    events();
    run_for(19980);
    EXPECT_EQ(1u, ch->rtc_users.count);
    run_for(20);  // 20000 ms of silence
    EXPECT_EQ(0u, ch->rtc_users.count);
    ASSERT_EQ(1u, ch->rtc_users_offline.count);
    EXPECT_EQ((std::vector<Event>{{"offline", 100, USER_OFFLINE_DROPPED}}), events());
    const uint32_t pooled = svc.s.free_rtc_users.count;
    // Destroyed by the first check at or after 900000 ms since the last packet; an offline user's entry runs
    // every 30000 ms.
    run_for(900000 - 20000 - 20);
    EXPECT_EQ(1u, ch->rtc_users_offline.count);
    run_for(30000);
    EXPECT_EQ(0u, ch->rtc_users_offline.count);
    EXPECT_EQ(pooled + 1, svc.s.free_rtc_users.count);
    EXPECT_TRUE(events().empty());
}

TEST_F(Users, FirstActivityCheckAfterARejoinIsSkipped)
{
    online(100);
    channel_set_state(ch, cst_call);
    run_for(1000);
    EXPECT_TRUE(ch->need_delay_check_peer_offline);
    channel_set_state(ch, cst_joined);
    clock.advance(30000);
    const huro_ts_t now = clock.now();
    channel_timer_mgr_check(ch, &now);
    EXPECT_EQ(1u, ch->rtc_users.count);  // skipped
    run_for(1000);
    EXPECT_EQ(0u, ch->rtc_users.count);
}

TEST_F(Users, LatePacketIsDroppedAndALaterOneBringsThePeerBack)
{
    rtc_user_t *u = online(100);
    const huro_ts_t last = clock.now();
    channel_offline_rtc_user(ch, u, USER_OFFLINE_QUIT, last);
    channel_offline_rtc_user(ch, u, USER_OFFLINE_QUIT, last);  // already offline: nothing
    clock.set(last + 1500);
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 100));
    EXPECT_EQ(1u, ch->rtc_users_offline.count);
    clock.set(last + 2000);
    rtc_user_t *back = channel_get_rtc_user(ch, 100);
    ASSERT_EQ(u, back);
    EXPECT_EQ(0u, back->user_flags);
    EXPECT_EQ(1u, ch->rtc_users.count);
    EXPECT_EQ((std::vector<Event>{{"joined", 100, 500}, {"offline", 100, 0}, {"joined", 100, 2500}}), events());
}

// A uid that was another connection of this process and stops being one takes the normal road, with a gap of
// 5000 ms after its last packet instead of 2000; it keeps the unsubscription it had as a local uid.
TEST_F(Users, AUidThatStopsBeingLocalComesOnlineAfterTheLongerGap)
{
    rtc_channel_t *other = svc.channel();
    other->uid = 200;
    rtc_user_t *local = channel_get_rtc_user(ch, 200);
    ASSERT_NE(nullptr, local);
    clock.advance(3000);
    ASSERT_EQ(local, channel_get_rtc_user(ch, 200));  // still local: the packet counts as seen
    const huro_ts_t last = clock.now();
    other->uid = 0;  // that connection left
    for (uint64_t late : {0, 2000, 4999}) {
        clock.set(last + late);
        EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 200)) << late;
    }
    EXPECT_EQ(0u, ch->rtc_users.count);
    EXPECT_TRUE(events().empty());
    clock.set(last + 5000);
    ASSERT_EQ(local, channel_get_rtc_user(ch, 200));
    EXPECT_FALSE(local->is_local);
    EXPECT_EQ(0u, ch->rtc_users_offline.count);
    EXPECT_FALSE(rtc_user_is_subscribe_audio(local));
    EXPECT_FALSE(rtc_user_is_subscribe_video(local));
    EXPECT_EQ((std::vector<Event>{{"joined", 200, 500 + int(last + 5000 - 1000000)}}), events());
    // Its entry runs from now on: silence takes it offline like any peer.
    run_for(20000);
    EXPECT_EQ((std::vector<Event>{{"offline", 200, USER_OFFLINE_DROPPED}}), events());
}

TEST_F(Users, PoolKeepsAtMost128Records)
{
    std::vector<rtc_user_t *> users;
    for (uint32_t uid = 10; uid < 140; ++uid) users.push_back(rtc_user_create(ch, uid));
    EXPECT_EQ(nullptr, rtc_user_create(ch, 0));
    EXPECT_EQ(nullptr, rtc_user_create(nullptr, 5));
    for (rtc_user_t *u : users) rtc_user_destroy(u);
    EXPECT_EQ(128u, svc.s.free_rtc_users.count);
    rtc_user_t *again = rtc_user_create(ch, 9);
    EXPECT_EQ(127u, svc.s.free_rtc_users.count);
    rtc_user_destroy(again);
}

// ---- The bound on records ----

// A relay that sends ever new uids (here a peer state each from 3000 of them) makes at most
// RTC_USER_MAX_PER_CHANNEL records; the rest are dropped and counted, and the known peers go on as before.
TEST_F(Users, NewUidsStopAtTheBoundAndTheRestAreCounted)
{
    constexpr uint32_t kFirst = 1000, kUids = 3000;
    for (uint32_t uid = kFirst; uid < kFirst + kUids; ++uid) broadcast(uid, peer_state(0x110), true);
    EXPECT_EQ(RTC_USER_MAX_PER_CHANNEL, ch->rtc_users.count);
    EXPECT_EQ(0u, ch->rtc_users_offline.count);
    EXPECT_EQ(kUids - RTC_USER_MAX_PER_CHANNEL, ch->n_users_refused);
    EXPECT_EQ(nullptr, channel_find_rtc_user(ch, kFirst + RTC_USER_MAX_PER_CHANNEL));
    EXPECT_EQ(RTC_USER_MAX_PER_CHANNEL, events().size()) << "one on_user_joined per record";

    // Known peers: their packets and mutes go on; a new uid is still refused.
    broadcast(kFirst, inner(1, 0), false);
    EXPECT_EQ((std::vector<Event>{{"mute_audio", kFirst, 1}}), events());
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 99999));
    EXPECT_EQ(kUids - RTC_USER_MAX_PER_CHANNEL + 1, ch->n_users_refused);
}

// At the bound an offline record silent past the late gap makes room for a new uid; a placeholder (the
// application's choice for a peer not heard yet) and a local uid's record never do.
TEST_F(Users, AtTheBoundAnOldOfflineRecordMakesRoom)
{
    rtc_channel_t *other = svc.channel();
    other->uid = 7;  // another connection of this process
    ASSERT_NE(nullptr, channel_get_rtc_user(ch, 7));
    channel_mute_remote_video(ch, 8, true);  // a placeholder
    ASSERT_NE(nullptr, channel_find_rtc_user(ch, 8));
    for (uint32_t uid = 100; ch->rtc_users.count + ch->rtc_users_offline.count < RTC_USER_MAX_PER_CHANNEL; ++uid)
        ASSERT_NE(nullptr, online(uid));
    events();
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 50000));
    EXPECT_EQ(1u, ch->n_users_refused);

    broadcast(100, inner(5, 0), false);  // quits
    broadcast(101, inner(5, 0), false);
    clock.advance(RTC_USER_LATE_GAP_MS - 1);
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 50000)) << "the offline records are still within the late gap";
    clock.advance(1);
    ASSERT_NE(nullptr, channel_get_rtc_user(ch, 50000));
    EXPECT_EQ(nullptr, channel_find_rtc_user(ch, 100)) << "the first to go offline made room";
    EXPECT_NE(nullptr, channel_find_rtc_user(ch, 101));
    ASSERT_NE(nullptr, channel_get_rtc_user(ch, 50001));
    EXPECT_EQ(nullptr, channel_find_rtc_user(ch, 101));
    EXPECT_EQ(nullptr, channel_get_rtc_user(ch, 50002)) << "only the placeholder and the local record are offline";
    EXPECT_NE(nullptr, channel_find_rtc_user(ch, 7));
    EXPECT_NE(nullptr, channel_find_rtc_user(ch, 8));
    EXPECT_EQ(RTC_USER_MAX_PER_CHANNEL, ch->rtc_users.count + ch->rtc_users_offline.count);
    EXPECT_EQ(3u, ch->n_users_refused);
    EXPECT_EQ((std::vector<Event>{{"offline", 100, USER_OFFLINE_QUIT},
                                  {"offline", 101, USER_OFFLINE_QUIT},
                                  {"joined", 50000, int(clock.now() - ch->last_joined_ts)},
                                  {"joined", 50001, int(clock.now() - ch->last_joined_ts)}}),
              events());
}

// A peer that only announces itself holds none of what media needs: no video stream, no receive analyzer, no
// decoder and no reliable-data receive buffer.
TEST_F(Users, APeerThatOnlyBroadcastsHoldsNoMediaState)
{
    ch->audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_G711A;
    ch->audio_codec_opt.pcm_sample_rate = 8000;
    ch->audio_codec_opt.pcm_channel_num = 1;
    broadcast(100, peer_state(0x110), true);
    run_for(4000);  // the user's 20 ms entries and activity checks
    const rtc_user_t *u = channel_find_online_rtc_user(ch, 100);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0u, u->video_streams_q.count);
    EXPECT_EQ(nullptr, u->audio_stream.current_net_rcv_quality);
    EXPECT_EQ(nullptr, u->audio_stream.old_net_rcv_quality);
    EXPECT_EQ(nullptr, u->audio_stream.acm_decoder);
    ASSERT_NE(nullptr, u->rdt_session);
    EXPECT_EQ(nullptr, u->rdt_session->buffer);
}

// ---- Broadcasts ----

struct PeerStateCase {
    const char *name;
    uint32_t state;
    bool v3;
    uint32_t want_flags; // user flags after
    std::vector<Event> want;
};

TEST_F(Users, PeerStateWordsThroughBothForms)
{
    const PeerStateCase cases[] = {
        {"video enabled", 0x110, false, RTC_USER_FLAG_VIDEO_ENABLED, {}},
        {"bit 4 alone", 0x010, true, 0, {}},
        {"audio muted", 0x111, true, RTC_USER_FLAG_VIDEO_ENABLED | RTC_USER_FLAG_AUDIO_MUTED, {{"mute_audio", 100, 1}}},
        {"audience by 31", 0x080, false,
         RTC_USER_FLAG_AUDIENCE | RTC_USER_FLAG_AUDIO_MUTED | RTC_USER_FLAG_VIDEO_MUTED, {}},
    };
    for (const auto &c : cases) {
        rtc_user_t *u = online(100);
        u->user_flags = 0;
        events();
        broadcast(100, peer_state(c.state), c.v3);
        EXPECT_EQ(c.want_flags, u->user_flags) << c.name;
        EXPECT_EQ(c.want, events()) << c.name;
    }
    // 0x80 in a PBroadcastPacket3 takes the sender offline with reason 2.
    broadcast(100, peer_state(0x80), true);
    EXPECT_EQ(0u, ch->rtc_users.count);
    EXPECT_EQ((std::vector<Event>{{"offline", 100, USER_OFFLINE_BECOME_AUDIENCE}}), events());
}

TEST_F(Users, UnknownSenderIsCreatedBy97AndIgnoredBy31)
{
    broadcast(300, peer_state(0x110), false);
    EXPECT_EQ(nullptr, channel_find_rtc_user(ch, 300));
    broadcast(300, peer_state(0x110), true);
    rtc_user_t *u = channel_find_online_rtc_user(ch, 300);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(RTC_USER_FLAG_VIDEO_ENABLED, u->user_flags);
    // (3, 0), (8, 0) and (101, 0) do not create through 97 either.
    broadcast(301, inner(3, 0), true);
    broadcast(302, inner(101, 0), true);
    EXPECT_EQ(1u, ch->rtc_users.count);
    EXPECT_EQ((std::vector<Event>{{"joined", 300, 500}}), events());
}

TEST_F(Users, InnerLengthOffByOneIsIgnored)
{
    online(100);
    events();
    bytes frame = inner(1, 0);
    frame[0] = 7;  // one more than the frame
    broadcast(100, frame, false);
    frame[0] = 5;
    broadcast(100, frame, false);
    broadcast(100, bytes{6, 0, 1}, false);  // shorter than its header
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(0u, channel_find_rtc_user(ch, 100)->user_flags);
}

TEST_F(Users, MuteBroadcastsRaiseOneCallbackPerChange)
{
    online(100);
    events();
    broadcast(100, inner(1, 0), false);
    broadcast(100, inner(1, 0), false);
    broadcast(100, inner(6, 0), false);
    broadcast(100, inner(6, 0), false);
    broadcast(100, inner(4, 0), false);
    broadcast(100, inner(7, 0), false);
    EXPECT_EQ((std::vector<Event>{{"mute_audio", 100, 1}, {"mute_audio", 100, 0}, {"mute_video", 100, 1},
                                  {"mute_video", 100, 0}}),
              events());
}

TEST_F(Users, QuitAndCustomMessages)
{
    online(100);
    events();
    // PCustomMsg: the sender's uid, whatever the message says.
    broadcast(100, inner(100, 0, cat({le32(999), le32(3), {1, 2, 3}})), true);
    broadcast(100, inner(5, 0), false);
    broadcast(100, inner(5, 0), false);  // already offline: only logged
    EXPECT_EQ((std::vector<Event>{{"ctrl", 100, 3}, {"offline", 100, USER_OFFLINE_QUIT}}), events());
}

TEST_F(Users, PublishStatisticsSetTheUplinkCosts)
{
    rtc_user_t *u = online(100);
    u->audio_stream.peer_uplink_cost_ms = 9;
    auto stat = [](uint32_t version, int pairs) {
        bytes body = cat({le32(version), le16(uint16_t(pairs))});
        for (int i = 0; i < pairs; ++i) body = cat({body, {uint8_t(i)}, le32(uint32_t(10 * (i + 1)))});
        return inner(13, 0, body);
    };
    broadcast(100, stat(1000, 2), false);
    EXPECT_EQ(0u, u->audio_stream.peer_uplink_cost_ms);
    broadcast(100, stat(1000, 3), false);
    EXPECT_EQ(30u, u->audio_stream.peer_uplink_cost_ms);
    broadcast(100, stat(999, 4), false);
    EXPECT_EQ(30u, u->audio_stream.peer_uplink_cost_ms);
}

// ---- Mute and subscriptions ----

TEST_F(Users, PlaceholderBeforeJoiningSurvivesAndAfterJoiningGoesWhenDefault)
{
    channel_set_state(ch, cst_init);
    const uint32_t v = ch->sync_version;
    channel_mute_remote_audio(ch, 500, true);
    rtc_user_t *p = channel_find_rtc_user(ch, 500);
    ASSERT_NE(nullptr, p);
    EXPECT_FALSE(rtc_user_is_subscribe_audio(p));
    EXPECT_EQ(v + 1, ch->sync_version);

    channel_set_state(ch, cst_joined);
    channel_mute_remote_audio(ch, 501, false);  // equal to the default: not kept
    EXPECT_EQ(nullptr, channel_find_rtc_user(ch, 501));
    channel_mute_remote_video(ch, 502, true);  // differs: kept
    EXPECT_NE(nullptr, channel_find_rtc_user(ch, 502));
    EXPECT_EQ(v + 3, ch->sync_version);

    // The placeholder comes online with the choice made before joining.
    rtc_user_t *u = channel_get_rtc_user(ch, 500);
    ASSERT_EQ(p, u);
    EXPECT_FALSE(rtc_user_is_subscribe_audio(u));
    EXPECT_TRUE(rtc_user_is_subscribe_video(u));
}

// A placeholder stands for a peer not heard yet: broadcasts through 31 that name it neither raise callbacks nor
// count as a packet seen, so the peer's first peer state brings it online at once.
TEST_F(Users, BroadcastsOfAPeerNotOnlineLeaveItsPlaceholderAlone)
{
    channel_mute_remote_video(ch, 500, true);  // differs from the default: kept
    rtc_user_t *p = channel_find_rtc_user(ch, 500);
    ASSERT_NE(nullptr, p);
    events();
    for (uint16_t type : {1, 4, 6, 7, 5}) broadcast(500, inner(type, 0), false);
    broadcast(500, peer_state(0x111), false);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(0u, p->user_flags);
    EXPECT_EQ(0u, p->last_active_at);
    broadcast(500, peer_state(0x111), true);
    EXPECT_EQ(p, channel_find_online_rtc_user(ch, 500));
    EXPECT_FALSE(rtc_user_is_subscribe_video(p));
    EXPECT_EQ((std::vector<Event>{{"joined", 500, 500}, {"mute_audio", 500, 1}}), events());
}

TEST_F(Users, RemoteMuteOfEveryoneAndTheAllUsersUpdate)
{
    rtc_user_t *a = online(100);
    rtc_user_t *b = online(101);
    channel_offline_rtc_user(ch, b, USER_OFFLINE_QUIT, clock.now());
    channel_mute_remote_audio(ch, 0, true);
    EXPECT_TRUE(channel_get_flags(ch) & CHANNEL_FLAG_REMOTE_AUDIO_UNSUBSCRIBED);
    EXPECT_FALSE(ch->subscribed_streams & MEDIA_STREAM_TYPE_AUDIO);
    EXPECT_FALSE(rtc_user_is_subscribe_audio(a));
    EXPECT_FALSE(rtc_user_is_subscribe_audio(b));
    channel_update_all_user_subscribed_streams(ch, true, MEDIA_STREAM_TYPE_VIDEO_LOW);  // not a type it takes
    EXPECT_TRUE(rtc_user_is_subscribe_video(a));
    channel_mute_remote_audio(ch, 0, false);
    EXPECT_FALSE(channel_get_flags(ch) & CHANNEL_FLAG_REMOTE_AUDIO_UNSUBSCRIBED);
    EXPECT_TRUE(rtc_user_is_subscribe_audio(b));
}

TEST_F(Users, MuteStatusLeavesTheFlagsAlone)
{
    channel_set_flags(ch, CHANNEL_FLAG_LOCAL_AUDIO_MUTED | CHANNEL_FLAG_TOKEN_RENEWING);
    EXPECT_EQ(CHANNEL_FLAG_LOCAL_AUDIO_MUTED, channel_get_mute_status(ch));
    EXPECT_EQ(CHANNEL_FLAG_LOCAL_AUDIO_MUTED | CHANNEL_FLAG_TOKEN_RENEWING, channel_get_flags(ch));
    channel_set_state(ch, cst_call);
    channel_mute_local_video(ch, true);  // not joined: only the flag
    EXPECT_TRUE(channel_get_flags(ch) & CHANNEL_FLAG_LOCAL_VIDEO_MUTED);
}

TEST_F(Users, NewlyMutedAudioResetsTheStreamOnce)
{
    rtc_user_t *u = online(100);
    u->audio_stream.frm_seq = 42;
    u->mixed_audio_total_size = 960;
    rtc_user_set_audio_mute_state(u, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
    EXPECT_EQ(AUDIO_STREAM_SEQ_NONE, u->audio_stream.frm_seq);
    EXPECT_EQ(0xFFFFFFFFu, u->mixed_audio_total_size);
    u->audio_stream.frm_seq = 43;
    rtc_user_set_audio_mute_state(u, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);  // no change, no reset
    EXPECT_EQ(43u, u->audio_stream.frm_seq);
    rtc_user_set_audio_mute_state(u, false, (mute_op_type)7);  // unknown kind: nothing
    EXPECT_TRUE(u->user_flags & RTC_USER_FLAG_AUDIO_MUTED);
}

std::string json_of(rtc_channel_t *ch, const rtc_user_t *u)
{
    char *t = channel_subscriptions_json(ch, u);
    std::string s = t ? t : "";
    free(t);
    return s;
}

TEST_F(Users, SyncJsonListsOnlineThenOfflineUpTo50)
{
    ch->ch_profile = 1;  // live broadcasting, as join preparation sets it
    ch->ch_role = 1;
    EXPECT_EQ("{\"streamType\":7,\"clientRole\":1}", json_of(ch, nullptr));
    ch->ch_profile = 0;
    EXPECT_EQ("{\"streamType\":7}", json_of(ch, nullptr));
    for (uint32_t uid : {10u, 11u, 12u, 20u, 21u}) online(uid);
    for (uint32_t uid : {20u, 21u}) channel_offline_rtc_user(ch, channel_find_rtc_user(ch, uid), 0, clock.now());
    rtc_user_t *first = channel_find_rtc_user(ch, 10);
    first->subscribed_streams = 1;
    EXPECT_EQ("{\"streamType\":7,\"peers\":[[10,1],[11,7],[12,7],[20,7],[21,7]]}", json_of(ch, first));
    EXPECT_EQ("{\"streamType\":7}", json_of(ch, nullptr));

    channel_destroy_all_users(ch);
    for (uint32_t uid = 1000; uid < 1060; ++uid) online(uid);
    for (uint32_t uid = 2000; uid < 2010; ++uid) {
        rtc_user_t *u = online(uid);
        channel_offline_rtc_user(ch, u, 0, clock.now());
    }
    std::string want = "{\"streamType\":7,\"peers\":[";
    for (uint32_t uid = 1000; uid < 1050; ++uid) want += (uid > 1000 ? ",[" : "[") + std::to_string(uid) + ",7]";
    EXPECT_EQ(want + "]}", json_of(ch, channel_find_rtc_user(ch, 1000)));
}

TEST_F(Users, BillingIsBoundedAndNeverTruncated)
{
    for (uint32_t n : {0u, 3u, 71u, 100u}) {
        channel_destroy_all_users(ch);
        for (uint32_t i = 0; i < n; ++i) online(5000 + i);
        PVideoBilling_v3 bill;
        huro_init_typed_obj(&PVideoBilling_v3_struct_type, &bill);
        channel_build_video_billing(ch, 480, 640, &bill);
        EXPECT_EQ(std::min(n, DREM_BILLING_MAX_PEERS), bill.peer_states.count) << n;
        quon_bytes_t frame;
        huro_init_typed_obj(&huro_dynamic_bytes_type, &frame);
        ASSERT_TRUE(drem_build_inner_frame(1, 125, &PVideoBilling_v3_struct_type, "PVideoBilling_v3", &bill,
                                           DREM_USER_REPORT_ROOM, &frame))
            << n;
        EXPECT_EQ(6u + 22u + 14u * bill.peer_states.count, frame.count) << n;
        const auto *b = static_cast<const uint8_t *>(frame.values);
        EXPECT_EQ(frame.count, size_t(b[0] | b[1] << 8)) << n;
        huro_fini_typed_obj(&huro_dynamic_bytes_type, &frame);
        huro_fini_typed_obj(&PVideoBilling_v3_struct_type, &bill);
    }
}

TEST_F(Users, ClientRoleJsonAndMinMixedSize)
{
    rtc_user_t *a = online(100);
    rtc_user_t *b = online(101);
    uint32_t zero = 0;
    EXPECT_EQ(0xFFFFFFFFu, channel_users_min_mixed_size(ch, false, &zero));
    a->mixed_audio_total_size = 640;
    b->mixed_audio_total_size = 0;
    EXPECT_EQ(640u, channel_users_min_mixed_size(ch, true, &zero));
    EXPECT_EQ(0u, channel_users_min_mixed_size(ch, false, &zero));
    EXPECT_EQ(101u, zero);
    EXPECT_TRUE(channel_user_set_drem_delay(ch, 100, 33));
    EXPECT_EQ(33, a->drem_delay);
    EXPECT_FALSE(channel_user_set_drem_delay(ch, 999, 33));
}

}  // namespace
