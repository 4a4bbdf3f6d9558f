// libFuzzer target: hostile bytes through the video receive path's depacketisers and the bitstream probes, and
// through the packetisers. Input: byte 0 picks the operation, the rest is the payload or frame. Checks: no crash,
// over-read, over-write or leak (the sanitizers); depacketised output never exceeds its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "h264_common.h"
#include "h265_common.h"
#include "helper.h"
#include "jpeg_common.h"
#include "payload.h"
#include "rtp_format_h264.h"
#include "rtp_format_h265.h"
#include "rtp_packet.h"
#include "video_common.h"

namespace {

void depacketize(bool h265, const uint8_t *data, size_t size)
{
    // The receive path gives each payload its length plus 32 bytes of room.
    std::vector<uint8_t> frame(size + 32);
    size_t offset = 0, written = 0;
    int r = h265 ? depacketizer_h265_packet(frame.data(), data, data + size, &offset, &written, frame.size())
                 : depacketizer_h264_packet(frame.data(), data, data + size, &offset, &written, frame.size());
    if (r == 0 && (offset > frame.size() || written != offset)) abort();
}

void probe(video_data_type_e type, const uint8_t *data, size_t size)
{
    int w = 0, h = 0;
    get_video_frame_type(data, size, type);
    get_video_resolution(data, size, &h, &w, type);
}

void packetize(int codec, const uint8_t *data, size_t size)
{
    RtpPacket_t tmpl{};
    buildCommonRtpHeader(&tmpl, RTP_PT_H264, 0, size & 3);
    uint32_t count = 0;
    quon_bytes_t *pkts = codec == 0   ? payload_h264_packetizer(data, size, &tmpl, &count)
                         : codec == 1 ? payload_h265_packetizer(data, size, &tmpl, &count)
                                      : payload_generic_packetizer(data, size, size & 1, &tmpl, &count);
    helper_free_bytes_array(pkts, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    if (input_size < 1) return 0;
    const uint8_t op = input[0];
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> body(input + 1, input + input_size);
    const uint8_t *data = body.data();
    const size_t size = body.size();
    switch (op % 8) {
    case 0: depacketize(false, data, size); break;
    case 1: depacketize(true, data, size); break;
    case 2: probe(VIDEO_DATA_TYPE_H264, data, size); break;
    case 3: probe(VIDEO_DATA_TYPE_H265, data, size); break;
    case 4: probe(VIDEO_DATA_TYPE_GENERIC_JPEG, data, size); break;
    case 5: packetize(0, data, size); break;
    case 6: packetize(1, data, size); break;
    case 7: packetize(2, data, size); break;
    }
    return 0;
}
