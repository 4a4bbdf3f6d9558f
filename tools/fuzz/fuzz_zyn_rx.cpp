// libFuzzer target: hostile frames from a messaging server into the manager's receive dispatcher.
// Input: records of [selector][u16 length][bytes]. Selector bit 0 clear: the bytes are one frame handed to the
// dispatcher as the transport would (one whole frame per call); set: the clock moves on by the length in ms and
// the timer ticks. The manager starts logged in with a few messages of its own waiting for their results.
// Checks: no crash, over-read, overflow or leak (the sanitizers); the caches stay within their sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zyn/zyn_core.h"

namespace {

class null_port : public zyn::Port {
public:
    bool connected = true;
    bool connect(const huro_sk_addr_t &) override { return true; }
    void disconnect() override { connected = false; }
    zyn::TransportState transport_state() override
    {
        return connected ? zyn::TransportState::kConnected : zyn::TransportState::kIdle;
    }
    bool send(const uint8_t *, size_t len) override { return len >= zyn::kHeaderLen; }
    bool network_available() override { return true; }
    void request_addresses(const char *, const char *) override {}
    void next_access_point() override {}
    void set_period(uint32_t ms) override { period_ = ms; }
    uint32_t period() override { return period_; }
    void on_event(const char *peer, zyn_event_type_e, zyn_err_code_e) override { check(peer); }
    bool on_data(const char *peer, const uint8_t *data, size_t len) override
    {
        check(peer);
        if (len > zyn::kPayloadMax) abort();
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < len; i += 97) sink = sink ^ data[i];
        (void)sink;
        return true;
    }
    void on_result(const char *peer, uint32_t, zyn_msg_state_e) override { check(peer); }

private:
    static void check(const char *peer)
    {
        size_t n = 0;
        while (peer[n] != '\0')
            if (++n > zyn::kUserIdMax) abort();
    }
    uint32_t period_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    null_port port;
    velmo_zyn_handler_t handler{};
    uint64_t now = 1000000;
    zyn::Manager m(port, "me", "token", handler, now);
    m.enabled = 1;
    m.begin(now);
    huro_sk_addr_t addr{};
    addr.in.sin_family = AF_INET;
    m.add_server(addr, "T1");
    m.start("fuzz", now);
    // The login answer, so messages can be sent and results matched.
    static const uint8_t kLoginOk[] = {22, 0, 0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'm', 'e', 0, 0, 0, 0};
    m.on_frame(kLoginOk, sizeof kLoginOk, now);
    const uint8_t msg[200] = {1};
    for (uint32_t i = 0; i < 3; ++i) m.send_peer_message(i == 2 ? "carol" : "bob", i, msg, 60 + 70 * i, now);

    size_t at = 0;
    while (at + 3 <= size && !m.wants_destroy()) {
        const uint8_t sel = data[at];
        size_t len = (size_t)data[at + 1] | ((size_t)data[at + 2] << 8);
        at += 3;
        if (sel & 1) {
            now += len;
            m.on_timer(now);
            continue;
        }
        if (len > size - at) len = size - at;
        m.on_frame(data + at, len, now);
        at += len;
    }
    if (m.tx_cached() > zyn::kTxCacheSize) abort();
    return 0;
}
