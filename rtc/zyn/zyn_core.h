/* The messaging manager's logic: the IDLE -> START -> RUNNING -> STOP -> EXIT machine, login, keepalive,
 * kick-off, server rotation, the receive dispatcher and the peer messages (dialogues, compression, the
 * transmit cache with resends and time-outs, duplicate suppression, acks).
 *
 * It owns no socket, timer or thread: everything outside goes through `port` (the transport, the access
 * point, the timer period, the application callbacks), and every entry takes the current time in ms. The
 * service binds it to the real transport and timer (zyn_manager.cpp); tests bind it to fakes. Service thread
 * only, except `enabled`, which is atomic. */
#ifndef RTC_ZYN_ZYN_CORE_H
#define RTC_ZYN_ZYN_CORE_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "huro_socket.h"
#include "velmo_rtc_api.h"
#include "zyn/zyn_prot.h"

namespace zyn {

enum State : int { kIdle = 0, kStart = 1, kRunning = 2, kStop = 3, kExit = 4 };

/* Results of send_checked (the public call's codes). */
constexpr int kErrNotLoggedIn = -1001;
constexpr int kErrSendToSelf = -1002;
constexpr int kErrMsgSize = -1003;
constexpr int kErrMsgCount = -1004;
constexpr int kErrTcpSkb = -1005;

constexpr size_t kSendMax = 31744;
constexpr uint32_t kMsgsPerSecond = 60;
constexpr size_t kTxCacheSize = 720;
constexpr size_t kRxCacheSize = 1920;
constexpr size_t kCompressFrom = 129;

constexpr uint32_t kPeriodFirst = 100;
constexpr uint32_t kPeriodIdle = 500;
constexpr uint32_t kPeriodStart = 400;
constexpr uint32_t kPeriodRunning = 16;
constexpr uint32_t kPeriodStopExit = 5;
constexpr uint64_t kKeepaliveMs = 12500;
constexpr uint64_t kPingMs = 5000;
constexpr uint64_t kPingRetryMs = 200;
constexpr uint64_t kDialogueRenewMs = 10000;
constexpr uint64_t kTxTimeoutMs = 10000;
constexpr uint32_t kApRequestsPerAp = 6;
/* Logins sent on one connection without an answer before the server is given up like one that failed: a
 * server that stays silent for as long as a running session may (kKeepaliveMs) is not waited for longer. */
constexpr uint32_t kLoginTries = (uint32_t)(kKeepaliveMs / kPeriodStart);

enum class TransportState { kIdle, kConnecting, kConnected };

/* What the manager needs from outside. */
class Port {
public:
    virtual ~Port() = default;
    /* Starts a connection: true when the transport took the address. */
    virtual bool connect(const huro_sk_addr_t &addr) = 0;
    virtual void disconnect() = 0;
    virtual TransportState transport_state() = 0;
    /* One whole frame: true when the transport took it. */
    virtual bool send(const uint8_t *frame, size_t len) = 0;
    virtual bool network_available() = 0;
    /* Asks the current access point for messaging servers (address kind 128). */
    virtual void request_addresses(const char *user_id, const char *token) = 0;
    virtual void next_access_point() = 0;
    /* The timer's period; 0 cancels it. */
    virtual void set_period(uint32_t ms) = 0;
    virtual uint32_t period() = 0;
    /* Application callbacks (queued by the real port; the data is copied). on_data is false when the message
     * cannot be queued now: it is then neither remembered nor acknowledged, so its sender resends it. */
    virtual void on_event(const char *peer_id, zyn_event_type_e type, zyn_err_code_e code) = 0;
    virtual bool on_data(const char *peer_id, const uint8_t *data, size_t len) = 0;
    virtual void on_result(const char *peer_id, uint32_t msg_id, zyn_msg_state_e state) = 0;
};

/* Code maps of the LOGIN event. */
zyn_err_code_e login_code_to_err(uint32_t code);
zyn_err_code_e ap_code_to_err(uint32_t code);

/* zlib format at the default level into `dst`: the compressed length, or -1 (also when it does not fit). */
int compress_to_buffer(const uint8_t *src, int src_len, uint8_t *dst, int dst_cap);
/* The decompressed length, or -1 for any failure, output beyond `dst_cap` included. */
int uncompress_to_buffer(const uint8_t *src, int src_len, uint8_t *dst, int dst_cap);

struct Stats {
    uint32_t total_send_bytes = 0, total_send_packets = 0, send_failed_bytes = 0, send_failed_packets = 0;
    uint32_t send_bytes = 0, recv_bytes = 0, total_recv_bytes = 0, total_recv_packets = 0;
    uint32_t dropped_frames = 0;   /* malformed or foreign frames and records */
    uint32_t refused_messages = 0; /* peer messages the application's queue had no room for (not acknowledged) */
};

class Manager {
public:
    Manager(Port &port, std::string user_id, const char *token, const velmo_zyn_handler_t &handler, uint64_t now);
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    /* The first tick (IDLE, 100 ms period). */
    void begin(uint64_t now);
    void on_timer(uint64_t now);
    /* One whole received frame. */
    void on_frame(const uint8_t *data, size_t len, uint64_t now);
    void on_connect(bool connected, uint64_t now);
    void on_error(uint64_t now);

