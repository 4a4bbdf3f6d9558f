// ctrl_msg_demo: joins a channel and, once a second, sends a short text as a media control message to the whole
// channel and to one peer; logs every media control message it receives.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "local_ap.h"
#include "utility.h"
#include "velmo_rtc_api.h"

namespace {

// These are the prefixes of the demo's printed lines, marking where a message comes from.
constexpr const char *TAG_APP = "[app]";
constexpr const char *TAG_API = "[api]";
constexpr const char *TAG_EVENT = "[event]";
// This sets how often main checks whether the join callback has fired, and so how soon sending can
// start.
constexpr int JOIN_POLL_MS = 10;
constexpr int SEND_PERIOD_MS = 1000;
constexpr size_t CTRL_MSG_MAX_BYTES = 1024;  // the library's limit for one control message
// getopt_long stores this value in long_flag when --local-ap is seen, and case 0 in app_parse_args
// tests for it.
constexpr int LONG_FLAG_LOCAL_AP = 1;

// Holds the command-line settings plus two atomics that are shared by the library callbacks, the
// signal handler and main's loops; the string fields point into argv or at literals and are never
// copied.
struct app_config_t {
    const char *log_dir = "io.velmo.rtc_sdk";
    const char *app_id = "";
    const char *token = "";
    const char *channel = "demo";
    uint32_t local_uid = 0;
    uint32_t peer_uid = 0;
    connection_id_t conn_id = 0;
    int send_enabled = 0;
    const char *send_text = "hello velmo";
    int receive_enabled = 1;
    // This is set by a signal or by a fatal library error, and both the join wait and the send
    // loop in main poll it.
    std::atomic<int> exit_flag{0};
    // The join callback sets this, and main waits for it before sending.
    std::atomic<int> joined{0};
    // An empty string means --local-ap was not given, so no parameter is set.
    const char *local_ap_list = "";
};

// The signal handler sets `exit_flag`: only a lock-free atomic is safe there.
static_assert(std::atomic<int>::is_always_lock_free);

// The callbacks receive no context pointer, so they reach the settings through this single global
// instance.
app_config_t g_app_instance;
// This must be a plain int because getopt_long writes it through the option table's flag pointer.
int long_flag = 0;

app_config_t *app_get_instance()
{
    return &g_app_instance;
}

// Printed after any parse failure, including -h.
void app_print_usage(const char *program_name)
{
    printf("\nUsage: %s [OPTION]\n", program_name);
    printf(" -h, --help         : show help info\n");
    printf(" -i, --app-id       : application id; MUST be set\n");
    printf(" -t, --token        : token for authentication\n");
    printf(" -c, --channel-id   : channel name; default is 'demo'\n");
    printf(" -u, --local-id     : own user id; MUST be set, not 0\n");
    printf(" -p, --peer-id      : the peer's user id; MUST be set, not 0\n");
    printf(" -s, --send         : send this text once a second (default 'hello velmo' when sending)\n");
    printf(" -r, --receive      : receive media control messages (on by default)\n");
    printf(" -l, --log-dir      : library log directory; default is 'io.velmo.rtc_sdk'\n");
    printf(" --local-ap         : params_str = {\"ipList\": [\"ip1\", \"ip2\"], \"mode\": 1}\n");
    printf("\nExample:\n");
    printf("    %s --app-id xxx --channel-id demo --local-id 1 --peer-id 2 --send hello\n", program_name);
}

// Returns 0 when the settings are complete, and -1 otherwise, after printing the reason; -h also
// gives -1, so main shows the usage and exits.
int app_parse_args(app_config_t *app, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"app-id", required_argument, nullptr, 'i'},
        {"token", required_argument, nullptr, 't'},
        {"channel-id", required_argument, nullptr, 'c'},
        {"local-id", required_argument, nullptr, 'u'},
        {"peer-id", required_argument, nullptr, 'p'},
        {"send", required_argument, nullptr, 's'},
        {"receive", no_argument, nullptr, 'r'},
        {"log-dir", required_argument, nullptr, 'l'},
        {"local-ap", required_argument, &long_flag, LONG_FLAG_LOCAL_AP},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages; the default case prints a single error line instead.
    opterr = 0;
    for (;;) {
        // The flag is reset on every pass so that case 0 sees only the option returned by this
        // call.
        long_flag = 0;
        // Kept so that the error message can name the element that failed, even when optind did
        // not move.
        const int prev_optind = optind;
        const int opt = getopt_long(argc, argv, "hi:t:c:u:p:s:rl:", long_options, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
        // getopt_long returns 0 for a long option that has a flag pointer, once it has stored the
        // option's value in that flag.
        case 0:
            if (long_flag == LONG_FLAG_LOCAL_AP) {
                app->local_ap_list = optarg;
            }
            break;
        case 'h':
            return -1;
        case 'i':
            app->app_id = optarg;
            break;
        case 't':
            app->token = optarg;
            break;
        case 'c':
            app->channel = optarg;
            break;
        case 'u':
            // Text such as "abc", "-1" or 4294967296 is refused for the 32-bit id, with an
            // "Invalid number" line.
            if (!util_parse_option("-u", optarg, &app->local_uid)) {
                return -1;
            }
            break;
        case 'p':
            if (!util_parse_option("-p", optarg, &app->peer_uid)) {
                return -1;
            }
            break;
        // Giving a text is what turns sending on; without -s, the demo only receives.
        case 's':
            app->send_text = optarg;
            app->send_enabled = 1;
            break;
        case 'r':
            app->receive_enabled = 1;
            break;
        case 'l':
            app->log_dir = optarg;
            break;
        default:
            // With clustered short options such as "-rz", optind stays on the same element, so
            // prev_optind names it; otherwise, the offending element is the one just passed.
            printf("%s parse cmd param: %s error.\n", TAG_APP, argv[optind > prev_optind ? optind - 1 : prev_optind]);
            return -1;
        }
    }
    // This catches the first argument that is not an option, such as a stray word after the
    // options.
    if (optind < argc) {
        printf("%s parse cmd param: %s error.\n", TAG_APP, argv[optind]);
        return -1;
    }
    if (app->app_id[0] == '\0') {
        printf("E/ %s appid MUST be provided\n", TAG_APP);
        return -1;
    }
    if (app->channel == nullptr || app->channel[0] == '\0') {
        printf("E/ %s invalid channel\n", TAG_APP);
        return -1;
    }
    // Both ids are required; main uses 0 as the destination that reaches the whole channel.
    if (app->local_uid == 0 || app->peer_uid == 0) {
        printf("E/ %s invalid local-id and peer-id\n", TAG_APP);
        return -1;
    }
    // A text of exactly 1024 bytes passes this check, while 1025 is refused.
    if (app->send_enabled && strlen(app->send_text) > CTRL_MSG_MAX_BYTES) {
        // The library refuses it on every send; say so once, before anything starts.
        printf("E/ %s the text to send is too long: %zu bytes, at most %zu\n", TAG_APP, strlen(app->send_text),
               CTRL_MSG_MAX_BYTES);
        return -1;
    }
    // The text is formatted here only to test that it fits; main formats it again after init, and
    // since the value is known to be non-empty, a failure here can only mean too long.
    char params[DEMO_LOCAL_AP_PARAMS_SIZE];
    if (app->local_ap_list[0] != '\0' && demo_local_ap_params(app->local_ap_list, params, sizeof params) != 0) {
        printf("E/ %s the --local-ap value is too long: %zu characters, at most %d\n", TAG_APP,
               strlen(app->local_ap_list), DEMO_LOCAL_AP_VALUE_MAX);
        return -1;
    }
    return 0;
}

