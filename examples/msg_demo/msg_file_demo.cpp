// msg_file_demo: sends a file to one messaging peer as numbered messages and writes what a peer sends into a
// file. Logs in to zyn, joins no channel.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// The one state the main thread and the library's callback thread share: the main thread reads the
// send file and paces the sends, the callback thread feeds the receiver and hands delivery results
// to the window, and the atomic flags carry requests between them.
struct app_config_t {
    std::string log_dir = "io.velmo.rtc_sdk";
    std::string app_id;
    const char *token = nullptr;
    std::string peer_uid;
    std::string self_uid;
    uint32_t send_size = kSendSizeDefault;
    uint32_t send_kbps = kKbpsDefault;
    uint32_t interval_us = 0;
    bool send_enabled = false;
    std::string send_path = "msg_file_demo";
    std::string recv_path = "recv_zyn_file";
    std::string local_ap;
    char local_ap_params[DEMO_LOCAL_AP_PARAMS_SIZE] = {0};

    // Opened in app_init only with -s, so it stays null on a receive-only run; app_fini closes it.
    FILE *send_fp = nullptr;
    send_window *window = nullptr;
    pacer_t *pacer = nullptr;

    // The send side; read and changed under the window lock (the file read, the reset).
    uint32_t send_file_size = 0;
    // Bytes read from the send file so far; with send_file_size it decides read_end, and a reset
    // sets it back to 0 under the window lock.
    uint64_t bytes_read = 0;
    // Set by the fill callback once the announced size has been read or fread gives nothing; with
    // no message pending, it ends the program.
    std::atomic<bool> read_end{false};
    // Set only by a RECEIVED result for id 0. While it is false, every pacer tick sends the file
    // info again; a reset clears it so the restart announces the file once more.
    std::atomic<bool> file_info_delivered{false};

    // The receive side (callback thread only, once the program runs).
    file_receiver *receiver = nullptr;
    // The largest payload seen in the current transfer, used only for the progress estimate, and
    // zeroed when a transfer starts.
    uint32_t max_payload_len = 0;

    std::atomic<int> exit_flag{0};
    // The receive file could not be written: the program ends with -1 rather than sit silent while its kit goes
    // on acknowledging data that goes nowhere.
    std::atomic<bool> receive_failed{false};
    // A gap seen by the callback thread: the main thread sends the reset request (the library refuses sends
    // from its callback thread).
    std::atomic<bool> reset_wanted{false};
    // True only after a login event with an OK code; any other event clears it, and send_file_proc
    // then sleeps instead of sending.
    std::atomic<int> zyn_ready{0};
};

app_config_t g_app_instance;

app_config_t *app_get_instance() { return &g_app_instance; }

void print_usage(const char *prog)
{
    printf("\nUsage: %s [OPTION]\n", prog);
    print_login_usage();
    printf(" -s, --sendFlag            : send the file\n");
    printf(" -f, --sendFile            : file to send, default is 'msg_file_demo'\n");
    printf(" -F, --recvFile            : file for received data, default is 'recv_zyn_file'\n");
    printf(" -S, --sendSize            : payload bytes per message, 1 to %u, default is %u\n", kSendSizeMax,
           kSendSizeDefault);
    printf(" -K, --sendKbps            : send rate in kbps, default is %u\n", kKbpsDefault);
    print_local_ap_usage();
    printf("\nExample:\n");
    printf("    %s -i YOUR_APPID -u alice -p bob -s -f ./file.bin\n", prog);
}