    int start(const char *reason, uint64_t now);
    int stop(const char *reason, uint64_t now);
    /* The access point refused the address request with `code`. */
    void ap_refused(uint32_t code);
    /* Adds a server unless its IPv4 address is listed (then false). */
    bool add_server(const huro_sk_addr_t &addr, std::string_view ticket);
    size_t server_count() const { return servers_.size(); }
    const huro_sk_addr_t &server_addr(size_t i) const { return servers_[i].addr; }
    const std::string &server_ticket(size_t i) const { return servers_[i].ticket; }
    void remove_all_servers() { servers_.clear(); }

    /* The public send's checks, then send_peer_message. */
    int send_checked(const char *peer_id, const uint8_t *data, size_t len, uint32_t msg_id, uint64_t now);
    /* 0, -1 (bad arguments, not RUNNING) or -1005 (cache full or send failed). */
    int send_peer_message(const char *peer_id, uint64_t msg_id, const uint8_t *data, size_t len, uint64_t now);

    /* Set when the manager ended itself (login refused, final kick-off): its owner destroys it after the
     * current entry returns. */
    bool wants_destroy() const { return destroy_; }

    std::atomic<int> enabled{0};

    State state() const { return state_; }
    uint64_t instance_id() const { return instance_id_; }
    const std::string &user_id() const { return user_id_; }
    const Stats &stats() const { return stats_; }
    size_t tx_cached() const { return tx_count_; }
    uint32_t tx_message_cnt() const { return tx_message_cnt_; }
    /* The handler slots copied at creation. */
    const velmo_zyn_handler_t &handler() const { return handler_; }

private:
    struct Server {
        huro_sk_addr_t addr;
        std::string name;
        std::string ticket;
    };
    struct Peer {
        std::string id;
        uint64_t dialogue_id = 0;
        uint32_t seq = 0;
        uint64_t last_sent = 0;
    };
    static constexpr uint16_t kNone = 0xFFFF;
    struct TxEntry {
        uint16_t prev = kNone, next = kNone;
        uint64_t dialogue_id = 0, seq = 0, msg_id = 0;
        /* Index in peers_ (never shrinks): a renewal changes the peer's dialogue, not whose message it is. */
        size_t peer = 0;
        uint64_t ts = 0;
        uint8_t rexfer_times = 0;
        bool late_resent = false; /* the resend of the seventh second is done */
        std::unique_ptr<uint8_t[]> payload;
        size_t len = 0;
    };
    /* Duplicates are keyed on the sender as well as its numbers: two senders may pick the same dialogue. */
    struct RxKey {
        uint64_t instance_id = 0, dialogue_id = 0, seq = 0;
        uint8_t src_len = 0;
        std::array<char, kUserIdMax> src{};
        bool matches(const Message &m) const;
    };

    void set_state(State s, uint64_t now);
    void tick_idle(uint64_t now);
    void tick_start(uint64_t now);
    void tick_running(uint64_t now);
    void tick_stop(uint64_t now);
    void tick_exit(uint64_t now);
    int select_server();
    /* Leaves the current server: the next one listed, or IDLE to ask the access point. */
    void drop_server(uint64_t now);
    bool send_frame(bool ok);

    void on_pong(const uint8_t *body, size_t len, uint64_t now);
    void on_login_res(const uint8_t *body, size_t len, uint64_t now);
    void on_kicked_off(const uint8_t *body, size_t len, uint64_t now);
    void on_message(const uint8_t *body, size_t len);
    void remember(const Message &m);
    void on_message_res(const uint8_t *body, size_t len);

    uint64_t new_id(uint64_t now);
    Peer *find_peer(std::string_view id);
    Peer *find_peer_by_dialogue(uint64_t dialogue_id);
    int send_message(const Peer &peer, uint64_t msg_id, uint64_t seq, const uint8_t *data, size_t len);
    void check_tx_timeout(uint64_t now, bool reconnect);
    void tx_unlink(uint16_t i);

    Port &port_;
    std::string user_id_;
    std::string token_;
    bool has_token_;
    velmo_zyn_handler_t handler_;
    std::mt19937_64 rng_;
    uint64_t instance_id_;
    State state_ = kIdle;
    std::vector<Server> servers_;
    std::string ticket_;
    std::vector<Peer> peers_;
    uint64_t next_ping_should_at_ = 0;
    uint64_t will_time_out_at_ = 0;
    uint64_t next_clear_tx_message_cnt_should_at_ = 0;
    uint64_t next_check_tx_timeout_ = 0;
    uint32_t tx_message_cnt_ = 0;
    uint32_t try2connect_ap_cnt_ = 0;
    uint32_t login_tries_ = 0; /* logins sent on the current connection */
    bool destroy_ = false;
    Stats stats_;

    std::vector<TxEntry> tx_;
    std::vector<uint16_t> tx_free_;
    uint16_t tx_head_ = kNone, tx_tail_ = kNone;
    size_t tx_count_ = 0;
    std::vector<RxKey> rx_;
    size_t rx_next_ = 0, rx_count_ = 0;

    std::vector<uint8_t> frame_;
    std::unique_ptr<uint8_t[]> payload_; /* kPayloadMax: compression and decompression output */
};

}  // namespace zyn

#endif
