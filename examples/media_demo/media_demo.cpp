// media_demo: joins a channel over one connection, sends the video and audio of two files at their own frame
// rates from the main loop, and writes the video and audio it receives to "recv_video.*" and "recv_audio.*".
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "file_writer.h"
#include "media_demo_config.h"
#include "pacer.h"
#include "utility.h"

namespace {

// Shared by the main thread, the signal handler and the library's callbacks. The callbacks set
// connected, the handler sets stop, and the loops in main and send_until_stop read both.
app_config_t g_app;
// Filled in by the library's create call in main; every send and the teardown use it.
connection_id_t g_conn_id = 0;
// Used on the library's callback thread only.
file_writer_t *g_video_writer = nullptr;
// Takes either each user's audio or the mixed audio, depending on which callback make_handler
// sets.
file_writer_t *g_audio_writer = nullptr;
// Each flag makes a write failure be logged only once per file.
bool g_video_write_failed = false;
bool g_audio_write_failed = false;

// Polling period while main waits for the first successful join.
constexpr int CONNECT_POLL_MS = 100;
// In receive-only mode the loop only checks stop at this period; received media keeps arriving
// through the callbacks.
constexpr int RECV_ONLY_SLEEP_MS = 1000;

// Only sets the flag. The wait loops in main and send_until_stop see it after their current sleep
// or wait.
void app_signal_handler(int sig)
{
    if (sig == SIGINT) {
        g_app.stop = true;
    }
}

// Setting connected ends the wait in main and lets send_until_stop send again.
void on_join_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    g_app.connected = true;
    // The library refuses calls that wait for its service thread on its callback thread (they could deadlock),
    // so the connection info cannot be read here: the channel is the one this program joined.
    util_log(UTIL_LOG_INF, "[conn-%u] Join the channel %s successfully, uid %u elapsed %d ms\n", conn_id,
             g_app.channel_id, uid, elapsed);
}

void on_rejoin_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    g_app.connected = true;
    util_log(UTIL_LOG_INF, "[conn-%u] Rejoin the channel successfully, uid %u elapsed %d ms\n", conn_id, uid, elapsed);
}

// While connected is false, send_until_stop sends nothing and sleeps between checks.
void on_reconnecting(connection_id_t conn_id)
{
    g_app.connected = false;
    util_log(UTIL_LOG_WRN, "[conn-%u] connection timeout, reconnecting\n", conn_id);
}

void on_connection_lost(connection_id_t conn_id)
{
    g_app.connected = false;
    util_log(UTIL_LOG_WRN, "[conn-%u] Lost connection from the channel\n", conn_id);
}

void on_error(connection_id_t conn_id, int code, const char *msg)
{
    media_demo_handle_error(&g_app, conn_id, code, msg);
}

// Appends a received frame; a frame that does not go in whole (a full disk, a file that cannot be made) is said
// once per file, so that a cut file is not taken for a complete one.
void write_received(file_writer_t *writer, bool *failed, const char *what, int data_type, const void *data,
                    size_t len)
{
    // written is tested for a negative value before the cast, so an error code is not read as a
    // huge count.
    const int written = write_file(writer, data_type, data, len);
    if (written >= 0 && static_cast<size_t>(written) == len) {
        return;
    }
    if (!*failed) {
        util_log(UTIL_LOG_ERR, "Failed to write received %s: %d of %zu bytes written; the file is incomplete\n", what,
                 written, len);
        *failed = true;
    }
}

// Runs on the library's callback thread; each frame is appended as it comes, with its data type
// passed to the writer.
void on_video_data(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data, size_t len,
                   const video_frame_info_t *info)
{
    util_log(UTIL_LOG_DBG, "[conn-%u] on_video_data: uid %u sent_ts %u data_type %d frame_type %d stream_type %d len %zu\n",
             conn_id, uid, sent_ts, info->data_type, info->frame_type, info->stream_type, len);
    write_received(g_video_writer, &g_video_write_failed, "video", info->data_type, data, len);
}

void on_audio_data(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data, size_t len,
                   const audio_frame_info_t *info)
{
    util_log(UTIL_LOG_DBG, "[conn-%u] on_audio_data, uid %u sent_ts %u data_type %d, len %zu\n", conn_id, uid, sent_ts,
             info->data_type, len);
    write_received(g_audio_writer, &g_audio_write_failed, "audio", info->data_type, data, len);
}

// Shares the audio writer and its failure flag with on_audio_data; make_handler sets only one of
// the two.
void on_mixed_audio_data(connection_id_t conn_id, const void *data, size_t len, const audio_frame_info_t *info)
{
    util_log(UTIL_LOG_DBG, "[conn-%u] on_mixed_audio_data, data_type %d, len %zu\n", conn_id, info->data_type, len);
    write_received(g_audio_writer, &g_audio_write_failed, "audio", info->data_type, data, len);
}

velmo_rtc_event_handler_t make_handler(const app_config_t *app)
{
    velmo_rtc_event_handler_t handler;
    // Zeroing leaves every callback that is not set below as null.
    memset(&handler, 0, sizeof handler);
    handler.on_join_channel_success = on_join_channel_success;
    handler.on_reconnecting = on_reconnecting;
    handler.on_connection_lost = on_connection_lost;
    handler.on_rejoin_channel_success = on_rejoin_channel_success;
    handler.on_error = on_error;
    handler.on_user_joined = media_demo_log_user_joined;
    handler.on_user_offline = media_demo_log_user_offline;
    handler.on_user_mute_audio = media_demo_log_user_mute_audio;
    handler.on_user_mute_video = media_demo_log_user_mute_video;
    handler.on_video_data = on_video_data;
    handler.on_target_bitrate_changed = media_demo_log_target_bitrate_changed;
    handler.on_key_frame_gen_req = media_demo_log_key_frame_gen_req;
    // Either the mix or each user's audio, never both, so the audio file gets one stream.
    if (app->enable_audio_mixer) {
        handler.on_mixed_audio_data = on_mixed_audio_data;
    } else {
        handler.on_audio_data = on_audio_data;
    }
    return handler;
}

