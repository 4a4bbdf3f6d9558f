/* The messaging (zyn) wire: frames and records between the device and a messaging server.
 *
 * Frame, both directions, little-endian, back to back on one TLS stream: u16 total length (header
 * included), u16 server type (410 from the device, 0 from the server), u16 URI, then the record. A string is
 * a u16 byte count and the bytes (no terminator); a vector is a u16 element count and the elements.
 *
 * The decoders never copy by a count read from the wire: strings come back as views into the frame, and a
 * record whose string runs past the frame, whose user id is longer than 64 bytes or whose payload is longer
 * than 32768 bytes is refused. */
#ifndef RTC_ZYN_ZYN_PROT_H
#define RTC_ZYN_ZYN_PROT_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

namespace zyn {

constexpr uint16_t kClientServerType = 410;
constexpr uint16_t kServerServerType = 0;
constexpr size_t kHeaderLen = 6;
constexpr size_t kUserIdMax = 64;
constexpr size_t kPayloadMax = 32768;

enum Uri : uint16_t {
    kUriPing = 1,
    kUriPong = 2,
    kUriLoginReq = 11,
    kUriLoginRes = 12,
    kUriLogoutReq = 21,
    kUriKickedOff = 22,
    kUriMessage = 100,
    kUriMessageAck = 101, /* PMessageAckV1 from the device, PMessageResV1 from the server */
};
constexpr uint16_t kUriMax = 101;

/* The message type sits in the top byte of `options`; 0x1000 or 0x2000 marks a zlib payload. */
enum MsgType : uint8_t {
    kPeer = 0,
    kChannel = 1,
    kVendor = 2,
    kPeerBinary = 3,
    kPeerImage = 6,
    kPeerAudio = 9,
    kPeerVideo = 12,
    kPeerFile = 15,
    kServerCommand = 100,
    kCallInvite = 101,
    kCallEnd = 104,
};
constexpr uint64_t kOptionsPeer = 3;
constexpr uint64_t kOptionCompressed = 0x1000;
constexpr uint64_t kOptionCompressedMask = 0x3000;

inline uint8_t msg_type(uint64_t options)
{
    return (uint8_t)(options >> 56);
}
/* PEER*, and the call messages, are acknowledged; channel, vendor and server-command messages are not. */
bool msg_type_wants_ack(uint8_t type);

struct Ping {
    uint64_t seq = 0;
    uint64_t lts = 0;
};
using Pong = Ping;

struct LoginReq {
    uint64_t seq = 0;
    uint64_t opt = 0;
    uint64_t instance_id = 0;
    std::string_view user_id;
    std::string_view ticket;
};

struct LoginRes {
    uint64_t seq = 0;
    std::string_view user_id;
    uint32_t code = 0;
};

struct KickedOff {
    uint32_t code = 0;
};

struct Detail {
    std::string_view key;
    std::string_view value;
};

struct Message {
    uint64_t instance_id = 0;
    uint64_t dialogue_id = 0;
    uint64_t seq = 0;
    uint64_t options = 0;
    std::string_view src_user_id;
    std::string_view dst_user_id;
    std::string_view payload;
    /* Sending: at most one pair. Receiving: the count only (the pairs are checked, then skipped). */
    bool has_detail = false;
    Detail detail;
    uint16_t n_details = 0;
    uint64_t lts = 0;
};

/* PMessageAckV1 (device) and PMessageResV1 (server) share one layout. */
struct MessageAck {
    uint64_t instance_id = 0;
    uint64_t dialogue_id = 0;
    uint64_t seq = 0;
    uint32_t code = 0;
};

/* Frame builders: the whole frame replaces `out`; false when it would exceed 65535 bytes or a string
 * 65535 bytes. */
bool encode_ping(std::vector<uint8_t> &out, uint16_t server_type, uint16_t uri, const Ping &r);
bool encode_login_req(std::vector<uint8_t> &out, uint16_t server_type, const LoginReq &r);
bool encode_login_res(std::vector<uint8_t> &out, uint16_t server_type, const LoginRes &r);
bool encode_logout_req(std::vector<uint8_t> &out, uint16_t server_type);
bool encode_kicked_off(std::vector<uint8_t> &out, uint16_t server_type, const KickedOff &r);
bool encode_message(std::vector<uint8_t> &out, uint16_t server_type, const Message &r);
bool encode_message_ack(std::vector<uint8_t> &out, uint16_t server_type, const MessageAck &r);

/* Header check of a received frame: at least 6 bytes and a length word equal to `len`. */
bool decode_header(const uint8_t *data, size_t len, uint16_t *server_type, uint16_t *uri);

/* Record decoders over a body (the frame after its header); views point into `body`. */
bool decode_ping(const uint8_t *body, size_t len, Ping *r);
bool decode_login_req(const uint8_t *body, size_t len, LoginReq *r);
bool decode_login_res(const uint8_t *body, size_t len, LoginRes *r);
bool decode_kicked_off(const uint8_t *body, size_t len, KickedOff *r);
bool decode_message(const uint8_t *body, size_t len, Message *r);
bool decode_message_ack(const uint8_t *body, size_t len, MessageAck *r);

}  // namespace zyn

#endif
