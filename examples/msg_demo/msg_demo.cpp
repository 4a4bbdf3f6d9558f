// msg_demo: typed text lines to one messaging peer (text mode), or a paced load test of numbered messages
// (test mode). Logs in to zyn, joins no channel.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "local_ap.h"
#include "msg_app.h"
#include "msg_core.h"
#include "pacer.h"
#include "test_ca.h"
#include "utility.h"
#include "velmo_rtc_api.h"

namespace {

using namespace msg_demo;

constexpr size_t kRandomPayloadSize = kLibraryMaxMessage;

struct app_config_t {
    std::string log_dir = "io.velmo.rtc_sdk";
    std::string app_id;
    const char *token = nullptr;
    std::string peer_uid;
    std::string self_uid;
    uint32_t send_size = kSendSizeDefault;
    uint32_t send_kbps = kKbpsDefault;
    uint32_t interval_us = 0;
    int test_mode = 0;
    bool send_enabled = false;
    bool test_receiving = false;
    uint8_t random_payload[kRandomPayloadSize] = {0};
    std::string local_ap;
    char local_ap_params[DEMO_LOCAL_AP_PARAMS_SIZE] = {0};

    send_window *window = nullptr;
    pacer_t *pacer = nullptr;
    order_check order;
    uint32_t text_msg_id = 0;

    std::atomic<int> exit_flag{0};
    // A gap seen by the callback thread: the main thread sends the reset request (the library refuses sends
    // from its callback thread).
    std::atomic<bool> reset_wanted{false};
    std::atomic<int> zyn_ready{0};
};

app_config_t g_app_instance;

app_config_t *app_get_instance() { return &g_app_instance; }

void print_usage(const char *prog)
{
    printf("\nUsage: %s [OPTION]\n", prog);
    print_login_usage();
    printf(" -S, --sendSize            : payload bytes per test message, 1 to %u, default is %u\n", kSendSizeMax,
           kSendSizeDefault);
    printf(" -K, --sendKbps            : send rate in kbps, default is %u\n", kKbpsDefault);
    printf(" -T, --testMode            : 0 text mode, 1 test mode receive only, 2 test mode send and receive\n");
    print_local_ap_usage();
    printf("\nExample:\n");
    printf("    %s -i YOUR_APPID -u alice -p bob -T 0\n", prog);
}

int app_parse_args(app_config_t *app, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},          {"appId", required_argument, nullptr, 'i'},
        {"token", required_argument, nullptr, 't'},   {"log", required_argument, nullptr, 'L'},
        {"zynUid", required_argument, nullptr, 'u'},  {"peerUid", required_argument, nullptr, 'p'},
        {"sendSize", required_argument, nullptr, 'S'}, {"sendKbps", required_argument, nullptr, 'K'},
        {"testMode", required_argument, nullptr, 'T'}, {"local-ap", required_argument, nullptr, 1},
        {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "hi:t:L:u:p:S:K:T:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h': return -1;
        case 'i': app->app_id = optarg; break;
        case 't': app->token = optarg; break;
        case 'L': app->log_dir = optarg; break;
        case 'u': app->self_uid = optarg; break;
        case 'p': app->peer_uid = optarg; break;
        case 'S': if (!util_parse_option("-S", optarg, &app->send_size)) return -1; break;
        case 'K': if (!util_parse_option("-K", optarg, &app->send_kbps)) return -1; break;
        case 'T': if (!util_parse_option("-T", optarg, &app->test_mode)) return -1; break;
        case 1: app->local_ap = optarg; break;
        default:
            printf("%s parse cmd param: %s error.\n", "[app]", argv[optind - 1]);
            return -1;
        }
    }
    app->send_enabled = app->test_mode == 2;
    app->test_receiving = app->test_mode == 1 || app->test_mode == 2;

    printf("------------------config------------------\n");
    print_login_config(app->app_id, app->token, app->log_dir, app->self_uid, app->peer_uid);
    printf("testMode      =   %d\n", app->test_mode);
    printf("sendSize      =   %u (B)\n", app->send_size);
    printf("sendKbps      =   %u\n", app->send_kbps);
    printf("------------------config-----------------\n");

    if (app->app_id.empty()) {
        util_log(UTIL_LOG_ERR, "%s appid MUST be provided\n", "[app]");
        return -1;
    }
    return check_peer_and_rate(app->self_uid, app->peer_uid, &app->send_size, &app->send_kbps, &app->interval_us,
                               app->local_ap, app->local_ap_params, sizeof(app->local_ap_params));
}

// The thread that reads the prompt's lines. A process-wide signal goes to any thread that does not block it,
// often one of the library's; it is passed on to this one, whose read it must interrupt.
pthread_t g_main_thread;

