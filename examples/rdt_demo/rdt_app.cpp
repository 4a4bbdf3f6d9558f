// The reliable-data file demos: rdt_file_demo (one peer, -p) and rdt_file_demo_multi (up to three peers learnt
// from the reliable-data callbacks). Each joins the channel with automatic reliable-data sessions, always
// receives, and sends its file to its peers with -s.
#include "rdt_app.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "local_ap.h"
#include "pacer.h"
#include "rdt_core.h"
#include "utility.h"
#include "velmo_rtc_api.h"

namespace {

using namespace rdt_demo;

// Upper bound on peers tracked in multi mode; find_peer ignores any further uid with a warning.
constexpr int kMaxPeers = 3;

// Per-peer transfer state shared by the SDK callbacks and the main send loop. send and recv are
// touched only while lock is held, while the atomic flags are also read without it.
struct rdt_peer_t {
    std::atomic<uint32_t> uid{0};
    std::atomic<int> opened{0};
    // Set when this peer needs no more sending: either its file was sent without -r, or in multi
    // mode its session closed without -r. The send loop then skips it.
    std::atomic<int> done{0};
    sender send;
    receiver recv;
    std::mutex lock;
};

// A single process-wide instance that the callbacks registered in run reach through
// app_get_instance, because they receive no context argument.
struct app_config_t {
    bool multi = false;
    std::string log_dir = "io.velmo.rtc_sdk";
    std::string app_id;
    std::string token;
    std::string channel = "demo";
    uint32_t local_uid = 0;
    uint32_t peer_uid = 0;
    // Filled by velmo_rtc_create_connection, then used for joining, sending and the status queries
    // in send_step.
    connection_id_t conn_id = 0;
    int send_enabled = 0;
    int repeat = 0;
    uint32_t send_kbps = 1000;
    // Pacing period between send steps, derived from send_kbps in app_parse_args.
    uint32_t interval_us = 0;
    std::string send_path = "rdt_file_demo";
    std::string local_ap;
    char local_ap_params[DEMO_LOCAL_AP_PARAMS_SIZE] = {0};
    // Set by a signal, a sender error, a failed part-file creation or the single-peer sender
    // finishing; it ends both the wait loop and the send loop in run.
    std::atomic<int> exit_flag{0};
    // Number of peers entries in use in multi mode. It only grows, and only find_peer writes it.
    std::atomic<int> peer_count{0};
    rdt_peer_t peers[kMaxPeers];
};

app_config_t g_app_instance;

app_config_t *app_get_instance() { return &g_app_instance; }

void print_usage(const char *prog, bool multi)
{
    printf("\nUsage: %s [OPTION]\n", prog);
    printf(" -h, --help                : show help info\n");
    printf(" -i, --app-id              : application id, required\n");
    printf(" -t, --token               : token for authentication\n");
    printf(" -c, --channel-id          : channel name, default is 'demo'\n");
    printf(" -u, --local-id            : own user id\n");
    if (!multi) printf(" -p, --peer-id             : peer user id, required\n");
    printf(" -s, --send                : send the file\n");
    printf(" -k, --send-kbps           : send rate in kbps, at least 8, default is 1000\n");
    printf(" -f, --send-file           : file to send, default is 'rdt_file_demo'\n");
    printf(" -r, --send-repeat         : send the file again each time it is done\n");
    printf(" -l, --log-dir             : log directory, default is 'io.velmo.rtc_sdk'\n");
    printf("     --local-ap            : JSON value of \"rtc.local_ap_list\", e.g. "
           "{\"ipList\": [\"ip1\"], \"mode\": 1}\n");
    printf("\nExample:\n");
    if (multi)
        printf("    %s -i YOUR_APPID -c demo -u 1 -s -f ./file.bin\n", prog);
    else
        printf("    %s -i YOUR_APPID -c demo -u 1 -p 2 -s -f ./file.bin\n", prog);
}

// Fills app from the options, then validates them. It returns -1 on -h, an unknown option, a bad
// number or a failed check, and rdt_app_main then prints usage. Multi mode uses an option table
// and a short-option string without -p.
int app_parse_args(app_config_t *app, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},           {"app-id", required_argument, nullptr, 'i'},
        {"token", required_argument, nullptr, 't'},    {"channel-id", required_argument, nullptr, 'c'},
        {"local-id", required_argument, nullptr, 'u'}, {"peer-id", required_argument, nullptr, 'p'},
        {"send", no_argument, nullptr, 's'},           {"send-kbps", required_argument, nullptr, 'k'},
        {"send-file", required_argument, nullptr, 'f'}, {"send-repeat", no_argument, nullptr, 'r'},
        {"log-dir", required_argument, nullptr, 'l'},  {"local-ap", required_argument, nullptr, 1},
        {nullptr, 0, nullptr, 0}};
    const struct option *opts = long_options;
    static const struct option multi_options[] = {
        {"help", no_argument, nullptr, 'h'},           {"app-id", required_argument, nullptr, 'i'},
        {"token", required_argument, nullptr, 't'},    {"channel-id", required_argument, nullptr, 'c'},
        {"local-id", required_argument, nullptr, 'u'}, {"send", no_argument, nullptr, 's'},
        {"send-kbps", required_argument, nullptr, 'k'}, {"send-file", required_argument, nullptr, 'f'},
        {"send-repeat", no_argument, nullptr, 'r'},    {"log-dir", required_argument, nullptr, 'l'},
        {"local-ap", required_argument, nullptr, 1},   {nullptr, 0, nullptr, 0}};
    if (app->multi) opts = multi_options;
    // opterr = 0 silences getopt's own messages; unknown options reach the default case and are
    // reported there.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, app->multi ? "hi:t:c:u:sk:f:rl:" : "hi:t:c:u:p:sk:f:rl:", opts,
                              nullptr)) != -1) {
        switch (opt) {
        case 'h': return -1;
        case 'i': app->app_id = optarg; break;
        case 't': app->token = optarg; break;
        case 'c': app->channel = optarg; break;
        case 'u': if (!util_parse_option("-u", optarg, &app->local_uid)) return -1; break;
        case 'p': if (!util_parse_option("-p", optarg, &app->peer_uid)) return -1; break;
        case 's': app->send_enabled = 1; break;
        case 'k': if (!util_parse_option("-k", optarg, &app->send_kbps)) return -1; break;
        case 'f': app->send_path = optarg; break;
        case 'r': app->repeat = 1; break;
        case 'l': app->log_dir = optarg; break;
        // --local-ap has no short letter, so its option entry returns 1 instead.
        case 1: app->local_ap = optarg; break;
        default:
            printf("%s parse cmd param: %s error.\n", "[app]", argv[optind - 1]);
            return -1;
        }
    }
    if (app->app_id.empty()) {
        printf("E/ %s appid MUST be provided\n", "[app]");
        return -1;
    }
    if (app->channel.empty()) {
        printf("E/ %s invalid channel\n", "[app]");
        return -1;
    }
    if (!app->multi && app->peer_uid == 0) {
        printf("E/ %s need input peer uid\n", "[app]");
        return -1;
    }
    // This check runs with or without -s, so the default path must be readable in either case.
    if (access(app->send_path.c_str(), R_OK) != 0) {
        printf("E/ %s not have read permissions for send file %s\n", "[app]", app->send_path.c_str());
        return -1;
    }
    if (app->send_enabled) {
        struct stat st;
        // The file must be a regular, non-empty file; a failing stat is reported the same way as
        // an empty file.
        if (stat(app->send_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
            printf("E/ %s there is not any data in file %s\n", "[app]", app->send_path.c_str());
            return -1;
        }
        // Sizes travel as 32-bit signed numbers.
        if (st.st_size > kMaxFileSize) {
            printf("E/ %s send file %s is 2 GiB or larger\n", "[app]", app->send_path.c_str());
            return -1;
        }
        // The base name is checked because the start record carries a name that the receiver
        // checks as a plain file name.
        if (!name_announceable(base_name(app->send_path).c_str())) {
            printf("E/ %s send file name %s cannot be announced\n", "[app]", app->send_path.c_str());
            return -1;
        }
    }
    // A rate too low for one chunk per second gives 0, which is rejected below.
    app->interval_us = chunk_interval_us(app->send_kbps);
    if (app->interval_us == 0) {
        printf("E/ %s send kbps %u below 8: less than one chunk a second\n", "[app]", app->send_kbps);
        return -1;
    }
    // demo_local_ap_params writes the SDK parameter string into local_ap_params; a non-zero return
    // is reported as the value being too long.
    if (!app->local_ap.empty() &&
        demo_local_ap_params(app->local_ap.c_str(), app->local_ap_params, sizeof(app->local_ap_params)) != 0) {
        printf("E/ %s --local-ap value longer than %d characters\n", "[app]", DEMO_LOCAL_AP_VALUE_MAX);
        return -1;
    }
    return 0;
}

