// What media_demo and media_demo_multi share: the configuration record, one option table and usage text, the
// start-up checks, the choice of files and sample rates, the configuration print-out, the library's start-up
// options and the on_error policy. Each program keeps its own connections, sending and receiving.
#pragma once

#include <stdint.h>

#include <atomic>

#include "file_parser.h"
#include "local_ap.h"
#include "velmo_rtc_api.h"

// Which of the two programs is running: they differ in defaults and in a few start-up steps.
enum class media_demo_program { single, multi };

// "{\"rtc.local_ap_list\": %s}" must fit here whole; a longer value is refused, never cut.
constexpr size_t MEDIA_DEMO_PARAMS_SIZE = DEMO_LOCAL_AP_PARAMS_SIZE;
constexpr uint32_t MEDIA_DEMO_MAX_CONNECTIONS = 5;
// Highest -f accepted: the pacer's interval (1e6 / fps µs) stays at least 1 ms.
constexpr int MEDIA_DEMO_MAX_FRAME_RATE = 1000;

// How often a sending loop looks whether the connection is back while it is not joined.
constexpr int MEDIA_DEMO_DISCONNECTED_POLL_MS = 10;

// The flags are set in signal handlers: only lock-free atomics are safe there.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Status of a start-up failure and of the usage text: -1, seen by the shell as 255.
constexpr int MEDIA_DEMO_EXIT_FAILURE = -1;
// Status of an invalid video or audio data type without a file path.
constexpr int MEDIA_DEMO_EXIT_BAD_TYPE = 1;

struct app_config_t {
    // Options, in the order of the print-out.
    const char *log_path = "io.velmo.rtc_sdk";
    int log_level = 0;
    const char *app_id = "";
    const char *token = "";
    const char *channel_id = "hello_demo";
    uint32_t uid = 0;
    uint32_t area_code = 0xFFFFFFFFu;
    int video_data_type = VIDEO_DATA_TYPE_H264;
    int send_video_frame_rate = 25;
    const char *send_video_file_path = nullptr;
    int audio_data_type = AUDIO_DATA_TYPE_PCM;
    int audio_codec_type = AUDIO_CODEC_TYPE_OPUS;
    const char *send_audio_file_path = nullptr;
    int pcm_sample_rate = 16000;
    int pcm_channel_num = 1;
    int pcm_duration = 20;
    bool enable_audio_mixer = false;
    bool received_data_only = false;
    const char *local_ap_list = "";
    bool domain_limit = false;
    uint32_t conn_cnt = 0;

    // State.
    file_parser_t *video_parser = nullptr;
    file_parser_t *audio_parser = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> stop{false};
};

// Fills the program's defaults, parses the command line and runs the checks (steps 2 to 5 of the start-up).
// Returns 0 to go on, otherwise the exit status (after the usage text or the failure's line).
int media_demo_parse_and_check(media_demo_program program, app_config_t *app, int argc, char **argv);

void media_demo_print_usage(const char *program_name);

// The configuration print-out; the token shows as its length only.
void media_demo_print_config(const app_config_t *app);

// The two readers, skipped with -R by media_demo. Returns 0 or the exit status.
int media_demo_create_readers(media_demo_program program, app_config_t *app);

// Pacer intervals in µs.
uint32_t media_demo_video_interval_us(const app_config_t *app);
uint32_t media_demo_audio_interval_us(const app_config_t *app);

// velmo_rtc_init's options, bandwidth limits and, with --local-ap, the access-point list (steps 11 to 14).
// The handler table is the program's own. Returns 0 or the exit status.
int media_demo_start_library(media_demo_program program, const app_config_t *app,
                             const velmo_rtc_event_handler_t *handler);

// Options of every join.
rtc_channel_options_t media_demo_channel_options(const app_config_t *app);

// The on_error policy of both programs: logs the code's line and sets `stop` unless the code is 200.
void media_demo_handle_error(app_config_t *app, connection_id_t conn_id, int code, const char *msg);

// The event lines both programs log alike.
void media_demo_log_user_joined(connection_id_t conn_id, uint32_t uid, int elapsed);
void media_demo_log_user_offline(connection_id_t conn_id, uint32_t uid, int reason);
void media_demo_log_user_mute_audio(connection_id_t conn_id, uint32_t uid, bool muted);
void media_demo_log_user_mute_video(connection_id_t conn_id, uint32_t uid, bool muted);
void media_demo_log_target_bitrate_changed(connection_id_t conn_id, uint32_t target_bps);
void media_demo_log_key_frame_gen_req(connection_id_t conn_id, uint32_t requested_uid, video_stream_type_e stream_type);

// Frame descriptions for the send calls.
video_frame_info_t media_demo_video_info(const app_config_t *app, const media_frame_t *frame);
audio_frame_info_t media_demo_audio_info(const app_config_t *app);
