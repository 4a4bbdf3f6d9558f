// The messaging (zyn) servers: TLS over TCP on 127.0.0.x:9136+d, OpenSSL on this side so that the kit's
// Mbed TLS client meets an independent implementation. They log users in, answer pings, route PMessageV1 by
// destination and turn the receiver's PMessageAckV1 into a PMessageResV1 for the sender; control commands
// spoil that on purpose (refused logins, silence, withheld or fixed results, double delivery, injected
// messages, kick-offs, abrupt closes, malformed frames). Single-threaded, driven by loopnet's poll loop.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zyn_records.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace loopnet {

class zyn_servers {
public:
    using sink = std::function<void(const std::string &)>;
    using clock = uint64_t;

    explicit zyn_servers(sink out);
    ~zyn_servers();
    zyn_servers(const zyn_servers &) = delete;
    zyn_servers &operator=(const zyn_servers &) = delete;

    // The server certificate chain and key (PEM files); false (with a line) when they do not load.
    bool set_certificate(const std::string &cert, const std::string &key);
    // A TLS listener "zynN" on ip:port; false (with a line) when it cannot bind.
    bool add_listener(const std::string &ip, uint16_t port);

    // Appends the descriptors to poll; hand the same slice back to on_poll.
    void poll_fds(std::vector<pollfd> &fds) const;
    void on_poll(const pollfd *fds, size_t n, clock now);
    // Delayed login answers that are due; returns the ms until the next one (or 100).
    int flush(clock now);
    // A "zyn-..." control line: true when it was one (the answer went to the sink).
    bool on_command(const std::vector<std::string> &w, clock now);

private:
    struct conn;
    struct listener {
        std::string name;
        int fd = -1;
    };
    struct pending_result {
        int sender_fd;
        uint64_t instance_id, dialogue_id, seq;
    };
    struct delayed {
        clock due;
        int fd;
        bytes frame;
    };

    void accept_from(listener &l);
    void on_readable(conn &c, clock now);
    void on_frame(conn &c, uint16_t server_type, uint16_t uri, const uint8_t *body, size_t len, clock now);
    void on_message(conn &c, const PMessageV1 &m, const bytes &frame);
    void send(conn &c, const bytes &frame);
    void flush_out(conn &c);
    void close(conn &c, const char *why);
    conn *find_user(const std::string &user);

    sink out_;
    SSL_CTX *ctx_ = nullptr;
    std::vector<listener> listeners_;
    std::map<int, std::unique_ptr<conn>> conns_;
    std::vector<pending_result> pending_;
    std::vector<delayed> delayed_;

    // Behaviour the commands set.
    std::map<std::string, std::string> login_code_;  // user -> code, or "never"
    uint32_t login_delay_ms_ = 0;
    bool silent_pings_ = false;
    bool withhold_results_ = false;
    int64_t fixed_result_ = -1;   // >= 0: every message is answered at once with this code
    uint32_t absent_code_ = 5;    // result for a message to a user who is not logged in
    uint32_t copies_ = 1;         // deliveries per routed message
    uint64_t injected_ = 0;       // dialogue ids of injected messages
};

}  // namespace loopnet