void send_audio_frame()
{
    media_frame_t frame;
    // The reader rewinds at the file's end by itself, so a failure here means it has no frame to
    // give; this send is skipped.
    if (file_parser_obtain_frame(g_app.audio_parser, &frame) != 0) {
        util_log(UTIL_LOG_ERR, "The file parser failed to obtain audio frame\n");
        return;
    }
    audio_frame_info_t info = media_demo_audio_info(&g_app);
    const int rval = velmo_rtc_send_audio_data(g_conn_id, frame.data, frame.len, &info);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "Failed to send audio data, reason: %s\n", velmo_rtc_err_2_str(rval));
    }
    // Released after each obtained frame, whatever the send returned, so a stream reader's buffer
    // is always freed.
    file_parser_release_frame(g_app.audio_parser, &frame);
}

void send_video_frame()
{
    media_frame_t frame;
    if (file_parser_obtain_frame(g_app.video_parser, &frame) != 0) {
        util_log(UTIL_LOG_ERR, "The file parser failed to obtain video frame\n");
        return;
    }
    video_frame_info_t info = media_demo_video_info(&g_app, &frame);
    const int rval = velmo_rtc_send_video_data(g_conn_id, frame.data, frame.len, &info);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "Failed to send video data, reason: %s\n", velmo_rtc_err_2_str(rval));
    }
    file_parser_release_frame(g_app.video_parser, &frame);
}

void send_until_stop(pacer_t *pacer)
{
    while (!g_app.stop) {
        if (g_app.received_data_only) {
            util_sleep_ms(RECV_ONLY_SLEEP_MS);
            continue;
        }
        if (!g_app.connected) {
            // The pacer's deadlines lie in the past while nothing is sent: its wait would return at once and
            // the loop would spin for the whole reconnect.
            util_sleep_ms(MEDIA_DEMO_DISCONNECTED_POLL_MS);
            continue;
        }
        if (is_time_to_send_audio(pacer)) {
            send_audio_frame();
        }
        // connected is checked again because the callback thread may clear it during the audio
        // send.
        if (g_app.connected && is_time_to_send_video(pacer)) {
            send_video_frame();
        }
        wait_before_next_send(pacer);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // whole lines, also into a pipe
    util_log(UTIL_LOG_INF, "Welcome to NUVIK SDK v%s\n", velmo_rtc_get_version());

    int rval = media_demo_parse_and_check(media_demo_program::single, &g_app, argc, argv);
    if (rval != 0) {
        return rval;
    }
    media_demo_print_config(&g_app);
    // Installed only after the arguments pass their checks. From here on, SIGINT ends both the
    // connect wait and the send loop.
    signal(SIGINT, app_signal_handler);

    // A receive-only run opens no files to send.
    if (!g_app.received_data_only) {
        rval = media_demo_create_readers(media_demo_program::single, &g_app);
        if (rval != 0) {
            return rval;
        }
    }
    // Writers are made in every mode, because received media is written in every mode.
    g_video_writer = create_file_writer(FILE_WRITER_KIND_VIDEO, "recv_video");
    g_audio_writer = create_file_writer(FILE_WRITER_KIND_AUDIO, "recv_audio");

    // The handler is built first because it is passed to the library start.
    const velmo_rtc_event_handler_t handler = make_handler(&g_app);
    rval = media_demo_start_library(media_demo_program::single, &g_app, &handler);
    if (rval != 0) {
        return rval;
    }

    rval = velmo_rtc_create_connection(&g_conn_id);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "Failed to create connection, reason: %s\n", velmo_rtc_err_2_str(rval));
        return MEDIA_DEMO_EXIT_FAILURE;
    }
    rtc_channel_options_t options = media_demo_channel_options(&g_app);
    rval = velmo_rtc_join_channel(g_conn_id, g_app.channel_id, g_app.uid,
                                  g_app.token[0] != '\0' ? g_app.token : nullptr, &options);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "Failed to join channel \"%s\", reason: %s\n", g_app.channel_id,
                 velmo_rtc_err_2_str(rval));
        return MEDIA_DEMO_EXIT_FAILURE;
    }

    // If stop is set during this wait, the pacer is still made and send_until_stop returns at
    // once, so the teardown below runs.
    while (!g_app.stop && !g_app.connected) {
        util_sleep_ms(CONNECT_POLL_MS);
    }

    // Separate audio and video intervals let each stream keep its own pace within the one loop.
    pacer_t *pacer = pacer_create(media_demo_audio_interval_us(&g_app), media_demo_video_interval_us(&g_app));
    if (pacer == nullptr) {
        util_log(UTIL_LOG_ERR, "Failed to initialize application\n");
        return MEDIA_DEMO_EXIT_FAILURE;
    }
    send_until_stop(pacer);

    // Leaves the channel before destroying the connection, and shuts the library down last.
    velmo_rtc_leave_channel(g_conn_id);
    velmo_rtc_destroy_connection(g_conn_id);
    velmo_rtc_fini();
    pacer_destroy(pacer);
    return 0;
}