// Returns -1 for -h, an unknown option, a bad number, a missing app id, an empty path or a path
// too long for the file info. Otherwise it returns the shared peer-and-rate check's result, which
// gets send_size, send_kbps and interval_us by address.
int app_parse_args(app_config_t *app, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},          {"appId", required_argument, nullptr, 'i'},
        {"token", required_argument, nullptr, 't'},   {"log", required_argument, nullptr, 'L'},
        {"zynUid", required_argument, nullptr, 'u'},  {"peerUid", required_argument, nullptr, 'p'},
        {"sendFlag", no_argument, nullptr, 's'},      {"sendFile", required_argument, nullptr, 'f'},
        {"recvFile", required_argument, nullptr, 'F'}, {"sendSize", required_argument, nullptr, 'S'},
        {"sendKbps", required_argument, nullptr, 'K'}, {"local-ap", required_argument, nullptr, 1},
        {nullptr, 0, nullptr, 0}};
    // getopt prints nothing itself, so an unknown option reaches the default case and is named
    // from argv[optind - 1].
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "hi:t:L:u:p:sf:F:S:K:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h': return -1;
        case 'i': app->app_id = optarg; break;
        case 't': app->token = optarg; break;
        case 'L': app->log_dir = optarg; break;
        case 'u': app->self_uid = optarg; break;
        case 'p': app->peer_uid = optarg; break;
        case 's': app->send_enabled = true; break;
        case 'f': app->send_path = optarg; break;
        case 'F': app->recv_path = optarg; break;
        case 'S': if (!util_parse_option("-S", optarg, &app->send_size)) return -1; break;
        case 'K': if (!util_parse_option("-K", optarg, &app->send_kbps)) return -1; break;
        case 1: app->local_ap = optarg; break;
        default:
            printf("%s parse cmd param: %s error.\n", "[app]", argv[optind - 1]);
            return -1;
        }
    }

    printf("------------------config------------------\n");
    print_login_config(app->app_id, app->token, app->log_dir, app->self_uid, app->peer_uid);
    printf("sendFile      =   %s\n", app->send_path.c_str());
    printf("recvFile      =   %s\n", app->recv_path.c_str());
    printf("sendSize      =   %u (B)\n", app->send_size);
    printf("sendKbps      =   %u\n", app->send_kbps);
    printf("------------------config----------------\n");

    if (app->app_id.empty()) {
        util_log(UTIL_LOG_ERR, "%s appid MUST be provided\n", "[app]");
        return -1;
    }
    if (app->send_path.empty() || app->recv_path.empty()) {
        util_log(UTIL_LOG_ERR, "%s invalid zyn send recv path\n", "[app]");
        return -1;
    }
    // The file-info record carries the path in a 1024-byte buffer.
    if (app->send_path.size() > kFileInfoPathMax) {
        util_log(UTIL_LOG_ERR, "%s send file path longer than %zu characters\n", "[app]", kFileInfoPathMax);
        return -1;
    }
    return check_peer_and_rate(app->self_uid, app->peer_uid, &app->send_size, &app->send_kbps, &app->interval_us,
                               app->local_ap, app->local_ap_params, sizeof(app->local_ap_params));
}

// Only sets the exit flag, which the main loop tests at the start of each round and
// idle_one_second tests every 100 ms.
void app_signal_handler(int sig)
{
    switch (sig) {
    case SIGQUIT:
    case SIGABRT:
    case SIGINT: app_get_instance()->exit_flag = 1; break;
    default: util_log(UTIL_LOG_WRN, "no handler, sig=%d\n", sig);
    }
}

// The window's send function: the record id goes out as the library's message id, so the delivery
// result comes back under it to __on_zyn_send_data_res.
int send_zyn(uint32_t id, const uint8_t *record, size_t len)
{
    return velmo_rtc_send_zyn_data(app_get_instance()->peer_uid.c_str(), record, len, id);
}

// Only send_file_proc calls this, on the main thread, so the static buffer is not shared. The send
// result is ignored: until a RECEIVED result for id 0 arrives, the next tick sends the info again.
void notify_send_file_info(app_config_t *app)
{
    static uint8_t buf[kFileInfoBufferSize];
    util_log(UTIL_LOG_DBG, "------------notify file info------------\n");
    const size_t len = build_file_info(buf, sizeof(buf), app->send_file_size, app->send_path.c_str());
    if (len != 0) send_zyn(kIdFileInfo, buf, len);
}

// The reset request is an 8-byte record with id kIdReset and no payload; only send_wanted_reset
// sends it.
void notify_send_file_reset(app_config_t *app)
{
    uint8_t buf[kRecordOverhead];
    put_header(buf, kIdReset, 0);
    util_log(UTIL_LOG_DBG, "------------notify file reset------------\n");
    const int r = velmo_rtc_send_zyn_data(app->peer_uid.c_str(), buf, sizeof(buf), kIdReset);
    if (r != 0) util_log(UTIL_LOG_ERR, "send reset request failed, ret=%d/%s\n", r, velmo_rtc_err_2_str(r));
}

// The main loop's part of the reset: the request asked for by the callback thread.
void send_wanted_reset(app_config_t *app)
{
    // exchange reads and clears the flag in one step, so several gaps seen before the main loop
    // comes round give a single request.
    if (app->reset_wanted.exchange(false)) notify_send_file_reset(app);
}

// The receive-only wait of one second, cut short for a reset request to send or the exit flag.
void idle_one_second(app_config_t *app)
{
    for (int i = 0; i < 10 && !app->exit_flag && !app->reset_wanted; i++) util_sleep_ms(100);
}

