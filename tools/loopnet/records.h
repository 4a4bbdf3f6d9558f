// The records the access point, zelk and drem servers exchange with the kit, field by field in wire
// order, with their URIs and the scrambling of the drem login details and tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace loopnet {

// Server types of the edge frame.
constexpr uint16_t kServerTypeAp = 0;
// The server type selects the URI namespace, so the same URI number can mean different records
// under types 0 and 1.
constexpr uint16_t kServerTypeDrem = 1;

namespace uri {
// Access point and zelk (server type 0).
constexpr uint16_t kCreateChannelReq = 42;
// Each response URI in this group is its request's number plus one: 42/43, 63/64, 69/70.
constexpr uint16_t kCreateChannelRes = 43;
constexpr uint16_t kReportApAddrsReq = 63;
constexpr uint16_t kReportApAddrsRes = 64;
constexpr uint16_t kApAddrsReq = 69;
constexpr uint16_t kApAddrsRes = 70;
constexpr uint16_t kRegisterUserNameRes = 73;
// Shares 75 with kLoginRes below; only the server type tells them apart.
constexpr uint16_t kApGenericResponse = 75;
// drem (server type 1).
constexpr uint16_t kQuitDrem = 3;
constexpr uint16_t kQuitDremRes = 4;
constexpr uint16_t kPing2 = 20;
constexpr uint16_t kBroadcast = 31;
constexpr uint16_t kUserReport = 34;
constexpr uint16_t kLogin = 74;
constexpr uint16_t kLoginRes = 75;
constexpr uint16_t kStreamSubscriptionRes = 95;
constexpr uint16_t kBroadcast3 = 97;
constexpr uint16_t kUserNotification = 106;
constexpr uint16_t kSyncStatus = 128;
// 146 and 147 carry PPing1_v7 and PPong1_v7.
constexpr uint16_t kPing = 146;
constexpr uint16_t kPong = 147;
constexpr uint16_t kPrivilegeWillExpire = 156;
constexpr uint16_t kRenewTokenReq = 157;
constexpr uint16_t kRenewTokenRes = 158;
// The largest u16 value.
constexpr uint16_t kConnectionReset = 65535;
// Peer video (server type 1).
constexpr uint16_t kSwitchStreamReq = 100;
constexpr uint16_t kVideoRexferReq = 107;
constexpr uint16_t kRtcpToClient = 115;
// Its body is read by decode_video4 rather than through a fields() struct; PVideo4RexferRes (149)
// has the same layout with req_ms added after sent_ts.
constexpr uint16_t kVideoData4 = 148;
constexpr uint16_t kVideoRexferRes = 149;
}  // namespace uri

// Address request kinds the kit asks for.
constexpr uint32_t kAddressTypeReport = 32;
constexpr uint32_t kAddressTypeZyn = 128;

// The same fields() drives both encoding and decoding, key before value. The defaulted == compares
// both members, so two detail_list vectors are equal only item by item, in order.
struct i32_str_pair {
    uint32_t key = 0;
    std::string value;
    template <class IO> void fields(IO &io) { io(key), io(value); }
    bool operator==(const i32_str_pair &) const = default;
};
using detail_list = std::vector<i32_str_pair>;

// Entry type of the ping, pong and publish-stat statistics lists; the defaulted == compares key
// and value.
struct u8_u32_pair {
    uint8_t key = 0;
    uint32_t value = 0;
    template <class IO> void fields(IO &io) { io(key), io(value); }
    bool operator==(const u8_u32_pair &) const = default;
};

// Entry of PPong1_v7's speaker list.
struct i32_i16_pair {
    uint32_t uid = 0;
    uint16_t delay = 0;
    template <class IO> void fields(IO &io) { io(uid), io(delay); }
};

// Element type of the address lists in the 43, 64 and 70 responses.
struct ap_addr_info_v2 {
    uint16_t len = 0;  // not read by the kit
    std::string ip;    // 4 or 16 bytes, network order
    uint16_t port = 0;
    std::string ticket;
    template <class IO> void fields(IO &io) { io(len), io(ip), io(port), io(ticket); }
};

// ---- Access point and zelk ----

struct PCreateChannelAndGetAddrs_v5 {  // 42
    // fields() fixes the wire order, so reordering the calls there changes the encoding even if
    // the members stay the same.
    uint64_t ts = 0;
    std::string key;  // token or app id, in clear
    std::string channel;
    std::string info;
    detail_list detail;
    uint32_t uid = 0;  // 0 asks for an allocated uid
    template <class IO> void fields(IO &io) { io(ts), io(key), io(channel), io(info), io(detail), io(uid); }
};

