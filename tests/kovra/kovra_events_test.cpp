// The event reports, built from a fake channel and decoded by python3-protobuf with the test tree's own schema:
// the envelope id, the common fields and each event's own fields, including what must stay off the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/kovra_report.h"
#include "quon/ap_prot.h"
#include "report_capture.h"

namespace {

using report_capture::decode_all;
using report_capture::decoded;
using report_capture::fake_channel;
using report_capture::g_sent;

// elapse and responseTime read 3500 because of this value.
const huro_ts_t kNow = 4500;  // 3500 ms after the channel was created

// The reports sent so far, decoded; each test sends its own.
std::vector<decoded> sent_reports()
{
    // Decodes all of g_sent in send order, so an index into the result matches the same index into
    // g_sent.
    return decode_all(g_sent);
}

TEST(KovraEvents, EveryReportCarriesTheCommonFields)
{
    fake_channel f;
    kovra_report_quit_event(f.ch, &kNow);
    const auto r = sent_reports();
    ASSERT_EQ(1u, r.size());
    // A quit report is sent in the Event envelope with id 4.
    EXPECT_EQ(4, r[0].id);
    EXPECT_EQ("Event", g_sent[0].name);
    EXPECT_EQ("\"0123456789abcdef0123456789abcdef\"", r[0].field("sid"));
    EXPECT_EQ("\"room-a\"", r[0].field("cname"));
    EXPECT_EQ("321", r[0].field("cid"));
    EXPECT_EQ("1001", r[0].field("uid"));
    EXPECT_EQ("3500", r[0].field("elapse"));
    // lts is wall-clock time and cannot be matched exactly, so only its range is checked.
    const long long lts = atoll(r[0].field("lts").c_str());
    EXPECT_GT(lts, 1600000000000LL);  // wall-clock ms
    // A quit report has no success field at all.
    EXPECT_FALSE(r[0].has("success"));
}

TEST(KovraEvents, SessionCarriesTheConstantsAndNoStringUidWithoutStringUserIds)
{
    fake_channel f;
    kovra_report_session_event(f.ch, &kNow);  // the channel has a user account text, the service no string ids
    // Only the service flag changes, and the same channel now gets stringUid.
    f.svc->use_string_uid = true;
    kovra_report_session_event(f.ch, &kNow);
    const auto r = sent_reports();
    ASSERT_EQ(2u, r.size());
    for (const decoded &d : r) {
        EXPECT_EQ(3, d.id);
        // These fields come from build constants and the fake channel, so both reports carry the
        // same values.
        EXPECT_EQ("\"1.9.2_Unknown_Commit\"", d.field("ver"));
        EXPECT_EQ("287745", d.field("sdkBuildNumber"));
        EXPECT_EQ("6", d.field("os1"));
        EXPECT_EQ("\"nuvik lite\"", d.field("info"));
        EXPECT_EQ("4", d.field("channelMode"));
        EXPECT_EQ("40", d.field("clientType"));
        EXPECT_EQ("\"CPU_NA\"", d.field("cpuid"));
        EXPECT_EQ("\"app-1\"", d.field("vk"));
        EXPECT_EQ("\"dev-7\"", d.field("did"));
        EXPECT_EQ("\"fedcba9876543210fedcba9876543210\"", d.field("installId"));
        EXPECT_EQ("1", d.field("clientRole"));
        // Fields the session report does not set stay off the wire.
        EXPECT_FALSE(d.has("success"));
        EXPECT_FALSE(d.has("ssid"));
        EXPECT_FALSE(d.has("cheBuildNumber"));
    }
    EXPECT_FALSE(r[0].has("stringUid"));
    EXPECT_EQ("\"alice\"", r[1].field("stringUid"));
}

TEST(KovraEvents, ZelkSuccessMarksOnlyTheFirstAndAFailureCarriesTheMappedCode)
{
    fake_channel f;
    // Code 0 with a server address and a local WAN address counts as a success.
    zelk_event_data_t ok{0, "127.0.0.9", "203.0.113.5"};
    // ccga_success_count 1 marks the first success; the 2 below does not.
    f.ch->ccga_success_count = 1;
    kovra_report_zelk_event(f.ch, &ok, &kNow);
    f.ch->ccga_success_count = 2;
    kovra_report_zelk_event(f.ch, &ok, &kNow);
    // Non-zero code 7 and no local WAN address.
    zelk_event_data_t refused{7, "127.0.0.9", nullptr};
    kovra_report_zelk_event(f.ch, &refused, &kNow);
    kovra_report_zelk_event(f.ch, nullptr, &kNow);  // no record: nothing
    const auto r = sent_reports();
    // Three reports, because the null record sends nothing.
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(5, r[0].id);
    EXPECT_EQ("true", r[0].field("success"));
    EXPECT_EQ("true", r[0].field("firstSuccess"));
    EXPECT_FALSE(r[0].has("ec"));
    EXPECT_EQ("\"127.0.0.9\"", r[0].field("serverIp"));
    EXPECT_EQ("\"203.0.113.5\"", r[0].field("localWanIp"));
    // responseTime is the 3500 ms elapsed since the channel was created.
    EXPECT_EQ("3500", r[0].field("responseTime"));
    EXPECT_EQ("true", r[1].field("success"));
    EXPECT_FALSE(r[1].has("firstSuccess"));
    EXPECT_FALSE(r[2].has("success"));
    EXPECT_EQ("7", r[2].field("sc"));
    // ec is 7 mapped by ap_res_code_2_velmo_code; the next check fails the test if that map gives
    // 0.
    EXPECT_EQ(std::to_string(ap_res_code_2_velmo_code(7)), r[2].field("ec"));
    EXPECT_NE("0", r[2].field("ec"));
    // A null WAN address is left out, not sent empty.
    EXPECT_FALSE(r[2].has("localWanIp"));
}

TEST(KovraEvents, FailedJoinIsQuitThenDremWithoutSuccessAndWithTheMappedCode)
{
    fake_channel f;
    // The service's DNS resolve time appears in the quit report as dnsParsedTime.
    f.svc->kovra.resolve_kovra_dns_duration = 42;
    const drem_event_data_t refused{3, "127.0.0.8", nullptr};
    // A failed join sends quit first, then the drem report without success.
    kovra_report_quit_event(f.ch, &kNow);
    kovra_report_drem_event(f.ch, &refused, &kNow);
    // Set before the successful drem report, so it is marked firstSuccess.
    f.ch->login_success_count = 1;
    const drem_event_data_t ok{0, "127.0.0.8", "198.51.100.4"};
    kovra_report_drem_event(f.ch, &ok, &kNow);
    const auto r = sent_reports();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(4, r[0].id);
    EXPECT_EQ("42", r[0].field("dnsParsedTime"));
    EXPECT_EQ(6, r[1].id);
    EXPECT_FALSE(r[1].has("success"));
    EXPECT_FALSE(r[1].has("firstSuccess"));
    EXPECT_EQ("3", r[1].field("sc"));
    EXPECT_EQ(std::to_string(drem_res_code_to_velmo_code(3)), r[1].field("ec"));
    EXPECT_EQ("1", r[1].field("channelCount"));
    EXPECT_EQ("true", r[2].field("success"));
    EXPECT_EQ("true", r[2].field("firstSuccess"));
    EXPECT_EQ("\"198.51.100.4\"", r[2].field("wanIp"));
}

TEST(KovraEvents, PeersMutesPacketsAndFrames)
{
    fake_channel f;
    const peer_online_status_event_data_t online{2002};
    kovra_report_peer_online_status_event(f.ch, &online, &kNow);
    const peer_offline_status_event_data_t offline7{2002, 7};
    kovra_report_peer_offline_status_event(f.ch, &offline7, &kNow);
    const peer_offline_status_event_data_t offline1{2002, 1};
    kovra_report_peer_offline_status_event(f.ch, &offline1, &kNow);
    const audio_mute_all_status_event_data_t all{1};
    kovra_report_audio_mute_all_status_event(f.ch, &all, &kNow);
    const audio_mute_peer_status_event_data_t one{2002, 1};
    kovra_report_audio_mute_peer_status_event(f.ch, &one, &kNow);
    const video_mute_peer_status_event_data_t vone{2003, 0};
    kovra_report_video_mute_peer_status_event(f.ch, &vone, &kNow);
    const video_mute_all_status_event_data_t vall{1};
    kovra_report_video_mute_all_status_event(f.ch, &vall, &kNow);
    kovra_report_first_video_frame_decoded_event(f.ch, 0, 0, 2002, &kNow);
    kovra_report_first_video_frame_drawed_event(f.ch, 0, 0, 2002, &kNow);
    const first_video_packet_received_event_data_t vrecv{9, 2002};
    kovra_report_first_video_packet_received_event(f.ch, &vrecv, &kNow);
    const first_audio_packet_received_event_data_t arecv{11, 2002};
    kovra_report_first_audio_packet_received_event(f.ch, &arecv, &kNow);
    const first_audio_packet_sent_event_data_t asent{11};
    kovra_report_first_audio_packet_sent_event(f.ch, &asent, &kNow);
    const first_video_packet_sent_event_data_t vsent{2};
    kovra_report_first_video_packet_sent_event(f.ch, &vsent, &kNow);
    const audio_sending_stopped_event_data_t astop{KOVRA_REASON_MUTE_SELF};
    kovra_report_audio_sending_stopped_event(f.ch, &astop, &kNow);
    const video_sending_stopped_event_data_t vstop{KOVRA_REASON_MUTE_SELF};
    kovra_report_video_sending_stopped_event(f.ch, &vstop, &kNow);
    const renew_token_res_event_data_t res{5};
    kovra_report_renew_token_res_event(f.ch, &res, &kNow);

    const auto r = sent_reports();
    // Sixteen calls, one report each.
    ASSERT_EQ(16u, r.size());
    std::vector<int> ids;
    for (const decoded &d : r) ids.push_back(d.id);
    // Envelope ids in call order; the two offline reports share 18.
    EXPECT_EQ((std::vector<int>{17, 18, 18, 21, 19, 20, 22, 136, 137, 13, 8, 7, 12, 9, 14, 24}), ids);
    EXPECT_EQ("2002", r[0].field("peer"));
    // Reason 7 has no text of its own and maps to unknown; reason 1 maps to dropped.
    EXPECT_EQ("\"unknown\"", r[1].field("reason"));
    EXPECT_EQ("\"dropped\"", r[2].field("reason"));
    EXPECT_FALSE(r[3].has("peer"));  // all users: no peer
    EXPECT_EQ("true", r[3].field("muted"));
    EXPECT_EQ("2002", r[4].field("peer"));
    EXPECT_EQ("true", r[4].field("muted"));
    EXPECT_EQ("2003", r[5].field("peer"));
    EXPECT_FALSE(r[5].has("muted"));  // unmuted is the zero value
    EXPECT_EQ("true", r[6].field("muted"));
    // The frame events carry the peer, but their width and height of 0 stay off the wire.
    for (int i : {7, 8}) {
        EXPECT_EQ("2002", r[i].field("peer"));
        EXPECT_FALSE(r[i].has("width"));
        EXPECT_FALSE(r[i].has("height"));
    }
    // Sent-packet events carry only the codec; received-packet events add the peer.
    EXPECT_EQ("9", r[9].field("codec"));
    EXPECT_FALSE(r[9].has("peer"));
    EXPECT_EQ("11", r[10].field("codec"));
    EXPECT_EQ("2002", r[10].field("peer"));
    EXPECT_EQ("11", r[11].field("codec"));
    EXPECT_EQ("2", r[12].field("codec"));
    // KOVRA_REASON_MUTE_SELF is sent as the text Mute-Self; with its trailing semicolon.
    EXPECT_EQ("\"Mute-Self;\"", r[13].field("reason"));
    EXPECT_EQ("\"Mute-Self;\"", r[14].field("reason"));
    EXPECT_EQ("5", r[15].field("res_code"));
}

TEST(KovraEvents, OfflineReasonTexts)
{
    const struct {
        int32_t reason;
        const char *text;
    } cases[] = {{0, "quit"}, {1, "dropped"}, {2, "become audience"}, {3, "unknown"}, {7, "unknown"}, {-1, "unknown"}};
    for (const auto &c : cases) EXPECT_STREQ(c.text, kovra_peer_offline_reason(c.reason)) << c.reason;
}

TEST(KovraEvents, ReliableDataEventsAreGenericEventsUnder114)
{
    fake_channel f;
    // Three reliable-data events: one with a reason, one with a null reason and one with another
    // reason.
    kovra_report_event_rdt_try_connect_peer(f.ch, 2002, "Recv-Sync", &kNow);
    kovra_report_event_rdt_peer_connected(f.ch, 2002, nullptr, &kNow);
    kovra_report_event_rdt_peer_disconnected(f.ch, 2002, "Offline", &kNow);
    const auto r = sent_reports();
    ASSERT_EQ(3u, r.size());
    const char *names[] = {"\"RdtTryConnectPeer\"", "\"RdtPeerConnected\"", "\"RdtPeerDisconnected\""};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(114, r[i].id);
        // Event ids 26, 27 and 28 in call order, all under the generic envelope 114.
        EXPECT_EQ(std::to_string(26 + i), r[i].field("eId"));
        EXPECT_EQ(names[i], r[i].field("eName"));
        EXPECT_EQ("2002", r[i].field("peer"));
        EXPECT_EQ("\"0123456789abcdef0123456789abcdef\"", r[i].field("sid"));
        EXPECT_EQ("3500", r[i].field("elapse"));
        // The generic event leaves out uid, cid and clientType but keeps sid and elapse.
        EXPECT_FALSE(r[i].has("uid"));
        EXPECT_FALSE(r[i].has("cid"));
        EXPECT_FALSE(r[i].has("clientType"));
    }
    EXPECT_EQ("\"Recv-Sync\"", r[0].field("reason"));
    // A null reason is left out.
    EXPECT_FALSE(r[1].has("reason"));
    EXPECT_EQ("\"Offline\"", r[2].field("reason"));
}

TEST(KovraEvents, RenewTokenCarriesNoToken)
{
    fake_channel f;
    // The token text is searched for in the raw datagram below.
    const char token[] = "006secret-token-text-ABCDEFGH";
    const renew_token_event_data_t ev{token, static_cast<uint32_t>(sizeof token - 1)};
    kovra_report_renew_token_event(f.ch, &ev, &kNow);
    ASSERT_EQ(1u, g_sent.size());
    const std::string bytes(g_sent[0].datagram.begin(), g_sent[0].datagram.end());
    // Searching the raw bytes catches the token even in a field the schema does not name, which
    // the decoded check alone would miss.
    EXPECT_EQ(std::string::npos, bytes.find("secret"));
    const auto r = sent_reports();
    ASSERT_EQ(1u, r.size());
    // Renew-token reports use envelope id 23 and still carry cid.
    EXPECT_EQ(23, r[0].id);
    EXPECT_FALSE(r[0].has("token"));
    EXPECT_EQ("321", r[0].field("cid"));
}

}  // namespace