// One pacer tick on the send side: announce the file until it is delivered, run the resend pass,
// take and send a new chunk only when nothing was resent, and end once the whole file is read and
// no message is pending.
void send_file_proc(app_config_t *app)
{
    if (!app->zyn_ready) {
        util_sleep_ms(100);
        return;
    }
    // The pacer is created on the first call from interval_us; if creation fails, it is tried
    // again after 100 ms.
    if (app->pacer == nullptr) app->pacer = pacer_create(app->interval_us, 0);
    if (app->pacer == nullptr) {
        util_sleep_ms(100);
        return;
    }
    if (is_time_to_send_audio(app->pacer)) {
        if (!app->file_info_delivered) notify_send_file_info(app);
        const int tried =
            app->window->resend(util_get_time_ms(), send_zyn, [](uint32_t id, int r) {
                util_log(UTIL_LOG_ERR, "re-send msg_id=%u failed, ret=%d/%s\n", id, r, velmo_rtc_err_2_str(r));
            });
        // Resends come before new data, and once read_end is set no new chunk is taken.
        if (tried == 0 && !app->read_end) {
            uint32_t id = 0;
            // The file ends where its announced size ends: no empty message after the last full one.
            const auto taken = app->window->take(
                [app](uint8_t *payload, size_t capacity) -> size_t {
                    // What is still unread of the announced size, in 64 bits. With size 25000 and
                    // S 10240, the reads are 10240, 10240 and 4520; the third brings bytes_read to
                    // 25000 and sets read_end.
                    const uint64_t left = app->send_file_size - app->bytes_read;
                    const size_t want = left < capacity ? (size_t)left : capacity;
                    const size_t n = want == 0 ? 0 : fread(payload, 1, want, app->send_fp);
                    app->bytes_read += n;
                    // n is 0 when fread fails or the file is now shorter than its announced size.
                    // take then gets nothing, gives the slot back and returns empty, which is
                    // logged below.
                    if (n == 0 || app->bytes_read >= app->send_file_size) app->read_end = true;
                    return n;
                },
                &id);
            if (taken == send_window::take_result::full) {
                util_log(UTIL_LOG_DBG, "can't send msg, send buf is full\n");
            } else if (taken == send_window::take_result::empty) {
                util_log(UTIL_LOG_DBG, "read end of file, fp=%p\n", (void *)app->send_fp);
            } else {
                // A result of 1 means a reset freed the message before it was sent, so neither
                // branch logs.
                const int r = app->window->send_new(id, util_get_time_ms(), send_zyn);
                if (r < 0) {
                    util_log(UTIL_LOG_ERR, "send msg_id=%u failed, ret=%d/%s\n", id, r, velmo_rtc_err_2_str(r));
                } else if (r == 0) {
                    // The estimate assumes every message carries S bytes: id 3 with S 10240 over
                    // 25000 bytes gives 122.88, which is capped to 100.
                    double progress = (double)app->send_size * id * 100.0 / app->send_file_size;
                    if (progress > 100.0) progress = 100.0;
                    util_log(UTIL_LOG_DBG, "send progress %.3f\n", progress);
                }
            }
        }
        // pending() is 0 only once every taken message has had its RECEIVED result, so the program
        // never exits with data still unconfirmed.
        if (app->read_end && app->window->pending() == 0) {
            util_log(UTIL_LOG_DBG, "Have sent file successfully, exit\n");
            app->exit_flag = 1;
        }
    }
    wait_before_next_send(app->pacer);
}

// Runs on the callback thread when the peer's reset record arrives. The rewind and the read
// counters change inside the window's reset lock, the same lock under which take runs the fill
// callback, so a read never mixes old and new positions.
void send_file_reset(app_config_t *app)
{
    util_log(UTIL_LOG_DBG, "---------------send_file_reset------------\n");
    app->window->reset([app] {
        rewind(app->send_fp);
        app->bytes_read = 0;
        app->read_end = false;
    });
    app->file_info_delivered = false;
}

// The callback thread's end of a failed receive: the main loop leaves the kit and the program fails.
void fail_receive(app_config_t *app)
{
    // receive_failed is set before exit_flag, so when the main loop sees the exit, run already
    // returns -1.
    app->receive_failed = true;
    app->exit_flag = 1;
}

// The end of a failure's line: the part file, when the failure leaves it under its name.
std::string left_behind(const file_receiver &rx)
{
    // Empty when the part file was removed, so the failure line ends at the strerror text.
    return rx.part_left() ? "; part file " + rx.part_path() + " left behind" : std::string();
}