struct PCreateChannelAndGetAddrs_Res_v5 {  // 43
    uint32_t code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t server_ts = 0;
    std::string channel;
    std::vector<ap_addr_info_v2> addresses;
    detail_list detail;
    template <class IO>
    void fields(IO &io)
    {
        io(code), io(cid), io(uid), io(server_ts), io(channel), io(addresses), io(detail);
    }
};

// PGetAPAddrsReq8 (69) has these same fields with sid added in front.
struct PGetReportAPAddrsReq {  // 63
    uint32_t flag = 0;
    uint64_t opid = 0;
    uint32_t uid = 0;
    std::string key;
    std::string channel;
    detail_list detail;
    template <class IO> void fields(IO &io) { io(flag), io(opid), io(uid), io(key), io(channel), io(detail); }
};

// Matches PGetAPAddrsRes8 (70) field for field, except for env_id between opid and cid.
struct PGetReportAPAddrsRes {  // 64
    uint32_t code = 0;
    uint32_t flag = 0;
    uint64_t opid = 0;
    uint32_t env_id = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t server_ts = 0;
    std::string cname;
    std::vector<ap_addr_info_v2> addresses;
    detail_list detail;
    template <class IO>
    void fields(IO &io)
    {
        io(code), io(flag), io(opid), io(env_id), io(cid), io(uid), io(server_ts), io(cname), io(addresses),
            io(detail);
    }
};

struct PGetAPAddrsReq8 {  // 69
    std::string sid;
    uint32_t flag = 0;
    uint64_t opid = 0;
    uint32_t uid = 0;
    std::string key;
    std::string channel;
    detail_list detail;
    template <class IO>
    void fields(IO &io)
    {
        io(sid), io(flag), io(opid), io(uid), io(key), io(channel), io(detail);
    }
};

struct PGetAPAddrsRes8 {  // 70
    uint32_t code = 0;
    uint32_t flag = 0;
    uint64_t opid = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t server_ts = 0;
    std::string cname;
    std::vector<ap_addr_info_v2> addresses;
    detail_list detail;
    template <class IO>
    void fields(IO &io)
    {
        io(code), io(flag), io(opid), io(cid), io(uid), io(server_ts), io(cname), io(addresses), io(detail);
    }
};

struct PRegisterUserNameRes {  // 73
    uint32_t code = 0;
    uint64_t opid = 0;
    uint32_t uid = 0;
    std::string name;
    std::string appid;
    template <class IO> void fields(IO &io) { io(code), io(opid), io(uid), io(name), io(appid); }
};

// The body stays an undecoded byte string; which record it holds has to be chosen from uri.
struct GenericProtocol {
    uint16_t uri = 0;
    std::string body;
    template <class IO> void fields(IO &io) { io(uri), io(body); }
};

// Nests a GenericProtocol as its last field, after the timestamps, code and wan_ip.
struct PApGenericResponse {  // 75 on the access point
    uint64_t opid = 0;
    uint32_t flag = 0;
    uint64_t enter_ts = 0;
    uint64_t leave_ts = 0;
    uint32_t code = 0;
    std::string wan_ip;
    GenericProtocol response;
    template <class IO>
    void fields(IO &io)
    {
        io(opid), io(flag), io(enter_ts), io(leave_ts), io(code), io(wan_ip), io(response);
    }
};

// ---- drem ----

struct PLoginEncryptionDrem_v8 {  // 74
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t version = 0;
    uint64_t ts = 0;
    // Carried as a byte string; its content is the scrambled block that scramble_details builds
    // and descramble_details reads.
    std::string details_encrypted;
    std::string ticket;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(version), io(ts), io(details_encrypted), io(ticket); }
};

struct PLoginEncryptionDremRes_v4 {  // 75 on a drem server
    uint32_t res_code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint64_t server_ts = 0;
    std::string details_encrypted;
    template <class IO> void fields(IO &io) { io(res_code), io(cid), io(uid), io(server_ts), io(details_encrypted); }
};

struct PPing1_v7 {  // 146
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint32_t version = 0;
    std::vector<u8_u32_pair> audio_stat;
    std::vector<u8_u32_pair> video_stat;
    uint64_t ts = 0;
    uint32_t additional_delay = 0;
    template <class IO>
    void fields(IO &io)
    {
        io(cid), io(uid), io(seq), io(version), io(audio_stat), io(video_stat), io(ts), io(additional_delay);
    }
};

