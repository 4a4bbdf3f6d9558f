// libFuzzer target: hostile back-channel feedback through the reader and into a bandwidth estimator.
// Input: byte 0 selects the congestion-control version (bit 0) and the channel's sent video rate
// (bits 1-7, × 16 kbit/s); then records of [uri selector][length][bytes], each fed as one feedback
// message (parsed alone, then taken in and processed), with sent frames recorded between them.
// Checks: no crash, over-read, overflow or leak (the sanitizers); the estimate stays within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "congestion_controller/back_channel_msg.h"
#include "congestion_controller/velmo_bwe.h"
#include "rtc_channel.h"

namespace {

int32_t g_vsb;

int32_t _video_kbps(void *)
{
    return g_vsb;
}

void _read_alone(const uint8_t *data, uint32_t len, int uri)
{
    BackChannelMsgView view;
    if (BackChannelMsg_Parse(data, len, uri, &view) != BC_PARSE_OK) return;
    if (view.body_len > 0 && (view.body < data || view.body + view.body_len > data + len)) abort();
    BackChannelGoodBad gb;
    if (BackChannelMsg_ParseGoodBad(&view, &gb) == BC_PARSE_OK)
        for (uint32_t i = 0; i < gb.n + 7u; i++) (void)BackChannelMsg_GoodBadBit(&gb, i);
    BackChannelBandwidthHead head;
    if (BackChannelMsg_ParseBandwidthHead(&view, &head) == BC_PARSE_OK) {
        BackChannelSubIter it;
        BackChannelMsg_SubIterInit(&it, &head);
        BackChannelSubRecord rec;
        uint32_t n = 0;
        while (BackChannelMsg_SubIterNext(&it, &rec))
            if (++n > len) abort();  // every record consumes at least one byte
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    if (input_size < 1) return 0;
    static const int kUris[4] = {0, VIDEO_FEEDBACK_GOODBAD_PIC, VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION, 7};
    g_vsb = (input[0] >> 1) * 16;
    const VelmoBwEstChannelStats stats{_video_kbps, _video_kbps};
    VelmoBwEst_SetChannelStats(&stats);

    rtc_channel_t ch{};
    const VelmoBwEstConfig cfg{1, 2, &ch, {}, (input[0] & 1) ? VelmoCcVer_2 : VelmoCcVer_1};
    VelmoBwEst *est = VelmoBwEst_Create(&cfg);
    int64_t now = 1000;
    uint32_t frame = 0;
    size_t at = 1;
    while (at + 2 <= input_size) {
        const int uri = kUris[input[at] & 3];
        const uint8_t gap = input[at] >> 2;
        size_t len = input[at + 1];
        at += 2;
        if (len > input_size - at) len = input_size - at;
        // An exact-size copy, so that any read past the message is caught.
        std::vector<uint8_t> msg(input + at, input + at + len);
        at += len;
        for (int i = 0; i < 4; i++) VelmoBwEst_SetSentFrameInfo(est, frame++, now - 40 * i);
        now += 20 + gap * 37;
        _read_alone(msg.data(), static_cast<uint32_t>(msg.size()), uri);
        VelmoFeedback fb{now, 1, 2, uri, msg.data(), static_cast<uint32_t>(msg.size()), (gap & 1) != 0};
        if (!msg.empty()) VelmoBwEst_SetFeedbackMsg(est, &fb);
        VelmoBwEst_Process(est, now);
        int32_t target = 0;
        uint8_t loss = 0, fec = 0;
        int64_t rtt = 0, jitter = 0;
        VelmoBwEst_GetNetworkParameters(est, &target, &loss, &rtt, &jitter, &fec);
        if (target < 0 || target > 6500000 || fec > 3) abort();
    }
    VelmoBwEst_Destroy(est);
    VelmoBwEst_SetChannelStats(nullptr);
    return 0;
}