void app_signal_handler(int sig)
{
    // Only sets exit_flag, which run polls. rdt_app_main installs this handler for these three
    // signals.
    switch (sig) {
    case SIGQUIT:
    case SIGABRT:
    case SIGINT: app_get_instance()->exit_flag = 1; break;
    default: printf("W/ no handler, sig=%d\n", sig);
    }
}

// The peer record of `uid`: the -p peer, or (multi) a known or newly registered one; null when refused.
rdt_peer_t *find_peer(app_config_t *app, uint32_t uid, bool register_new)
{
    // Single-peer mode has one fixed record, peers[0], and never registers others.
    if (!app->multi) return uid == app->peer_uid ? &app->peers[0] : nullptr;
    // peer_count is read once. A new record's uid is written before peer_count is raised, so every
    // index below the value read holds its uid.
    const int count = app->peer_count;
    for (int i = 0; i < count; i++)
        if (app->peers[i].uid == uid) return &app->peers[i];
    if (!register_new) return nullptr;
    if (count >= kMaxPeers) {
        printf("W/ %s more than %d users, ignore uid=%u\n", "[app]", kMaxPeers, uid);
        return nullptr;
    }
    app->peers[count].uid = uid;
    app->peer_count = count + 1;
    return &app->peers[count];
}

// Tag handed to progress printing and to the sender: 0 in single-peer mode, the peer's uid in
// multi mode.
uint32_t peer_tag(const app_config_t *app, const rdt_peer_t *peer) { return app->multi ? peer->uid.load() : 0; }