void app_signal_handler(int sig)
{
    // Only these three signals are registered in main, and each one asks the loops to stop.
    if (sig == SIGQUIT || sig == SIGABRT || sig == SIGINT) {
        // Storing a lock-free atomic is the only work done in the handler; printing and teardown
        // happen in main.
        app_get_instance()->exit_flag = 1;
    }
}

void __on_join_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    // This releases main's join wait.
    app_get_instance()->joined = 1;
    printf("I/ %s join success, conn_id=%u uid=%u elapsed=%d\n", TAG_EVENT, conn_id, uid, elapsed);
}

void __on_connection_lost(connection_id_t conn_id)
{
    printf("D/ %s on_connection_lost: conn_id=%u\n", TAG_EVENT, conn_id);
}

void __on_rejoin_channel_success(connection_id_t conn_id, uint32_t, int elapsed)
{
    printf("D/ %s on_rejoin_success: conn_id=%u elapsed_ms=%d\n", TAG_EVENT, conn_id, elapsed);
}

void __on_user_joined(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    printf("D/ %s on_user_joined: conn_id=%u uid=%u elapsed_ms=%d\n", TAG_EVENT, conn_id, uid, elapsed);
}

void __on_user_offline(connection_id_t conn_id, uint32_t uid, int reason)
{
    printf("D/ %s on_user_offline: conn_id=%u uid=%u reason=%d\n", TAG_EVENT, conn_id, uid, reason);
}