// Shares PPing1_v7's first seven fields, cid through ts, then ends with server_ts and the speaker
// list instead of additional_delay.
struct PPong1_v7 {  // 147
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint32_t version = 0;
    std::vector<u8_u32_pair> audio_stat;
    std::vector<u8_u32_pair> video_stat;
    uint64_t ts = 0;
    uint64_t server_ts = 0;
    std::vector<i32_i16_pair> speakers;
    template <class IO>
    void fields(IO &io)
    {
        io(cid), io(uid), io(seq), io(version), io(audio_stat), io(video_stat), io(ts), io(server_ts), io(speakers);
    }
};

struct PPing2_v2 {  // 20
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint64_t server_ts = 0;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(seq), io(server_ts); }
};

struct PRenewTokenReq_v2 {  // 157
    uint32_t cid = 0;
    uint32_t uid = 0;
    std::string token;  // scrambled
    detail_list details;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(token), io(details); }
};

// version is the only signed field among these records.
struct PRenewTokenRes_v2 {  // 158
    uint32_t code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    int32_t version = 0;
    uint64_t ts = 0;
    std::string token;  // scrambled
    template <class IO> void fields(IO &io) { io(code), io(cid), io(uid), io(version), io(ts), io(token); }
};

struct PPrivilegeExpireInfo {
    uint16_t a = 0;
    uint32_t b = 0;
    uint64_t c = 0;
    template <class IO> void fields(IO &io) { io(a), io(b), io(c); }
};

struct PPrivilegeWillExpireRes_v2 {  // 156
    uint32_t code = 0;
    std::string token;  // scrambled
    std::vector<PPrivilegeExpireInfo> details;
    template <class IO> void fields(IO &io) { io(code), io(token), io(details); }
};

struct PQuitDrem {  // 3
    uint32_t cid = 0;
    uint32_t uid = 0;
    template <class IO> void fields(IO &io) { io(cid), io(uid); }
};

// Repeats the request's cid and uid after a code.
struct PQuitDremRes {  // 4
    uint32_t code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    template <class IO> void fields(IO &io) { io(code), io(cid), io(uid); }
};

struct PConnectionReset {  // 65535
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint32_t reason = 0;
    detail_list detail;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(seq), io(reason), io(detail); }
};

struct PStreamSubscriptionRes {  // 95
    uint32_t code = 0;
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peer_uid = 0;
    template <class IO> void fields(IO &io) { io(code), io(cid), io(uid), io(peer_uid); }
};

struct PUserNotificationRes {  // 106
    uint32_t code = 0;
    detail_list detail;
    template <class IO> void fields(IO &io) { io(code), io(detail); }
};

struct PBroadcastPacket {  // 31
    uint32_t cid = 0;
    uint32_t uid = 0;
    std::string payload;  // one inner frame
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(payload); }
};

// Adds seq and sent_ts before the same inner-frame payload that PBroadcastPacket (31) carries.
struct PBroadcastPacket3 {  // 97
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint16_t seq = 0;
    uint16_t sent_ts = 0;
    std::string payload;  // one inner frame
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(seq), io(sent_ts), io(payload); }
};

// Inner messages of the broadcasts: (inner server type, inner URI).
constexpr uint16_t kInnerPeerStateType = 0;
constexpr uint16_t kInnerPeerStateUri = 2;
constexpr uint16_t kInnerQuitType = 5;
constexpr uint16_t kInnerMuteAudioType = 1;
constexpr uint16_t kInnerMuteVideoType = 4;
constexpr uint16_t kInnerUnmuteAudioType = 6;
constexpr uint16_t kInnerUnmuteVideoType = 7;
constexpr uint16_t kInnerUnsupportedCodecType = 10;
constexpr uint16_t kInnerCustomMsgType = 100;
constexpr uint16_t kInnerPublishStatType = 13;
// Same inner type as kInnerMuteAudioType; URI 125 sets it apart, and PVideoBilling_v3 is marked as
// carried in a user report.
constexpr uint16_t kInnerBillingType = 1;
constexpr uint16_t kInnerBillingUri = 125;
// The kind of a 143 that carries a media control message.
constexpr uint16_t kFeedbackMediaCtrl = 200;
// The URI of PVideoRtcpFeedback.
constexpr uint16_t kPeerFeedback = 143;

// unused is still read and written, so it keeps its place on the wire.
struct PPeerState_B {  // inner 0,2
    uint32_t state = 0;
    uint8_t network_type = 0;
    uint8_t unused = 0;
    template <class IO> void fields(IO &io) { io(state), io(network_type), io(unused); }
};

struct PUserReport {  // 34
    uint32_t cid = 0;
    uint32_t uid = 0;
    std::string data;  // one inner frame
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(data); }
};

struct PSynchronizeStatus {  // 128
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t version = 0;
    std::string status;  // JSON and its zero byte, or empty
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(version), io(status); }
};