void app_signal_handler(int sig)
{
    if (!pthread_equal(pthread_self(), g_main_thread)) pthread_kill(g_main_thread, sig);
    switch (sig) {
    case SIGQUIT:
    case SIGABRT:
    case SIGINT: app_get_instance()->exit_flag = 1; break;
    default: util_log(UTIL_LOG_WRN, "no handler, sig=%d\n", sig);
    }
}

int send_zyn(uint32_t id, const uint8_t *record, size_t len)
{
    return velmo_rtc_send_zyn_data(app_get_instance()->peer_uid.c_str(), record, len, id);
}

void notify_sender_reset(app_config_t *app)
{
    uint8_t buf[kRecordOverhead];
    put_header(buf, kIdReset, 0);
    util_log(UTIL_LOG_DBG, "------------notify sender reset------------\n");
    const int r = velmo_rtc_send_zyn_data(app->peer_uid.c_str(), buf, sizeof(buf), kIdReset);
    if (r != 0) util_log(UTIL_LOG_ERR, "send reset request failed, ret=%d/%s\n", r, velmo_rtc_err_2_str(r));
}

// The main loop's part of the reset: the request asked for by the callback thread.
void send_wanted_reset(app_config_t *app)
{
    if (app->reset_wanted.exchange(false)) notify_sender_reset(app);
}

// The receive-only wait of one second, cut short for a reset request to send or the exit flag.
void idle_one_second(app_config_t *app)
{
    for (int i = 0; i < 10 && !app->exit_flag && !app->reset_wanted; i++) util_sleep_ms(100);
}

void send_test_proc(app_config_t *app)
{
    if (app->pacer == nullptr) app->pacer = pacer_create(app->interval_us, 0);
    if (app->pacer == nullptr) {
        util_sleep_ms(100);
        return;
    }
    if (is_time_to_send_audio(app->pacer)) {
        const int tried = app->window->resend(
            util_get_time_ms(),
            [](uint32_t id, const uint8_t *record, size_t len) {
                const int r = send_zyn(id, record, len);
                if (r == 0) util_log(UTIL_LOG_DBG, "re-send msg_id=%u success\n", id);
                return r;
            },
            [](uint32_t id, int r) {
                util_log(UTIL_LOG_ERR, "re-send msg_id=%u failed, ret=%d/%s\n", id, r, velmo_rtc_err_2_str(r));
            });
        if (tried == 0) {
            uint32_t id = 0;
            const auto taken = app->window->take(
                [app](uint8_t *payload, size_t capacity) {
                    const size_t n = capacity < app->send_size ? capacity : app->send_size;
                    memcpy(payload, app->random_payload, n);
                    return n;
                },
                &id);
            if (taken == send_window::take_result::full) {
                util_log(UTIL_LOG_DBG, "can't send msg, send buf is full\n");
            } else if (taken == send_window::take_result::taken) {
                const int r = app->window->send_new(id, util_get_time_ms(), send_zyn);
                if (r < 0)
                    util_log(UTIL_LOG_ERR, "send msg_id=%u failed, ret=%d/%s\n", id, r, velmo_rtc_err_2_str(r));
                else if (r == 0)
                    util_log(UTIL_LOG_DBG, "send msg_id=%u success\n", id);
            }
        }
    }
    wait_before_next_send(app->pacer);
}

// Waits until standard input has something to read (a line, or its end), false once the exit flag is set. The
// flag is looked at every 100 ms: a SIGINT that comes after the loop's check but before a blocking read would
// leave that read waiting for the next line. Standard input is unbuffered (main), so no read-ahead hides a
// line from poll.
bool wait_for_input(app_config_t *app)
{
    while (!app->exit_flag) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
    return false;
}

void send_text_proc(app_config_t *app)
{
    static char line[kRandomPayloadSize];
    memset(line, 0, sizeof(line));
    util_log(UTIL_LOG_DBG, "Send to peer[%s], please enter the message:\n", app->peer_uid.c_str());
    if (!wait_for_input(app)) return;
    if (fgets(line, (int)sizeof(line), stdin) == nullptr) {
        // End of input, or a read interrupted by a signal: prompt again after a pause rather than in a busy
        // loop (the main loop checks the exit flag first).
        clearerr(stdin);
        util_sleep_ms(100);
        return;
    }
    const size_t len = strlen(line);
    const uint32_t id = ++app->text_msg_id;
    const int r = velmo_rtc_send_zyn_data(app->peer_uid.c_str(), line, len, id);
    if (r != 0)
        util_log(UTIL_LOG_ERR, "send text failed, msg_id=%u err=%d/%s\n", id, r, velmo_rtc_err_2_str(r));
    else
        printf("send text success, msg_id=%u len=%d msg=%.*s", id, (int)len, (int)len, line);
}