// On the callback thread: records from any other peer are ignored and malformed ones dropped. The
// sender acts on a reset record, id 0 goes to the receiver as file info, and every other id goes
// to it as data.
void __on_zyn_data(const char *peer_id, const void *data, size_t len)
{
    app_config_t *app = app_get_instance();
    if (peer_id == nullptr) peer_id = "";
    if (!from_peer(peer_id, app->peer_uid)) return;
    record_view rec;
    if (!parse_record(data, len, &rec)) {
        util_log(UTIL_LOG_ERR, "[peer-%s] malformed message dropped, len=%zu\n", peer_id, len);
        return;
    }
    if (rec.msg_id == kIdReset && app->send_enabled) {
        send_file_reset(app);
        return;
    }
    if (rec.msg_id == kIdFileInfo) {
        uint32_t size = 0;
        std::string path;
        if (!parse_file_info(rec, &size, &path)) {
            util_log(UTIL_LOG_ERR, "[peer-%s] malformed file info dropped\n", peer_id);
            return;
        }
        util_log(UTIL_LOG_DBG, "----------------------got file info---------------------------\n");
        util_log(UTIL_LOG_DBG, "file_path=%s file_size=%u (KB)\n", path.c_str(), size >> 10);
        switch (app->receiver->on_file_info(size, path)) {
        // A new transfer starts a new progress estimate.
        case file_receiver::info_result::started: app->max_payload_len = 0; break;
        case file_receiver::info_result::repeated: break;
        // An announcement queued behind a failure: the program is already ending on it.
        case file_receiver::info_result::failed: break;
        case file_receiver::info_result::create_failed:
            util_log(UTIL_LOG_ERR, "open receive file %s failed: %s%s\n", app->receiver->part_path().c_str(),
                     strerror(app->receiver->error()), left_behind(*app->receiver).c_str());
            fail_receive(app);
            break;
        }
        return;
    }
    // The largest payload so far times the id, over the announced size: with 25000 announced, a
    // 10240-byte payload and id 2, this gives 81.92.
    const uint32_t announced = app->receiver->announced();
    double progress = 0;
    if (announced != 0) {
        if (rec.payload_len > app->max_payload_len) app->max_payload_len = rec.payload_len;
        progress = (double)app->max_payload_len * rec.msg_id * 100.0 / announced;
        if (progress > 100.0) progress = 100.0;
    }
    util_log(UTIL_LOG_DBG, "[peer-%s] msg_id=%u, msg_len=%u progress=%.3f\n", peer_id, rec.msg_id,
             (unsigned)rec.payload_len, progress);
    // Read before on_data, because a gap sets the expected id back to 1 and the log must show the
    // id that was awaited.
    const uint32_t expected = app->receiver->expected();
    switch (app->receiver->on_data(rec)) {
    case file_receiver::data_result::accepted:
    case file_receiver::data_result::duplicate: break;
    case file_receiver::data_result::no_transfer:
        // A complete file is never written again: a new transfer begins with its file info.
        util_log(UTIL_LOG_DBG, "[peer-%s] msg_id=%u without a file transfer in progress dropped\n", peer_id,
                 rec.msg_id);
        break;
    case file_receiver::data_result::gap:
        util_log(UTIL_LOG_ERR, "not expected msg, msg_id=%u expect_msg_id=%u\n", rec.msg_id, expected);
        // Only the flag is set here; the request goes out at the main loop's next
        // send_wanted_reset.
        app->reset_wanted = true;
        break;
    case file_receiver::data_result::write_failed:
        util_log(UTIL_LOG_ERR, "write error, receive file %s: %s%s\n", app->receiver->part_path().c_str(),
                 strerror(app->receiver->error()), left_behind(*app->receiver).c_str());
        fail_receive(app);
        break;
    case file_receiver::data_result::completed:
        util_log(UTIL_LOG_DBG, "Received file successfully, reset to initial state\n");
        break;
    }
}

void __on_zyn_event(const char *peer_id, zyn_event_type_e event, zyn_err_code_e code)
{
    util_log(UTIL_LOG_DBG, "<<<<<<<<<<<<<<<<<< user_id[%s] event id[%u], event code[%u] >>>>>>>>>>>>>>>>>>\n",
             peer_id ? peer_id : "", (unsigned)event, (unsigned)code);
    app_get_instance()->zyn_ready = event == ZYN_EVENT_TYPE_LOGIN && code == ERR_ZYN_OK;
}

