/*
 * Builds and parses the messaging frames. Each encoder puts a writer over the caller's vector. The
 * writer emits a placeholder length word, the server type and the URI, then the record's fields in
 * declared order, and finish() patches the length. decode_header checks the frame's length word
 * against the received length and returns type and URI. The record decoders take the body after
 * the 6-byte header, and their reader refuses any read past its end. Decoded strings are views
 * into that body, so they are valid only while the caller's buffer lives.
 */
#include "zyn/zyn_prot.h"

#include <string.h>

namespace zyn {

namespace {

// Appends little-endian fields to a cleared `out`. A string over 65535 bytes is not written and
// marks the writer failed, so later fields still append but finish() returns false.
class writer {
public:
    writer(std::vector<uint8_t> &out, uint16_t server_type, uint16_t uri) : out_(out)
    {
        out_.clear();
        // Placeholder for the total length, overwritten by finish() once the frame is complete.
        u16(0);
        u16(server_type);
        u16(uri);
    }
    void u16(uint16_t v) { le(v, 2); }
    void u32(uint32_t v) { le(v, 4); }
    void u64(uint64_t v) { le(v, 8); }
    void str(std::string_view s)
    {
        if (s.size() > 0xFFFF) {
            ok_ = false;
            return;
        }
        u16((uint16_t)s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // Patches the length word; false when something did not fit.
    bool finish()
    {
        if (!ok_ || out_.size() > 0xFFFF) return false;
        // The length is stored low byte first: a logout request is only the 6-byte header, so
        // bytes 0 and 1 become 6 and 0.
        out_[0] = (uint8_t)out_.size();
        out_[1] = (uint8_t)(out_.size() >> 8);
        return true;
    }

private:
    void le(uint64_t v, int n)
    {
        // Least significant byte first: 0x1234 with n = 2 pushes 0x34, then 0x12.
        for (int i = 0; i < n; ++i) out_.push_back((uint8_t)(v >> (8 * i)));
    }
    std::vector<uint8_t> &out_;
    bool ok_ = true;
};

// Reads little-endian fields in order from a bounded buffer. A null pointer reads as an empty
// buffer, so every read fails. A failed read never writes its out value.
class reader {
public:
    reader(const uint8_t *p, size_t n) : p_(p), n_(p != nullptr ? n : 0) {}
    bool u16(uint16_t *v) { return le(v, 2); }
    bool u32(uint32_t *v) { return le(v, 4); }
    bool u64(uint64_t *v) { return le(v, 8); }
    bool str(std::string_view *s, size_t max)
    {
        uint16_t n = 0;
        // The length is compared with the bytes left, not off_ + n, so the sum cannot overflow,
        // and off_ never exceeds n_. With max 64, a 65-byte user id is refused even when the frame
        // holds it.
        if (!u16(&n) || n > n_ - off_ || n > max) return false;
        *s = std::string_view(reinterpret_cast<const char *>(p_ + off_), n);
        off_ += n;
        return true;
    }

private:
    template <typename T>
    bool le(T *v, size_t n)
    {
        // With 5 bytes left, a u64 read fails, leaving *v and off_ unchanged.
        if (n_ - off_ < n) return false;
        uint64_t x = 0;
        for (size_t i = 0; i < n; ++i) x |= (uint64_t)p_[off_ + i] << (8 * i);
        *v = (T)x;
        off_ += n;
        return true;
    }
    const uint8_t *p_;
    size_t n_;
    size_t off_ = 0;
};

// Equal to the largest u16 count, so only the frame's end limits such strings.
constexpr size_t kAnyString = 0xFFFF;

}  // namespace

// Callers pass msg_type(options), the top byte. For example, options 0x0300000000000000 gives 3,
// kPeerBinary, which is true. 101 through 104 are true. 100, the server command, and 1, a channel
// message, are false.
bool msg_type_wants_ack(uint8_t type)
{
    switch (type) {
    case kPeer:
    case kPeerBinary:
    case kPeerImage:
    case kPeerAudio:
    case kPeerVideo:
    case kPeerFile:
        return true;
    default:
        return type >= kCallInvite && type <= kCallEnd;
    }
}

// The URI is a parameter so one builder serves both ping and pong. The frame is 6 + 16 = 22 bytes.
bool encode_ping(std::vector<uint8_t> &out, uint16_t server_type, uint16_t uri, const Ping &r)
{
    writer w(out, server_type, uri);
    w.u64(r.seq);
    w.u64(r.lts);
    return w.finish();
}

bool encode_login_req(std::vector<uint8_t> &out, uint16_t server_type, const LoginReq &r)
{
    writer w(out, server_type, kUriLoginReq);
    w.u64(r.seq);
    w.u64(r.opt);
    w.u64(r.instance_id);
    w.str(r.user_id);
    w.str(r.ticket);
    return w.finish();
}

bool encode_login_res(std::vector<uint8_t> &out, uint16_t server_type, const LoginRes &r)
{
    writer w(out, server_type, kUriLoginRes);
    w.u64(r.seq);
    w.str(r.user_id);
    w.u32(r.code);
    return w.finish();
}

bool encode_logout_req(std::vector<uint8_t> &out, uint16_t server_type)
{
    writer w(out, server_type, kUriLogoutReq);
    return w.finish();
}

bool encode_kicked_off(std::vector<uint8_t> &out, uint16_t server_type, const KickedOff &r)
{
    writer w(out, server_type, kUriKickedOff);
    w.u32(r.code);
    return w.finish();
}

bool encode_message(std::vector<uint8_t> &out, uint16_t server_type, const Message &r)
{
    writer w(out, server_type, kUriMessage);
    w.u64(r.instance_id);
    w.u64(r.dialogue_id);
    w.u64(r.seq);
    w.u64(r.options);
    w.str(r.src_user_id);
    w.str(r.dst_user_id);
    w.str(r.payload);
    // The count word is only ever 0 or 1, because a sent message carries at most one pair.
    w.u16(r.has_detail ? 1 : 0);
    if (r.has_detail) {
        w.str(r.detail.key);
        w.str(r.detail.value);
    }
    w.u64(r.lts);
    return w.finish();
}

bool encode_message_ack(std::vector<uint8_t> &out, uint16_t server_type, const MessageAck &r)
{
    writer w(out, server_type, kUriMessageAck);
    w.u64(r.instance_id);
    w.u64(r.dialogue_id);
    w.u64(r.seq);
    w.u32(r.code);
    return w.finish();
}

bool decode_header(const uint8_t *data, size_t len, uint16_t *server_type, uint16_t *uri)
{
    // A buffer shorter than the header is refused before anything is read.
    if (data == nullptr || len < kHeaderLen) return false;
    reader r(data, len);
    uint16_t total = 0;
    // The frame must arrive exactly whole: len 30 with a length word of 28 is refused, as are
    // trailing bytes.
    if (!r.u16(&total) || total != len) return false;
    return r.u16(server_type) && r.u16(uri);
}

bool decode_ping(const uint8_t *body, size_t len, Ping *out)
{
    reader r(body, len);
    return r.u64(&out->seq) && r.u64(&out->lts);
}

bool decode_login_req(const uint8_t *body, size_t len, LoginReq *out)
{
    reader r(body, len);
    return r.u64(&out->seq) && r.u64(&out->opt) && r.u64(&out->instance_id) && r.str(&out->user_id, kUserIdMax) &&
           r.str(&out->ticket, kAnyString);
}

bool decode_login_res(const uint8_t *body, size_t len, LoginRes *out)
{
    reader r(body, len);
    return r.u64(&out->seq) && r.str(&out->user_id, kUserIdMax) && r.u32(&out->code);
}

bool decode_kicked_off(const uint8_t *body, size_t len, KickedOff *out)
{
    reader r(body, len);
    return r.u32(&out->code);
}

bool decode_message(const uint8_t *body, size_t len, Message *out)
{
    reader r(body, len);
    if (!(r.u64(&out->instance_id) && r.u64(&out->dialogue_id) && r.u64(&out->seq) && r.u64(&out->options) &&
          r.str(&out->src_user_id, kUserIdMax) && r.str(&out->dst_user_id, kUserIdMax) &&
          r.str(&out->payload, kPayloadMax) && r.u16(&out->n_details)))
        return false;
    // Every pair is bounds-checked so that reading can reach lts, but only the first pair is kept.
    // With a count of 0, has_detail and detail keep the caller's values.
    for (uint16_t i = 0; i < out->n_details; ++i) {
        Detail d;
        if (!r.str(&d.key, kAnyString) || !r.str(&d.value, kAnyString)) return false;
        if (i == 0) {
            out->has_detail = true;
            out->detail = d;
        }
    }
    return r.u64(&out->lts);
}

bool decode_message_ack(const uint8_t *body, size_t len, MessageAck *out)
{
    reader r(body, len);
    return r.u64(&out->instance_id) && r.u64(&out->dialogue_id) && r.u64(&out->seq) && r.u32(&out->code);
}

}  // namespace zyn
