// The public records keep their layout: applications built against one release keep working with the next.
#include <gtest/gtest.h>

#include <cstddef>

#include "velmo_rtc_api.h"

namespace {

// Records holding pointers differ between 64-bit and 32-bit (ILP32, as armhf) targets; both layouts are fixed.
constexpr bool kLp64 = sizeof(void *) == 8;
// 8 on LP64 and 4 on ILP32. Used below for offsets of fields that follow pointers.
constexpr size_t kPtr = sizeof(void *);

// Five 4-byte fields at 0, 4, 8, 12 and 16 make 20 bytes.
static_assert(sizeof(video_frame_info_t) == 20);
static_assert(offsetof(video_frame_info_t, data_type) == 0);
static_assert(offsetof(video_frame_info_t, stream_type) == 4);
static_assert(offsetof(video_frame_info_t, frame_type) == 8);
static_assert(offsetof(video_frame_info_t, frame_rate) == 12);
static_assert(offsetof(video_frame_info_t, rotation) == 16);
static_assert(sizeof(audio_frame_info_t) == 4);

// Two one-byte flags at 0 and 1, log_level padded up to 4, then three pointers from 8. On 64-bit
// they sit at 8, 16 and 24 (size 32); on 32-bit at 8, 12 and 16 (size 20).
static_assert(offsetof(log_config_t, log_disable) == 0);
static_assert(offsetof(log_config_t, log_disable_desensitize) == 1);
static_assert(offsetof(log_config_t, log_level) == 4);
static_assert(offsetof(log_config_t, log_path) == 8);
static_assert(offsetof(log_config_t, log_tag) == 8 + kPtr);
static_assert(offsetof(log_config_t, log_printf) == 8 + 2 * kPtr);
static_assert(sizeof(log_config_t) == 8 + 3 * kPtr);

static_assert(offsetof(rtc_service_option_t, area_code) == 0);
static_assert(offsetof(rtc_service_option_t, product_id) == 4);
// log_cfg to domain_limit spans 104-72 = 32 bytes on LP64 and 88-68 = 20 on ILP32. Those are
// exactly the two sizes of log_config_t asserted above.
static_assert(offsetof(rtc_service_option_t, log_cfg) == (kLp64 ? 72 : 68));
static_assert(offsetof(rtc_service_option_t, domain_limit) == (kLp64 ? 104 : 88));
// domain_limit and whatever follows it take 8 bytes on both targets: 112-104 and 92-88.
static_assert(sizeof(rtc_service_option_t) == (kLp64 ? 112 : 92));

static_assert(sizeof(audio_codec_option_t) == 16);
static_assert(sizeof(rtc_audio_process_options_t) == 6);
static_assert(offsetof(crypto_option_t, enable) == 0);
static_assert(offsetof(crypto_option_t, mode) == 4);
static_assert(offsetof(crypto_option_t, key) == 8);
// salt at odd offset 137 means salt needs only byte alignment. 137 bytes in, it ends the record at
// 172.
static_assert(offsetof(crypto_option_t, salt) == 137);
static_assert(sizeof(crypto_option_t) == 172);

static_assert(offsetof(rtc_channel_options_t, auto_subscribe_audio) == 0);
static_assert(offsetof(rtc_channel_options_t, auto_subscribe_video) == 1);
static_assert(offsetof(rtc_channel_options_t, enable_audio_jitter_buffer) == 2);
static_assert(offsetof(rtc_channel_options_t, enable_audio_mixer) == 3);
static_assert(offsetof(rtc_channel_options_t, audio_codec_opt) == 4);
// audio_codec_opt, 16 bytes at 4, ends at 20. audio_process_opt (6 bytes) at 20 is padded to
// crypto_opt at 28.
static_assert(offsetof(rtc_channel_options_t, audio_process_opt) == 20);
static_assert(offsetof(rtc_channel_options_t, crypto_opt) == 28);
// crypto_opt, 172 bytes at 28, ends at 200, where the last 4-byte field sits: total 204.
static_assert(offsetof(rtc_channel_options_t, auto_connect_rdt) == 200);
static_assert(sizeof(rtc_channel_options_t) == 204);

static_assert(sizeof(rdt_status_info_t) == 28);
// The two queue sizes are 8 bytes apart, ending at 28 with recv_queue_size.
static_assert(offsetof(rdt_status_info_t, send_queue_size) == 12);
static_assert(offsetof(rdt_status_info_t, recv_queue_size) == 20);

static_assert(sizeof(connection_id_t) == 4);
static_assert(offsetof(connection_info_t, uid) == 4);
static_assert(offsetof(connection_info_t, channel_name) == 8);
static_assert(sizeof(connection_info_t) == 76);

// Eighteen slots, in the order applications fill them.
static_assert(sizeof(velmo_rtc_event_handler_t) == 18 * sizeof(void *));
// Offsets are in pointer slots, so each callback keeps its index on both 32-bit and 64-bit
// targets.
static_assert(offsetof(velmo_rtc_event_handler_t, on_join_channel_success) == 0 * sizeof(void *));
static_assert(offsetof(velmo_rtc_event_handler_t, on_error) == 4 * sizeof(void *));
static_assert(offsetof(velmo_rtc_event_handler_t, on_audio_data) == 9 * sizeof(void *));
static_assert(offsetof(velmo_rtc_event_handler_t, on_video_data) == 11 * sizeof(void *));
static_assert(offsetof(velmo_rtc_event_handler_t, on_key_frame_gen_req) == 13 * sizeof(void *));
static_assert(offsetof(velmo_rtc_event_handler_t, on_rdt_msg) == 17 * sizeof(void *));
static_assert(sizeof(velmo_zyn_handler_t) == 3 * sizeof(void *));

// Values seen by applications and on the wire. The area codes are the two highest uint32 values,
// compared after a cast.
TEST(PublicLayout, EnumValuesAreTheWireAndApiValues)
{
    EXPECT_EQ(0xFFFFFFFFu, (uint32_t)AREA_CODE_GLOB);
    EXPECT_EQ(0xFFFFFFFEu, (uint32_t)AREA_CODE_OVS);
    EXPECT_EQ(100, AUDIO_DATA_TYPE_PCM);
    EXPECT_EQ(253, AUDIO_DATA_TYPE_GENERIC);
    EXPECT_EQ(20, VIDEO_DATA_TYPE_GENERIC_JPEG);
    EXPECT_EQ(9, CRYPTO_MODE_END);
    EXPECT_EQ(2, NETWORK_EVENT_CHANGE);
    EXPECT_EQ(8, RTC_LOG_DEBUG);
}

}  // namespace