void __on_zyn_data(const char *peer_id, const void *data, size_t len)
{
    app_config_t *app = app_get_instance();
    if (peer_id == nullptr) peer_id = "";
    if (!from_peer(peer_id, app->peer_uid)) return;
    if (!app->test_receiving) {
        // Text: without the sender's line end; an empty message is empty text.
        const size_t shown = len > 0 ? len - 1 : 0;
        util_log(UTIL_LOG_DBG, "[peer-%s] received msg_len=%u, msg=%.*s\n", peer_id, (unsigned)len, (int)shown,
                 data ? static_cast<const char *>(data) : "");
        return;
    }
    record_view rec;
    if (!parse_record(data, len, &rec)) {
        util_log(UTIL_LOG_ERR, "[peer-%s] malformed message dropped, len=%zu\n", peer_id, len);
        return;
    }
    if (rec.msg_id == kIdReset) {
        util_log(UTIL_LOG_DBG, "---------------sender reset------------\n");
        if (app->window != nullptr) app->window->reset();
        return;
    }
    util_log(UTIL_LOG_DBG, "[peer-%s] received msg_id=%u, msg_len=%u\n", peer_id, rec.msg_id,
             (unsigned)rec.payload_len);
    const uint32_t expected = app->order.expected();
    if (app->order.check(rec.msg_id) == order::gap) {
        util_log(UTIL_LOG_ERR, "not expected msg, msg_id=%u expect_msg_id=%u\n", rec.msg_id, expected);
        app->reset_wanted = true;
    }
}

void __on_zyn_event(const char *peer_id, zyn_event_type_e event, zyn_err_code_e code)
{
    util_log(UTIL_LOG_DBG, "<<<<<<<<<<<<<<<<<< user_id[%s] event id[%u], event code[%u] >>>>>>>>>>>>>>>>>>\n",
             peer_id ? peer_id : "", (unsigned)event, (unsigned)code);
    app_get_instance()->zyn_ready = event == ZYN_EVENT_TYPE_LOGIN && code == ERR_ZYN_OK;
}

void __on_zyn_send_data_res(const char *peer_id, uint32_t msg_id, zyn_msg_state_e state)
{
    app_config_t *app = app_get_instance();
    if (peer_id == nullptr) peer_id = "";
    if (msg_id == kIdReset) {
        if (state == ZYN_MSG_STATE_RECEIVED)
            util_log(UTIL_LOG_DBG, "[peer-%s] reset request had been sent successfully\n", peer_id);
        return;
    }
    util_log(UTIL_LOG_DBG, "[peer-%s] result callback: msg_id=%u, state=%u\n", peer_id, msg_id, (unsigned)state);
    if (app->window != nullptr) app->window->on_result(msg_id, state);
}

void app_fini(app_config_t *app)
{
    delete app->window;
    app->window = nullptr;
    app->order.restart();
    app->exit_flag = 0;
    app->zyn_ready = 0;
    if (app->pacer) pacer_destroy(app->pacer);
    app->pacer = nullptr;
}

int run(app_config_t *app)
{
    app->window = new send_window(app->send_size);
    if (app->send_enabled) {
        srand((unsigned)time(nullptr));
        for (size_t i = 0; i + sizeof(int) <= kRandomPayloadSize; i += sizeof(int)) {
            const int v = rand();
            memcpy(app->random_payload + i, &v, sizeof(v));
        }
    }
    const velmo_zyn_handler_t zyn_handler = {__on_zyn_data, __on_zyn_event, __on_zyn_send_data_res};
    const int rval = init_and_login(app->app_id, app->log_dir, app->local_ap_params, app->local_ap, app->self_uid,
                                    app->token, &zyn_handler);
    if (rval < 0) return rval;
    while (!app->zyn_ready && !app->exit_flag) util_sleep_ms(10);
    while (!app->exit_flag) {
        send_wanted_reset(app);
        if (app->test_mode == 0) {
            send_text_proc(app);
        } else if (!app->send_enabled) {
            idle_one_second(app);
        } else if (app->zyn_ready) {
            send_test_proc(app);
        } else {
            util_sleep_ms(100);
        }
    }
    velmo_rtc_logout_zyn();
    velmo_rtc_fini();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    app_config_t *app = app_get_instance();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Unbuffered: the text mode polls the descriptor before each line, and a line read ahead into stdin's
    // buffer would not be seen there.
    setvbuf(stdin, nullptr, _IONBF, 0);
    printf("%s Welcome to NUVIK-ZYN SDK v%s\n", "[app]", velmo_rtc_get_version());
    int rval = app_parse_args(app, argc, argv);
    if (rval != 0) {
        print_usage(argv[0]);
        app_fini(app);
        return -1;
    }
    // Without SA_RESTART (which signal() implies): Ctrl-C must interrupt the prompt's read of a line, or the
    // main loop would not see the exit flag before the next line is typed.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    g_main_thread = pthread_self();
    sa.sa_handler = app_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    rval = run(app);
    app_fini(app);
    return rval;
}
