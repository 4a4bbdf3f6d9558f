/* Two KCP engines joined by the link emulator, driven by a virtual clock; used by the transfer tests and the
 * benchmarks. */
#ifndef TESTS_RTC_RDT_KCP_PAIR_H
#define TESTS_RTC_RDT_KCP_PAIR_H

#include <cstdint>
#include <vector>

#include "../../support/rdt_link_emulator.h"
#include "rdt/ikcp.h"

namespace rdt_test {

/* Engine settings of one stream: nodelay, interval, fast resend, no congestion window, minimum rto, windows. */
struct StreamSettings {
    int nodelay, interval, resend, nocwnd, minrto, snd_wnd, rcv_wnd;
    uint32_t que_max;
};
/* As the reliable-data session sets its command and data streams. */
constexpr StreamSettings kCmdStream{1, 20, 2, 1, 30, 128, 256, 0};
constexpr StreamSettings kDataStream{0, 20, 2, 0, 1000, 128, 256, 4096};

class KcpPair {
public:
    KcpPair(const LinkConfig &link, uint64_t seed, const StreamSettings &s, int mtu = 1322, uint32_t conv = 7)
        : link_(link, seed)
    {
        for (int i = 0; i < 2; i++) {
            ends_[i] = {this, i};
            kcp_[i] = ikcp_create(conv, &ends_[i]);
            kcp_[i]->output = [](const char *buf, int len, ikcpcb *, void *user) {
                auto *end = static_cast<End *>(user);
                end->pair->link_.send(end->id, buf, len, end->pair->now_);
                return 0;
            };
            kcp_[i]->version = 1;
            kcp_[i]->msgtype = 1;
            kcp_[i]->nsnd_que_max = s.que_max;
            ikcp_nodelay(kcp_[i], s.nodelay, s.interval, s.resend, s.nocwnd);
            kcp_[i]->rx_minrto = s.minrto;
            ikcp_wndsize(kcp_[i], s.snd_wnd, s.rcv_wnd);
            ikcp_setmtu(kcp_[i], mtu);
        }
    }
    ~KcpPair()
    {
        ikcp_release(kcp_[0]);
        ikcp_release(kcp_[1]);
    }
    KcpPair(const KcpPair &) = delete;
    KcpPair &operator=(const KcpPair &) = delete;

    ikcpcb *kcp(int i) { return kcp_[i]; }
    LinkEmulator &link() { return link_; }
    uint32_t now() const { return now_; }

    /* Advances the clock by `step_ms`: delivers due datagrams, then updates both engines. */
    void step(uint32_t step_ms)
    {
        now_ += step_ms;
        link_.deliver_due(now_, [this](int to, const char *data, int len) { ikcp_input(kcp_[to], data, len); });
        ikcp_update(kcp_[0], now_);
        ikcp_update(kcp_[1], now_);
    }

private:
    struct End {
        KcpPair *pair;
        int id;
    };
    LinkEmulator link_;
    End ends_[2]{};
    ikcpcb *kcp_[2]{};
    uint32_t now_ = 1000;
};

/* Deterministic content of message `index`, byte `at`. */
inline char message_byte(uint32_t index, uint32_t at)
{
    return static_cast<char>((index * 2654435761u + at * 40503u + (at >> 8)) >> 11);
}

inline void fill_message(std::vector<char> &out, uint32_t index, uint32_t length)
{
    out.resize(length);
    for (uint32_t at = 0; at < length; at++) out[at] = message_byte(index, at);
}

}  // namespace rdt_test

#endif
