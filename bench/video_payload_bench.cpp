// How fast are frames cut into RTP packets and put back together?
#include <benchmark/benchmark.h>

#include <vector>

#include "helper.h"
#include "payload.h"
#include "rtp_format_h264.h"
#include "rtp_packet.h"

namespace {

// An Annex-B frame: SPS, PPS, then one slice of `slice` bytes (no zero bytes inside).
std::vector<uint8_t> frame_of(size_t slice, uint8_t slice_header)
{
    // Start code, SPS NAL, start code, PPS NAL, start code, then the slice's one header byte; the
    // loop appends the rest of the slice.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5,
                              0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, slice_header};
    // Values run 1 to 251, never zero, so no start code can appear inside the slice; with the
    // header byte the slice is exactly slice bytes.
    for (size_t i = 1; i < slice; ++i) f.push_back((uint8_t)(1 + i % 251));
    return f;
}

void BM_PacketizeH264(benchmark::State &state)
{
    // Slices above 50000 bytes get header 0x65, an IDR slice, others 0x41, so the 100 KiB case is
    // a key frame and the 5 KiB case is not.
    auto frame = frame_of((size_t)state.range(0), state.range(0) > 50000 ? 0x65 : 0x41);
    RtpPacket_t tmpl{};
    buildCommonRtpHeader(&tmpl, RTP_PT_H264, 0, 0);
    for (auto _ : state) {
        uint32_t count = 0;
        quon_bytes_t *pkts = payload_h264_packetizer(frame.data(), frame.size(), &tmpl, &count);
        benchmark::DoNotOptimize(pkts);
        // Packets are freed inside the loop, so allocation and release count in each iteration's
        // time.
        helper_free_bytes_array(pkts, count);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame.size());
}

void BM_DepacketizeH264(benchmark::State &state)
{
    auto frame = frame_of((size_t)state.range(0), state.range(0) > 50000 ? 0x65 : 0x41);
    RtpPacket_t tmpl{};
    buildCommonRtpHeader(&tmpl, RTP_PT_H264, 0, 0);
    uint32_t count = 0;
    quon_bytes_t *pkts = payload_h264_packetizer(frame.data(), frame.size(), &tmpl, &count);
    // Room for the frame plus 32 bytes per packet, as headroom for anything the depacketizer adds
    // beyond the payload.
    std::vector<uint8_t> out(frame.size() + 32 * count);
    for (auto _ : state) {
        size_t offset = 0, size = 0;
        for (uint32_t i = 0; i < count; ++i) {
            auto *p = static_cast<const uint8_t *>(pkts[i].values);
            // Only the payload after the fixed RTP header is passed; offset and size carry the
            // frame's running position from one packet to the next and restart at zero each
            // iteration.
            depacketizer_h264_packet(out.data(), p + kRtpFixedHeaderSize, p + pkts[i].count, &offset, &size,
                                     out.size());
        }
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame.size());
    helper_free_bytes_array(pkts, count);
}

void BM_PacketizeGeneric(benchmark::State &state)
{
    std::vector<uint8_t> frame((size_t)state.range(0), 0x5A);
    RtpPacket_t tmpl{};
    buildCommonRtpHeader(&tmpl, RTP_PT_GENERIC_JPEG, 0, 0);
    for (auto _ : state) {
        uint32_t count = 0;
        quon_bytes_t *pkts = payload_generic_packetizer(frame.data(), frame.size(), true, &tmpl, &count);
        benchmark::DoNotOptimize(pkts);
        helper_free_bytes_array(pkts, count);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame.size());
}

BENCHMARK(BM_PacketizeH264)->Arg(100 * 1024)->Arg(5 * 1024);
BENCHMARK(BM_DepacketizeH264)->Arg(100 * 1024)->Arg(5 * 1024);
BENCHMARK(BM_PacketizeGeneric)->Arg(100 * 1024)->Arg(5 * 1024);

}  // namespace
