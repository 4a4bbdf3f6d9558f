// The shared rules of media_demo and media_demo_multi that need no network: the on_error policy (which codes stop
// the program, with which line), the pacer's intervals per audio type, and the join options.
// test-links: media_demo_config
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "media_demo_config.h"

namespace {

// One error code, whether media_demo_handle_error must set app.stop, and the exact line it must
// print.
struct error_case {
    int code;
    bool stops;
    const char *line;
};

TEST(MediaDemoConfig, ErrorPolicyStopsOnAllButTwoHundred)
{
    // Only the uplink bandwidth error leaves the program running. A code outside the named ones,
    // here 120, prints a warning line yet still stops it.
    const error_case cases[] = {
        {ERR_INVALID_APP_ID, true, "[ERR] Invalid App ID. Please double check. Error msg \"why\""},
        {ERR_INVALID_CHANNEL_NAME, true, "[ERR] Invalid channel name for conn_id 7. Please double check. Error msg \"why\""},
        {ERR_TOKEN_EXPIRED, true, "[ERR] Invalid token. Please double check. Error msg \"why\""},
        {ERR_INVALID_TOKEN, true, "[ERR] Invalid token. Please double check. Error msg \"why\""},
        {ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY, true, "[ERR] Dynamic token is enabled but is not provided. Error msg \"why\""},
        {ERR_SEND_VIDEO_OVER_BANDWIDTH_LIMIT, false, "[ERR] Not enough uplink bandwdith. Error msg \"why\""},
        {120, true, "[WRN] Error 120 is captured. Error msg \"why\""},
    };
    for (const error_case &c : cases) {
        // A fresh config for each code, so a stop set by one case cannot make the next case pass.
        app_config_t app;
        testing::internal::CaptureStdout();
        // Connection id 7 appears in the channel name message, so the id passed here is checked
        // too.
        media_demo_handle_error(&app, 7, c.code, "why");
        // Flushes the C stdout buffer so the printed line is in the capture before it is read.
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(app.stop.load(), c.stops) << c.code;
        // The trailing newline makes the expected text a whole line rather than a prefix.
        EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << c.code << ": " << out;
    }
}

struct interval_case {
    int audio_data_type;
    int sample_rate;
    int duration_ms;
    uint32_t interval_us;
};

TEST(MediaDemoConfig, AudioIntervalFollowsTheType)
{
    // For PCM, PCMA and G.722 the interval is the configured duration, so 40 ms gives 40000
    // microseconds. For the AAC types it is one frame of samples at the rate, whatever duration is
    // set. 1024 / 48000 s is 21333 microseconds truncated, 1024 / 8000 s is 128000, and 2048 /
    // 32000 s is 64000.
    const interval_case cases[] = {
        {AUDIO_DATA_TYPE_PCM, 16000, 20, 20000},      {AUDIO_DATA_TYPE_PCM, 16000, 60, 60000},
        {AUDIO_DATA_TYPE_PCMA, 8000, 20, 20000},      {AUDIO_DATA_TYPE_G722, 16000, 40, 40000},
        {AUDIO_DATA_TYPE_AACLC, 48000, 20, 21333},    {AUDIO_DATA_TYPE_AACLC_8K, 8000, 20, 128000},
        {AUDIO_DATA_TYPE_AACLC_16K, 16000, 20, 64000},
        // HE-AAC: 2048 output samples a frame (spectral band replication doubles the core coder's 1024).
        {AUDIO_DATA_TYPE_HEAAC, 32000, 20, 64000},
    };
    for (const interval_case &c : cases) {
        app_config_t app;
        app.audio_data_type = c.audio_data_type;
        app.pcm_sample_rate = c.sample_rate;
        app.pcm_duration = c.duration_ms;
        EXPECT_EQ(media_demo_audio_interval_us(&app), c.interval_us) << c.audio_data_type;
    }
    app_config_t app;
    app.send_video_frame_rate = 25;
    // One video frame at 25 frames a second is 1000000 / 25 = 40000 microseconds.
    EXPECT_EQ(media_demo_video_interval_us(&app), 40000u);
}

TEST(MediaDemoConfig, JoinOptionsCarryTheCodecOnlyForPcmAndTheMixerFromM)
{
    app_config_t app;
    app.audio_data_type = AUDIO_DATA_TYPE_PCM;
    app.audio_codec_type = AUDIO_CODEC_TYPE_G722;
    app.pcm_sample_rate = 16000;
    app.pcm_channel_num = 1;
    app.pcm_duration = 40;
    app.enable_audio_mixer = true;
    // Raw PCM is encoded by the library, so the codec, rate, channels and duration from app are
    // all passed on.
    rtc_channel_options_t o = media_demo_channel_options(&app);
    EXPECT_TRUE(o.auto_subscribe_audio && o.auto_subscribe_video);
    EXPECT_EQ(o.audio_codec_opt.audio_codec_type, AUDIO_CODEC_TYPE_G722);
    EXPECT_EQ(o.audio_codec_opt.pcm_sample_rate, 16000);
    EXPECT_EQ(o.audio_codec_opt.pcm_channel_num, 1);
    EXPECT_EQ(o.audio_codec_opt.pcm_duration, 40);
    EXPECT_TRUE(o.enable_audio_mixer);

    // Coded frames sent as they are: no codec (the library delivers what arrives unchanged), the length kept.
    app.audio_data_type = AUDIO_DATA_TYPE_PCMA;
    app.enable_audio_mixer = false;
    o = media_demo_channel_options(&app);
    // The sample rate becomes 0 along with the codec, while the 40 ms duration stays.
    EXPECT_EQ(o.audio_codec_opt.audio_codec_type, 0);
    EXPECT_EQ(o.audio_codec_opt.pcm_sample_rate, 0);
    EXPECT_EQ(o.audio_codec_opt.pcm_duration, 40);
    EXPECT_FALSE(o.enable_audio_mixer);
}

}  // namespace