void __on_join_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    printf("I/ %s join success, conn_id=%u uid=%u elapsed=%d\n", "[event]", conn_id, uid, elapsed);
}
void __on_reconnecting(connection_id_t conn_id) { printf("D/ %s reconnecting conn_id=%u\n", "[event]", conn_id); }
void __on_connection_lost(connection_id_t conn_id)
{
    printf("D/ %s connection lost conn_id=%u\n", "[event]", conn_id);
}
void __on_rejoin_channel_success(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    (void)uid;
    printf("D/ %s rejoin success conn_id=%u elapsed_ms=%d\n", "[event]", conn_id, elapsed);
}
void __on_user_joined(connection_id_t conn_id, uint32_t uid, int elapsed)
{
    printf("D/ %s user joined conn_id=%u uid=%u elapsed_ms=%d\n", "[event]", conn_id, uid, elapsed);
}
void __on_user_offline(connection_id_t conn_id, uint32_t uid, int reason)
{
    printf("D/ %s user offline conn_id=%u uid=%u reason=%d\n", "[event]", conn_id, uid, reason);
}
void __on_error(connection_id_t conn_id, int code, const char *msg)
{
    if (msg == nullptr) msg = "";
    switch (code) {
    case 101: printf("E/ %s invalid app-id, please double-check, code=%u msg=%s\n", "[event]", code, msg); break;
    case 102:
        printf("E/ %s invalid channel, please double-check, conn_id=%u code=%u msg=%s\n", "[event]", conn_id, code,
               msg);
        break;
    case 109:
    case 110: printf("E/ %s invalid token, please double-check, code=%u msg=%s\n", "[event]", code, msg); break;
    case 200: printf("W/ %s send video over bandwdith limit, code=%u msg=%s\n", "[event]", code, msg); break;
    default: printf("W/ %s conn_id=%u code=%u msg=%s\n", "[event]", conn_id, code, msg);
    }
}

