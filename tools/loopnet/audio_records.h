// The audio records the drem role relays: a peer's frame (25) and a retransmitted one (27), the retransmission
// request (26). The sent forms (144 and its answer 145) are PAudioData_v3 of media_capture.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_capture.h"
#include "wire.h"

namespace loopnet {

namespace uri {
constexpr uint16_t kAudioData = 25;
constexpr uint16_t kAudioRexferReq = 26;
constexpr uint16_t kAudioRexferRes = 27;
constexpr uint16_t kAudioDataSent = 144;
constexpr uint16_t kAudioRexferAnswer = 145;
}  // namespace uri

struct PAudioData_v2 {  // 25 and 27
    uint32_t cid = 0;
    uint32_t uid = 0;  // the sender
    uint16_t seq = 0;  // the frame sequence
    uint16_t sent_ts = 0;
    uint16_t len = 0;  // payload + 7
    uint8_t codec = 0;
    uint32_t ts = 0;
    std::string payload;
    template <class IO> void fields(IO &io)
    {
        io(cid), io(uid), io(seq), io(sent_ts), io(len), io(codec), io(ts), io(payload);
    }
};

struct PAudioRexferReq_v2 {  // 26
    uint32_t cid = 0;
    uint32_t uid = 0;       // the requester
    uint32_t peer_uid = 0;  // whose audio
    std::vector<uint16_t> seqs;
    template <class IO> void fields(IO &io) { io(cid), io(uid), io(peer_uid), io(seqs); }
};

// What the server sends on to a receiver for one sent frame of `sender`.
inline PAudioData_v2 relayed_audio(uint32_t cid, uint32_t sender, const PAudioFrame &f)
{
    PAudioData_v2 out;
    out.cid = cid;
    out.uid = sender;
    out.seq = f.seq;
    out.sent_ts = f.sent_ts;
    out.len = f.len;
    out.codec = f.codec;
    out.ts = f.ts;
    out.payload = f.payload;
    return out;
}

}  // namespace loopnet
