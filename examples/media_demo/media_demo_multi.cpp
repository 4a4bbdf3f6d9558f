// media_demo_multi: joins one channel over several connections at once (user ids uid+1, uid+2, ...), sends the
// same video and audio frames on every joined connection from two threads, and logs what it receives.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <atomic>

#include "media_demo_config.h"
#include "pacer.h"
#include "utility.h"

namespace {

// This is the capacity of the per-connection arrays below. Index i in each of them refers to the
// same connection.
constexpr size_t CONN_SLOTS = 10;
// Sets the poll period of the main thread, both while waiting for the first join and while idling
// with -R.
constexpr int CONNECT_POLL_MS = 100;

// Global because neither the signal handler nor the library callbacks receive a context pointer.
app_config_t g_app;
// Written before the sending threads start, only read afterwards.
uint32_t g_conn_count = 0;
// These are parallel arrays indexed by connection position. g_joined is atomic because the event
// callbacks write it while both sending threads read it.
connection_id_t g_conn_ids[CONN_SLOTS];
connection_info_t g_conn_infos[CONN_SLOTS];
std::atomic<bool> g_joined[CONN_SLOTS];

// The last signal caught, logged by the main thread: a handler that printed could deadlock on the stdout lock of
// the thread it interrupted.
std::atomic<int> g_caught_signal{0};

// The handler does only two lock-free atomic stores. Only SIGINT is installed, so in practice
// every caught signal also sets stop.
void app_signal_handler(int sig)
{
    g_caught_signal = sig;
    if (sig == SIGINT) {
        g_app.stop = true;
    }
}

// Updates the slot whose id matches, and in the same pass recomputes connected as the OR of all
// slots. connected is therefore true while at least one connection is joined. Example with three
// connections, where 0 and 2 are joined: losing 2 leaves connected true, and losing 0 as well
// makes it false, so the sending loops sleep. An id that is not found changes no slot and only
// recomputes connected.
void set_joined(connection_id_t conn_id, bool joined)
{
    bool any = false;
    for (uint32_t i = 0; i < g_conn_count; i++) {
        if (g_conn_ids[i] == conn_id) {
            g_joined[i] = joined;
        }
        any = any || g_joined[i];
    }
    g_app.connected = any;
}

// A join marks only this connection, so the senders start using it on their next tick.
void on_join_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    set_joined(conn_id, true);
    util_log(UTIL_LOG_INF, "[conn-%u] Join the channel successfully, uid %u elapsed %d ms\n", conn_id, uid, elapsed);
}

void on_rejoin_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    set_joined(conn_id, true);
    util_log(UTIL_LOG_INF, "[conn-%u] Rejoin the channel successfully, uid %u elapsed %d ms\n", conn_id, uid, elapsed);
}

// Clearing the flag makes both senders skip this connection until it rejoins.
void on_reconnecting(connection_id_t conn_id)
{
    util_log(UTIL_LOG_WRN, "[conn-%u] connection timeout, reconnecting\n", conn_id);
    set_joined(conn_id, false);
}

void on_connection_lost(connection_id_t conn_id)
{
    util_log(UTIL_LOG_WRN, "[conn-%u] Lost connection from the channel\n", conn_id);
    set_joined(conn_id, false);
}

// Uses the same error policy as media_demo; a stop it sets ends both sending loops and the main
// waits.
void on_error(connection_id_t conn_id, int code, const char *msg)
{
    media_demo_handle_error(&g_app, conn_id, code, msg);
}

// Only the metadata is logged; the payload is ignored.
void on_video_data(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *, size_t len,
                   const video_frame_info_t *info)
{
    util_log(UTIL_LOG_INF, "[conn-%u] on_video_data: uid %u sent_ts %u data_type %d frame_type %d stream_type %d len %zu\n",
             conn_id, uid, sent_ts, info->data_type, info->frame_type, info->stream_type, len);
}

void on_audio_data(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *, size_t len,
                   const audio_frame_info_t *info)
{
    util_log(UTIL_LOG_INF, "[conn-%u] on_audio_data, uid %u sent_ts %u data_type %d, len %zu\n", conn_id, uid, sent_ts,
             info->data_type, len);
}

void on_mixed_audio_data(connection_id_t conn_id, const void *, size_t len, const audio_frame_info_t *info)
{
    util_log(UTIL_LOG_INF, "[conn-%u] on_mixed_audio_data, data_type %d, len %zu\n", conn_id, info->data_type, len);
}