// Tracks each peer's session. opened mirrors RDT_STATE_OPENED, and a closed or broken session
// drops any transfer in progress in both directions. Single-peer mode ignores other uids, while
// multi mode can register a new peer here.
void __on_rdt_state(connection_id_t conn_id, uint32_t uid, rdt_state_e state)
{
    app_config_t *app = app_get_instance();
    if (!app->multi && uid != app->peer_uid) return;
    printf("D/ %s user rdt state conn_id=%u uid=%u state=%d\n", "[event]", conn_id, uid, (int)state);
    rdt_peer_t *peer = find_peer(app, uid, true);
    if (peer == nullptr) return;
    std::lock_guard<std::mutex> g(peer->lock);
    peer->opened = state == RDT_STATE_OPENED;
    if (state == RDT_STATE_CLOSED || state == RDT_STATE_BROKEN) {
        // In multi mode without -r, a closed session retires the peer from sending. A broken
        // session leaves done unset, so the peer is served again once reopened.
        if (app->multi && state == RDT_STATE_CLOSED && !app->repeat) peer->done = 1;
        peer->send.drop();
        peer->recv.drop();
    }
}

// Opens the receive file for a start record. Only create_failed stops the program; the other
// refusals are just logged.
void handle_start(app_config_t *app, rdt_peer_t *peer, const start_record &rec)
{
    switch (peer->recv.start(rec, (uint64_t)util_get_time_ms())) {
    case receiver::start_result::opened: break;
    case receiver::start_result::bad_values:
        printf("E/ start package refused: a value does not fit its field\n");
        break;
    case receiver::start_result::bad_name:
        printf("E/ start package refused: \"%.*s\" is not a plain file name\n", (int)kNameMax, rec.name);
        break;
    case receiver::start_result::busy:
        printf("E/ start package refused: %s is being received from another peer\n",
               peer->recv.part_name().c_str());
        break;
    case receiver::start_result::create_failed:
        printf("E/ can not create file %s\n", peer->recv.part_name().c_str());
        app->exit_flag = 1;
        break;
    }
}

// Finishes a transfer when an end package arrives. receiver::end fills computed with the MD5 it
// calculated, 32 hex characters plus a NUL, which is printed beside the announced one on a
// mismatch.
void handle_end(app_config_t *app, rdt_peer_t *peer)
{
    if (!peer->recv.view().open) {
        printf("D/ Have not start receive file.\n");
        return;
    }
    char computed[33];
    const std::string name = peer->recv.name();
    switch (peer->recv.end((uint64_t)util_get_time_ms(), computed)) {
    case receiver::end_result::ok:
        print_progress(false, peer_tag(app, peer), &peer->recv.prog, peer->recv.received(), peer->recv.size(), true,
                       peer->recv.start_ms(), peer->recv.end_ms());
        break;
    case receiver::end_result::md5_mismatch:
        printf("E/ recv file %s failed, MD5 check error %s != %s\n", name.c_str(), peer->recv.md5(), computed);
        break;
    case receiver::end_result::write_failed:
        printf("E/ recv file %s failed, %lld of %lld bytes written\n", name.c_str(),
               (long long)peer->recv.received(), (long long)peer->recv.size());
        break;
    case receiver::end_result::part_replaced:
        printf("E/ recv file %s failed, %s was replaced by another file during the transfer\n", name.c_str(),
               peer->recv.part_name().c_str());
        break;
    case receiver::end_result::not_started: break;
    }
}