// The file info and reset ids are handled here and never reach the window; every other result goes
// to on_result.
void __on_zyn_send_data_res(const char *peer_id, uint32_t msg_id, zyn_msg_state_e state)
{
    app_config_t *app = app_get_instance();
    if (peer_id == nullptr) peer_id = "";
    if (msg_id == kIdFileInfo) {
        if (state == ZYN_MSG_STATE_RECEIVED) {
            // Only RECEIVED counts as delivered; any other state leaves the flag false, so the
            // info is announced again.
            app->file_info_delivered = true;
            util_log(UTIL_LOG_DBG, "[peer-%s] file info had delivered successfully\n", peer_id);
        }
        return;
    }
    if (msg_id == kIdReset) {
        if (state == ZYN_MSG_STATE_RECEIVED)
            util_log(UTIL_LOG_DBG, "[peer-%s] file reset had sent successfully\n", peer_id);
        return;
    }
    util_log(UTIL_LOG_DBG, "[peer-%s] result callback: msg_id=%u, state=%u\n", peer_id, msg_id, (unsigned)state);
    if (app->window != nullptr) app->window->on_result(msg_id, state);
}

// On any failure this returns -1 with what it already opened still held (send_fp, receiver);
// app_fini releases them.
int app_init(app_config_t *app)
{
    if (app->send_enabled) {
        app->send_fp = fopen(app->send_path.c_str(), "r");
        if (app->send_fp == nullptr) {
            util_log(UTIL_LOG_ERR, "%s parser open send file:%s failed\n", "[app]", app->send_path.c_str());
            return -1;
        }
        // fseeko and ftello work in off_t, so the size is not limited by long; it is then refused
        // above 32 bits, the width the file info carries.
        fseeko(app->send_fp, 0, SEEK_END);
        const off_t size = ftello(app->send_fp);
        rewind(app->send_fp);
        if (size <= 0) {
            util_log(UTIL_LOG_ERR, "empty send file\n");
            return -1;
        }
        // The file info announces the size in 32 bits.
        if ((uint64_t)size > UINT32_MAX) {
            util_log(UTIL_LOG_ERR, "send file too large: %lld bytes\n", (long long)size);
            return -1;
        }
        app->send_file_size = (uint32_t)size;
    }
    // The receiver is made in both modes: a sending program also writes what its peer sends.
    app->receiver = new file_receiver(app->recv_path);
    if (!app->receiver->open()) {
        util_log(UTIL_LOG_ERR, "%s open audio dump file: %s failed\n", "[app]", app->recv_path.c_str());
        return -1;
    }
    app->window = new send_window(app->send_size);
    return 0;
}

void app_fini(app_config_t *app)
{
    if (app->send_fp) fclose(app->send_fp);
    app->send_fp = nullptr;
    delete app->window;
    app->window = nullptr;
    delete app->receiver;
    app->receiver = nullptr;
    app->exit_flag = 0;
    app->receive_failed = false;
    app->zyn_ready = 0;
    if (app->pacer) pacer_destroy(app->pacer);
    app->pacer = nullptr;
}

int run(app_config_t *app)
{
    // app_init runs before the login, so the callbacks find the receiver and window; __on_zyn_data
    // uses the receiver without a null check.
    if (app_init(app) != 0) {
        util_log(UTIL_LOG_ERR, "%s init failed, rval=%d\n", "[app]", -1);
        return -1;
    }
    const velmo_zyn_handler_t zyn_handler = {__on_zyn_data, __on_zyn_event, __on_zyn_send_data_res};
    const int rval = init_and_login(app->app_id, app->log_dir, app->local_ap_params, app->local_ap, app->self_uid,
                                    app->token, &zyn_handler);
    if (rval < 0) return rval;
    while (!app->zyn_ready && !app->exit_flag) util_sleep_ms(10);
    // Each round first sends any reset request the callback thread asked for, then sends or idles.
    while (!app->exit_flag) {
        send_wanted_reset(app);
        if (app->send_enabled)
            send_file_proc(app);
        else
            idle_one_second(app);
    }
    velmo_rtc_logout_zyn();
    velmo_rtc_fini();
    return app->receive_failed ? -1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    app_config_t *app = app_get_instance();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("%s Welcome to NUVIK-ZYN SDK v%s\n", "[app]", velmo_rtc_get_version());
    int rval = app_parse_args(app, argc, argv);
    if (rval != 0) {
        print_usage(argv[0]);
        app_fini(app);
        return -1;
    }
    // These signals only set the exit flag; the main loop picks it up on its next round.
    signal(SIGQUIT, app_signal_handler);
    signal(SIGABRT, app_signal_handler);
    signal(SIGINT, app_signal_handler);
    rval = run(app);
    app_fini(app);
    return rval;
}