// The table is zeroed so that every callback not set here is null. With the audio mixer only the
// mixed-audio callback is registered, and otherwise only the per-user one, never both.
velmo_rtc_event_handler_t make_handler(const app_config_t *app)
{
    velmo_rtc_event_handler_t handler;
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
    if (app->enable_audio_mixer) {
        handler.on_mixed_audio_data = on_mixed_audio_data;
    } else {
        handler.on_audio_data = on_audio_data;
    }
    return handler;
}

// Each pacer tick obtains one frame and sends the same buffer and description to every joined
// connection. The frame is released only after the last send, so the buffer stays valid across all
// of them. A parser failure is logged, and the thread waits for the next tick. stop is seen within
// one pacer interval or one poll.
void *send_video_thread(void *)
{
    prctl(PR_SET_NAME, "send-video");
    // The first argument is the audio interval and the second the video one. Each thread paces one
    // kind only, so the other is 0.
    pacer_t *pacer = pacer_create(0, media_demo_video_interval_us(&g_app));
    if (pacer == nullptr) {
        util_log(UTIL_LOG_ERR, "Failed to initialize application\n");
        g_app.stop = true;
        return nullptr;
    }
    while (!g_app.stop) {
        if (!g_app.connected) {
            util_sleep_ms(MEDIA_DEMO_DISCONNECTED_POLL_MS);  // the pacer's wait would return at once: no spinning
            continue;
        }
        if (is_time_to_send_video(pacer)) {
            media_frame_t frame;
            if (file_parser_obtain_frame(g_app.video_parser, &frame) != 0) {
                util_log(UTIL_LOG_ERR, "The file parser failed to obtain video frame\n");
            } else {
                video_frame_info_t info = media_demo_video_info(&g_app, &frame);
                for (uint32_t i = 0; i < g_conn_count; i++) {
                    // The joined flag is read per send, so a connection lost mid-loop may still
                    // get this frame and log a send error.
                    if (!g_joined[i]) {
                        continue;
                    }
                    const int rval = velmo_rtc_send_video_data(g_conn_ids[i], frame.data, frame.len, &info);
                    if (rval < 0) {
                        util_log(UTIL_LOG_ERR, "Failed to send video data, reason: %s\n", velmo_rtc_err_2_str(rval));
                    }
                }
                file_parser_release_frame(g_app.video_parser, &frame);
            }
        }
        wait_before_next_send(pacer);
    }
    pacer_destroy(pacer);
    return nullptr;
}

// Mirrors the video thread, but takes its frames from the audio parser. The frame description does
// not depend on the frame.
void *send_audio_thread(void *)
{
    prctl(PR_SET_NAME, "send-audio");
    pacer_t *pacer = pacer_create(media_demo_audio_interval_us(&g_app), 0);
    if (pacer == nullptr) {
        util_log(UTIL_LOG_ERR, "Failed to initialize application\n");
        g_app.stop = true;
        return nullptr;
    }
    while (!g_app.stop) {
        if (!g_app.connected) {
            util_sleep_ms(MEDIA_DEMO_DISCONNECTED_POLL_MS);  // the pacer's wait would return at once: no spinning
            continue;
        }
        if (is_time_to_send_audio(pacer)) {
            media_frame_t frame;
            if (file_parser_obtain_frame(g_app.audio_parser, &frame) != 0) {
                util_log(UTIL_LOG_ERR, "The file parser failed to obtain audio frame\n");
            } else {
                audio_frame_info_t info = media_demo_audio_info(&g_app);
                for (uint32_t i = 0; i < g_conn_count; i++) {
                    if (!g_joined[i]) {
                        continue;
                    }
                    const int rval = velmo_rtc_send_audio_data(g_conn_ids[i], frame.data, frame.len, &info);
                    if (rval < 0) {
                        util_log(UTIL_LOG_ERR, "Failed to send audio data, reason: %s\n", velmo_rtc_err_2_str(rval));
                    }
                }
                file_parser_release_frame(g_app.audio_parser, &frame);
            }
        }
        wait_before_next_send(pacer);
    }
    pacer_destroy(pacer);
    return nullptr;
}