// Command-stream messages are only printed. Data-stream messages are classified against the peer's
// receive state and handled as a start, an end or a file chunk.
void __on_rdt_msg(connection_id_t conn_id, uint32_t uid, rdt_stream_type_e type, const void *msg, size_t length)
{
    app_config_t *app = app_get_instance();
    // A null payload is treated as empty, so the length used below never refers to missing bytes.
    if (msg == nullptr) length = 0;
    if (type == RDT_STREAM_CMD) {
        // Printing stops at the first NUL or at length, since the payload need not be
        // NUL-terminated.
        printf("D/ %s conn_id=%u uid=%u length=%zu msg=%.*s\n", "[event]", conn_id, uid, length,
               (int)strnlen(static_cast<const char *>(msg ? msg : ""), length), static_cast<const char *>(msg ? msg : ""));
        return;
    }
    rdt_peer_t *peer = find_peer(app, uid, true);
    if (peer == nullptr) return;
    std::lock_guard<std::mutex> g(peer->lock);
    // classify also flags malformed start or end packages; these are logged before the switch on
    // c.kind.
    const classification c = classify(msg, length, peer->recv.view());
    const char *text = static_cast<const char *>(msg);
    const int shown = (int)strnlen(text ? text : "", length);
    if (c.unexpected_start) printf("D/ Unexpected start package format: %.*s\n", shown, text);
    if (c.unexpected_end) printf("D/ Unexpected end package format\n");
    switch (c.kind) {
    case msg_kind::start:
        printf("D/ received start package: %.*s\n", shown, text);
        handle_start(app, peer, c.start);
        break;
    case msg_kind::end:
        printf("D/ received end package: %.*s\n", shown, text);
        handle_end(app, peer);
        break;
    case msg_kind::chunk: {
        // A chunk that arrives while no receive file is open is dropped.
        if (!peer->recv.view().open) break;
        const int64_t n = peer->recv.chunk(msg, length);
        // A short return means fewer bytes were written than received. The error is logged and
        // receiving goes on.
        if (n < (int64_t)length) printf("E/ write data to receive file error: %lld\n", (long long)n);
        print_progress(false, peer_tag(app, peer), &peer->recv.prog, peer->recv.received(), peer->recv.size(), false,
                       peer->recv.start_ms(), 0);
        break;
    }
    }
}

// One send step for one peer; false when the program must end.
void send_step(app_config_t *app, rdt_peer_t *peer)
{
    std::lock_guard<std::mutex> g(peer->lock);
    const uint32_t uid = peer->uid;
    // sender::step gets the file path, tag and current time plus two callbacks. One sends a
    // data-stream message to this uid; the other reports the SDK's queued data-stream size for it.
    // Both capture the uid by value.
    const auto r = peer->send.step(
        app->send_path, peer_tag(app, peer), (uint64_t)util_get_time_ms(),
        [app, uid](const void *m, size_t len) {
            return velmo_rtc_send_rdt_msg(app->conn_id, uid, RDT_STREAM_DATA, m, len);
        },
        [app, uid](int *queue) {
            rdt_status_info_t info;
            memset(&info, 0, sizeof(info));
            const int rv = velmo_rtc_get_rdt_status_info(app->conn_id, uid, &info);
            *queue = info.send_queue_size[RDT_STREAM_DATA];
            return rv;
        });
    // An error ends the whole program. Finishing without -r retires this peer, and in single-peer
    // mode it also ends the program.
    if (r == sender::result::error) {
        app->exit_flag = 1;
    } else if (r == sender::result::done && !app->repeat) {
        peer->done = 1;
        if (!app->multi) app->exit_flag = 1;
    }
}

bool any_opened(app_config_t *app)
{
    // Single-peer mode always checks peers[0] and does not consult peer_count.
    const int count = app->multi ? app->peer_count.load() : 1;
    for (int i = 0; i < count; i++)
        if (app->peers[i].opened) return true;
    return false;
}