struct PVideoRtcpFeedback {  // 143
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peer_uid = 0;
    uint16_t uri = 0;
    std::string payload;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(peer_uid), io(uri), io(payload); }
};

struct PVideoRexferReq4 {  // 107
    uint32_t cid = 0;
    uint32_t uid = 0;       // requester
    uint32_t peer_uid = 0;  // the sender asked
    // A list, so one request can name several packet sequences.
    std::vector<uint16_t> seqs;
    uint32_t req_ms = 0;
    uint8_t stream_type = 0;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(peer_uid), io(seqs), io(req_ms), io(stream_type); }
};

// 149: a video packet sent again. The extension travels only when bit 0x40 of `reserved` is set.
struct PVideo4RexferRes {
    uint32_t cid = 0, uid = 0;
    uint16_t seq = 0, sent_ts = 0;
    uint32_t req_ms = 0;
    uint32_t frame_seq = 0;
    uint16_t n_pkts = 0, subseq = 0;
    uint8_t video_type = 0, codec = 0, flags = 0, protocol_version = 0;
    uint32_t reserved = 0;
    uint16_t ext_tag = 0;
    std::vector<uint32_t> ext;
    std::string payload;
    template <class IO> void fields(IO &io)
    {
        // reserved is read before the test below. On decoding, the extension is taken only when
        // the value just read has bit 0x40; on encoding, setting that bit is what makes ext_tag
        // and ext go out.
        io(cid), io(uid), io(seq), io(sent_ts), io(req_ms), io(frame_seq), io(n_pkts), io(subseq), io(video_type),
            io(codec), io(flags), io(protocol_version), io(reserved);
        if (reserved & 0x40) io(ext_tag), io(ext);
        io(payload);
    }
};

struct PVideoSwitchStreamReq {  // 100
    uint32_t cid = 0;
    uint32_t uid = 0;
    uint32_t peer_uid = 0;
    // 32 bits here, while PVideoRexferReq4 carries an 8-bit stream_type.
    uint32_t streamType = 0;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(peer_uid), io(streamType); }
};

struct PVelmoRTCPToClient {  // 115
    uint32_t cid = 0;
    uint32_t uid = 0;
    std::string payload;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(payload); }
};

struct PCustomMsg {  // inner 100,0
    uint32_t uid = 0;
    std::string payload;
    template <class IO> void fields(IO &io) { io(uid), io(payload); }
};

struct PUnsupportedAudioCodec {  // inner 10,0
    std::string codecs;
    template <class IO> void fields(IO &io) { io(codecs); }
};

struct PMediaPublishStat {  // inner 13,0
    uint32_t version = 0;
    std::vector<u8_u32_pair> stat_map;
    template <class IO> void fields(IO &io) { io(version), io(stat_map); }
};

struct PPeerState_v2 {
    uint32_t uid = 0;
    uint32_t state = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t frame_rate = 0;
    template <class IO> void fields(IO &io) { io(uid), io(state), io(width), io(height), io(frame_rate); }
};

struct PVideoBilling_v3 {  // inner 1,125 of a user report
    uint32_t cid = 0;
    uint32_t uid = 0;
    // A sent -1 reads back here as 4294967295.
    uint32_t profile = 0;  // -1 as sent
    uint32_t local_flags = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<PPeerState_v2> peer_states;
    template <class IO>
    void fields(IO &io)
    {
        // peer_states comes last, after the local width and height.
        io(cid), io(uid), io(profile), io(local_flags), io(width), io(height), io(peer_states);
    }
};

// ---- Scrambling of the drem login details and tokens ----

// The one-byte mask every byte is XOR-ed with. The kit's build names the same constant; loopnet takes
// it from its build (LOOPNET_DREM_MASK) and lets --mask override it.
uint8_t drem_mask();
// Changes the process-wide mask for every later scramble, scramble_details and descramble_details
// call; strings already scrambled are not redone.
void set_drem_mask(uint8_t mask);

// With mask 0x5A, 'A' (0x41) becomes 0x1B, and scrambling 0x1B again gives 0x41.
std::string scramble(const std::string &s);  // XOR with the mask; its own inverse
// The login details block: [u16 L][u16 count][{u32 key, u16 n, bytes}...], L counting the whole block,
// every byte then XOR-ed. The wire field carries it as a byte string.
std::string scramble_details(const detail_list &details);
// The inverse: XOR, skip the first two bytes unread, decode the array; nothing when it does not decode.
std::optional<detail_list> descramble_details(const std::string &block);

// The value of the first detail item with `key`, or nothing.
std::optional<std::string> detail_value(const detail_list &details, uint32_t key);

}  // namespace loopnet