// With -R nothing is sent: the program only joins and logs what it receives.
int run_senders()
{
    // The main thread blocks here until both loops end on stop.
    pthread_t video_thread;
    pthread_t audio_thread;
    // Nothing has been started at this point, so this path returns at once.
    if (pthread_create(&video_thread, nullptr, send_video_thread, nullptr) != 0) {
        printf("Unable to create video push thread\n");
        return MEDIA_DEMO_EXIT_FAILURE;
    }
    if (pthread_create(&audio_thread, nullptr, send_audio_thread, nullptr) != 0) {
        printf("Unable to create audio push thread\n");
        // The video thread is sending: it must be done before the process exits under it.
        g_app.stop = true;
        pthread_join(video_thread, nullptr);
        return MEDIA_DEMO_EXIT_FAILURE;
    }
    pthread_join(video_thread, nullptr);
    pthread_join(audio_thread, nullptr);
    return 0;
}

}  // namespace

// The order matters. The checks and the readers precede the library start, the connections and the
// joins. The handler table then has to stay alive until velmo_rtc_fini, which is why it is a local
// of main.
int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // whole lines, also into a pipe
    util_log(UTIL_LOG_INF, "Welcome to NUVIK SDK v%s\n", velmo_rtc_get_version());

    int rval = media_demo_parse_and_check(media_demo_program::multi, &g_app, argc, argv);
    if (rval != 0) {
        return rval;
    }
    media_demo_print_config(&g_app);
    // The handler is installed after the print-out. Before that, Ctrl-C ends the process with the
    // default action.
    signal(SIGINT, app_signal_handler);

    if (!g_app.received_data_only) {
        rval = media_demo_create_readers(media_demo_program::multi, &g_app);
        if (rval != 0) {
            return rval;
        }
    }

    const velmo_rtc_event_handler_t handler = make_handler(&g_app);
    rval = media_demo_start_library(media_demo_program::multi, &g_app, &handler);
    if (rval != 0) {
        return rval;
    }

    // Set before any connection exists, so set_joined scans the right range as soon as join
    // callbacks arrive.
    g_conn_count = g_app.conn_cnt;
    for (uint32_t i = 0; i < g_conn_count; i++) {
        rval = velmo_rtc_create_connection(&g_conn_ids[i]);
        // A failure returns without destroying the connections already made or calling
        // velmo_rtc_fini.
        if (rval < 0) {
            util_log(UTIL_LOG_ERR, "Failed to create connection, reason: %s\n", velmo_rtc_err_2_str(rval));
            return MEDIA_DEMO_EXIT_FAILURE;
        }
    }
    rtc_channel_options_t options = media_demo_channel_options(&g_app);
    for (uint32_t i = 0; i < g_conn_count; i++) {
        // Each connection gets its own uid. Example: uid 100 with three connections gives 101, 102
        // and 103, and uid 0 gives 1, 2 and 3.
        rval = velmo_rtc_join_channel(g_conn_ids[i], g_app.channel_id, g_app.uid + i + 1, g_app.token, &options);
        if (rval < 0) {
            util_log(UTIL_LOG_ERR, "Failed to join channel \"%s\", reason: %s\n", g_app.channel_id,
                     velmo_rtc_err_2_str(rval));
            return MEDIA_DEMO_EXIT_FAILURE;
        }
    }

    // One joined connection is enough to go on, so the others may still be joining when the
    // senders start.
    while (!g_app.stop && !g_app.connected) {
        util_sleep_ms(CONNECT_POLL_MS);
    }
    for (uint32_t i = 0; i < g_conn_count; i++) {
        // This covers every connection, including one not joined yet, and the return value is not
        // checked.
        velmo_rtc_get_connection_info(g_conn_ids[i], &g_conn_infos[i]);
        util_log(UTIL_LOG_INF, "joined-after: conn_id=%u uid=%u cname=%s\n", g_conn_infos[i].conn_id,
                 g_conn_infos[i].uid, g_conn_infos[i].channel_name);
    }

    if (g_app.received_data_only) {
        // With -R, no threads start, and main only waits for SIGINT or an error.
        while (!g_app.stop) {
            util_sleep_ms(CONNECT_POLL_MS);
        }
    } else {
        rval = run_senders();
        if (rval != 0) {
            return rval;
        }
    }

    // The signal is logged here, away from the handler, so that it prints safely.
    if (g_caught_signal != 0) {
        util_log(UTIL_LOG_WRN, "catch signal %d\n", g_caught_signal.load());
    }
    // Each connection leaves its channel before it is destroyed, and all of them before
    // velmo_rtc_fini.
    for (uint32_t i = 0; i < g_conn_count; i++) {
        velmo_rtc_leave_channel(g_conn_ids[i]);
        velmo_rtc_destroy_connection(g_conn_ids[i]);
    }
    velmo_rtc_fini();
    return 0;
}