// Registers the callbacks, initializes the SDK, optionally applies the local AP parameters,
// creates a connection and joins with auto_connect_rdt so that sessions open by themselves. It
// then waits for any session before pacing sends. Every failure after init calls velmo_rtc_fini
// before returning.
int run(app_config_t *app)
{
    velmo_rtc_event_handler_t handler;
    memset(&handler, 0, sizeof(handler));
    handler.on_join_channel_success = __on_join_channel_success;
    handler.on_reconnecting = __on_reconnecting;
    handler.on_connection_lost = __on_connection_lost;
    handler.on_rejoin_channel_success = __on_rejoin_channel_success;
    handler.on_error = __on_error;
    handler.on_user_joined = __on_user_joined;
    handler.on_user_offline = __on_user_offline;
    handler.on_rdt_state = __on_rdt_state;
    handler.on_rdt_msg = __on_rdt_msg;
    rtc_service_option_t option;
    memset(&option, 0, sizeof(option));
    option.log_cfg.log_path = app->log_dir.c_str();
    int rval = velmo_rtc_init(app->app_id.empty() ? nullptr : app->app_id.c_str(), &handler, &option);
    if (rval != 0) {
        printf("E/ %s velmo sdk init failed, rval=%d error=%s\n", "[api]", rval, velmo_rtc_err_2_str(rval));
        return rval;
    }
    velmo_rtc_set_log_level(RTC_LOG_INFO);
    if (app->local_ap_params[0] != '\0') {
        rval = velmo_rtc_set_params(app->local_ap_params);
        if (rval != 0) {
            printf("E/ %s set local_ap_list %s failed, reason: %s\n", "[api]", app->local_ap.c_str(),
                   velmo_rtc_err_2_str(rval));
            velmo_rtc_fini();
            return -1;
        }
    }
    rval = velmo_rtc_create_connection(&app->conn_id);
    if (rval != 0) {
        printf("E/ %s velmo_rtc_create_connection failed, rval=%d error=%s\n", "[api]", rval,
               velmo_rtc_err_2_str(rval));
        velmo_rtc_fini();
        return rval;
    }
    rtc_channel_options_t channel_options;
    memset(&channel_options, 0, sizeof(channel_options));
    // The demo never opens sessions itself; it only reacts to them through on_rdt_state.
    channel_options.auto_connect_rdt = true;
    rval = velmo_rtc_join_channel(app->conn_id, app->channel.c_str(), app->local_uid,
                                  app->token.empty() ? nullptr : app->token.c_str(), &channel_options);
    if (rval != 0) {
        printf("E/ %s join channel %s failed, rval=%d error=%s\n", "[api]", app->channel.c_str(), rval,
               velmo_rtc_err_2_str(rval));
        velmo_rtc_fini();
        return rval;
    }
    while (!any_opened(app) && !app->exit_flag) util_sleep_ms(10);
    // pacer_create gets the chunk interval. If it returns null, the send loop is skipped and the
    // program leaves the channel at once.
    pacer_t *pacer = pacer_create(app->interval_us, 0);
    while (!app->exit_flag && pacer != nullptr) {
        if (!app->multi) {
            rdt_peer_t *peer = &app->peers[0];
            if (app->send_enabled && peer->opened && !peer->done) {
                if (is_time_to_send_audio(pacer)) send_step(app, peer);
                wait_before_next_send(pacer);
            } else {
                // With nothing to send, the loop polls once a second, so exit_flag is noticed
                // within that time.
                util_sleep_ms(1000);
            }
            continue;
        }
        // A peer registered after this read waits for the next round.
        const int count = app->peer_count;
        bool wanted = false;
        // wanted stays true while any known peer still needs sending; with none left, the loop
        // idles instead of pacing.
        for (int i = 0; i < count; i++) wanted |= !app->peers[i].done;
        if (!app->send_enabled || !wanted) {
            util_sleep_ms(1000);
            continue;
        }
        // Each pacing tick gives one send step to every opened, unfinished peer in turn, so all
        // peers advance on the same tick.
        if (is_time_to_send_audio(pacer)) {
            for (int i = 0; i < count && !app->exit_flag; i++) {
                rdt_peer_t *peer = &app->peers[i];
                if (peer->opened && !peer->done) send_step(app, peer);
            }
        }
        wait_before_next_send(pacer);
    }
    // The SDK is left and finalized first; after that each peer's transfers are dropped under its
    // lock.
    if (pacer != nullptr) pacer_destroy(pacer);
    velmo_rtc_leave_channel(app->conn_id);
    velmo_rtc_fini();
    for (auto &peer : app->peers) {
        std::lock_guard<std::mutex> g(peer.lock);
        peer.send.drop();
        peer.recv.drop();
    }
    return 0;
}

}  // namespace

// Entry point shared by both demos, with multi selecting peer discovery. Line buffering on stdout
// makes each progress line appear at once, even when output is piped.
int rdt_app_main(int argc, char **argv, bool multi)
{
    app_config_t *app = app_get_instance();
    app->multi = multi;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (app_parse_args(app, argc, argv) != 0) {
        print_usage(argv[0], multi);
        return -1;
    }
    // Binds peers[0] to -p before any callback can arrive; find_peer and the send loop rely on
    // this in single-peer mode.
    if (!multi) app->peers[0].uid = app->peer_uid;
    printf("%s Welcome to NUVIK SDK v%s\n", "[app]", velmo_rtc_get_version());
    signal(SIGQUIT, app_signal_handler);
    signal(SIGABRT, app_signal_handler);
    signal(SIGINT, app_signal_handler);
    return run(app);
}