// Called only when receiving was enabled at registration time.
void __on_media_ctrl_msg(connection_id_t conn_id, uint32_t uid, const void *payload, size_t length)
{
    // The payload carries no NUL of its own and may hold any byte: exactly `length` bytes are written, in one line.
    flockfile(stdout);
    // Holding the stdout lock across all three writes keeps the line whole when other threads
    // print at the same time.
    printf("D/ %s on_media_ctrl_msg: conn_id=%u uid=%u length=%zu payload=", TAG_EVENT, conn_id, uid, length);
    if (length > 0) {
        fwrite(payload, 1, length, stdout);
    }
    // The trailing line feed flushes the line, because main set stdout to line buffering.
    printf(" \n");
    funlockfile(stdout);
}

void __on_error(connection_id_t conn_id, int code, const char *msg)
{
    app_config_t *app = app_get_instance();
    // Bad app id, channel or token end the demo by setting exit_flag; every other error is logged,
    // and the demo goes on.
    switch (code) {
    case ERR_INVALID_APP_ID:
        app->exit_flag = 1;
        printf("E/ %s invalid app-id, please double-check, code=%u msg=%s\n", TAG_EVENT, code, msg);
        break;
    case ERR_INVALID_CHANNEL_NAME:
        app->exit_flag = 1;
        printf("E/ %s invalid channel, please double-check, conn_id=%u code=%u msg=%s\n", TAG_EVENT, conn_id, code,
               msg);
        break;
    case ERR_TOKEN_EXPIRED:
    case ERR_INVALID_TOKEN:
        app->exit_flag = 1;
        printf("E/ %s invalid token, please double-check, code=%u msg=%s\n", TAG_EVENT, code, msg);
        break;
    // A bandwidth warning does not stop the demo.
    case ERR_SEND_VIDEO_OVER_BANDWIDTH_LIMIT:
        printf("W/ %s send video over bandwdith limit, code=%u msg=%s\n", TAG_EVENT, code, msg);
        break;
    default:
        printf("W/ %s conn_id=%u code=%u msg=%s\n", TAG_EVENT, conn_id, code, msg);
        break;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // This must run before anything is written to stdout, because setvbuf is allowed only then.
    setvbuf(stdout, nullptr, _IOLBF, 0);  // whole lines, also into a pipe
    app_config_t *app = app_get_instance();
    if (app_parse_args(app, argc, argv) != 0) {
        app_print_usage(argv[0]);
        return -1;
    }
    // Nothing is started until the arguments have parsed, so a bad command line only prints the
    // usage.
    printf("%s Welcome to NUVIK SDK v%s\n", TAG_APP, velmo_rtc_get_version());

    // These are installed before init, so Ctrl-C can interrupt both the join wait and the send
    // loop.
    signal(SIGQUIT, app_signal_handler);
    signal(SIGABRT, app_signal_handler);
    signal(SIGINT, app_signal_handler);

    velmo_rtc_event_handler_t handler;
    // Zeroing the struct leaves every callback not assigned below as null.
    memset(&handler, 0, sizeof handler);
    handler.on_join_channel_success = __on_join_channel_success;
    handler.on_connection_lost = __on_connection_lost;
    handler.on_rejoin_channel_success = __on_rejoin_channel_success;
    handler.on_error = __on_error;
    handler.on_user_joined = __on_user_joined;
    handler.on_user_offline = __on_user_offline;
    // When receiving is disabled, the control-message entry stays null from the memset.
    if (app->receive_enabled) {
        handler.on_media_ctrl_msg = __on_media_ctrl_msg;
    }

    rtc_service_option_t service_opt;
    memset(&service_opt, 0, sizeof service_opt);
    service_opt.log_cfg.log_path = app->log_dir;
    int rval = velmo_rtc_init(app->app_id[0] != '\0' ? app->app_id : nullptr, &handler, &service_opt);
    if (rval != 0) {
        printf("E/ %s velmo sdk init failed, rval=%d error=%s\n", TAG_API, rval, velmo_rtc_err_2_str(rval));
        return rval;
    }
    // The level is set after init has succeeded.
    velmo_rtc_set_log_level(RTC_LOG_INFO);

    if (app->local_ap_list[0] != '\0') {
        char params[DEMO_LOCAL_AP_PARAMS_SIZE];
        // The return value is ignored because app_parse_args already proved that this value fits.
        demo_local_ap_params(app->local_ap_list, params, sizeof params);  // fits: checked when parsing
        rval = velmo_rtc_set_params(params);
        if (rval != 0) {
            printf("E/ %s set local_ap_list %s failed, rval=%d error=%s\n", TAG_API, app->local_ap_list, rval,
                   velmo_rtc_err_2_str(rval));
            velmo_rtc_fini();
            return rval;
        }
    }

    // The library writes the new id into conn_id, and the join, every send and the leave all use
    // it.
    rval = velmo_rtc_create_connection(&app->conn_id);
    if (rval != 0) {
        printf("E/ %s velmo_rtc_create_connection failed, rval=%d error=%s\n", TAG_API, rval,
               velmo_rtc_err_2_str(rval));
        return rval;
    }
    rtc_channel_options_t options;
    memset(&options, 0, sizeof options);
    // The options are zeroed before the call, and the token points at an empty string when -t was
    // not given.
    rval = velmo_rtc_join_channel(app->conn_id, app->channel, app->local_uid, app->token, &options);
    if (rval != 0) {
        printf("E/ %s join channel %s failed, rval=%d error=%s\n", TAG_API, app->channel, rval,
               velmo_rtc_err_2_str(rval));
        return rval;
    }

    // The join completes asynchronously: this polls every 10 ms until the callback sets joined or
    // a signal or fatal error sets exit_flag.
    while (!app->joined && !app->exit_flag) {
        util_sleep_ms(JOIN_POLL_MS);
    }
    // The length is measured once, and the NUL is not sent.
    const size_t text_len = strlen(app->send_text);
    const uint32_t destinations[2] = {0, app->peer_uid};  // every peer, then the peer alone
    // These start at 0, so the first failure is logged; a success stores a non-negative result, so
    // a repeat of an earlier error is logged again: -5, -5, 0, -5 logs the first and the fourth.
    int last_result[2] = {0, 0};
    while (!app->exit_flag) {
        if (app->send_enabled) {
            for (int d = 0; d < 2; ++d) {
                // The same text goes first to uid 0, which is the whole channel, then to the peer
                // alone.
                const int sent = velmo_rtc_send_media_ctrl_msg(app->conn_id, destinations[d], app->send_text, text_len);
                // A refusal repeats every period until something changes: each new one is logged once.
                if (sent < 0 && sent != last_result[d]) {
                    printf("E/ %s send ctrl msg to uid=%u failed, rval=%d error=%s\n", TAG_API, destinations[d],
                           sent, velmo_rtc_err_2_str(sent));
                }
                last_result[d] = sent;
            }
        }
        // A signal cuts this sleep short, so the loop sees exit_flag without waiting out the whole
        // period.
        util_sleep_ms(SEND_PERIOD_MS);
    }

    // The connection is left before the library is shut down.
    velmo_rtc_leave_channel(app->conn_id);
    velmo_rtc_fini();
    // Resetting the flags puts the shared instance back in its starting state.
    app->exit_flag = 0;
    app->joined = 0;
    // Every earlier failure has already returned, so rval here holds the join's result, which is
    // 0.
    return rval;
}
