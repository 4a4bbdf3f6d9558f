// libFuzzer target: a peer's reliable-data datagrams. Input: records of [selector][16-bit little-endian length]
// [bytes]. The selector's low bit sends the bytes to a KCP engine's ikcp_input (conversation 0x01020304, the
// header's conversation field forced to it when bit 1 is set, so that the fuzzer gets past the conversation check)
// or to a session's datagram handler (established with the same conversation); bit 2 advances the clock by 20 ms
// and runs the engine update, the session timer and message delivery; bit 3 makes the owner refuse messages for
// that step (no room for them), so that the session holds one back.
// Checks: no crash, over-read or leak (the sanitizers); the engine's queue counters match its lists, the
// out-of-order buffer stays sorted inside the receive window, and no delivered message exceeds the session's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rdt/ikcp.h"
#include "rdt/rdt_session.h"

namespace {

constexpr uint32_t kConv = 0x01020304;

uint32_t _count(const IQUEUEHEAD *head)
{
    uint32_t n = 0;
    for (const IQUEUEHEAD *p = head->next; p != head; p = p->next) n++;
    return n;
}

const IKCPSEG *_seg(const IQUEUEHEAD *node)
{
    return reinterpret_cast<const IKCPSEG *>(reinterpret_cast<const char *>(node) - offsetof(IKCPSEG, node));
}

void _check(const ikcpcb *kcp)
{
    if (kcp == nullptr) return;
    if (_count(&kcp->snd_queue) != kcp->nsnd_que || _count(&kcp->snd_buf) != kcp->nsnd_buf ||
        _count(&kcp->rcv_queue) != kcp->nrcv_que || _count(&kcp->rcv_buf) != kcp->nrcv_buf)
        abort();
    if (kcp->nrcv_que > kcp->rcv_wnd) abort();
    uint32_t prev = kcp->rcv_nxt;
    bool first = true;
    for (const IQUEUEHEAD *p = kcp->rcv_buf.next; p != &kcp->rcv_buf; p = p->next) {
        const uint32_t sn = _seg(p)->sn;
        if (static_cast<int32_t>(sn - kcp->rcv_nxt) < 0 || static_cast<int32_t>(sn - (kcp->rcv_nxt + kcp->rcv_wnd)) >= 0)
            abort();
        if (!first && static_cast<int32_t>(sn - prev) <= 0) abort();
        prev = sn;
        first = false;
    }
}

struct Owner {
    rdt_session_t *session = nullptr;
    bool full = false;
};

const rdt_session_owner_ops_t kOps = {
    [](void *, const uint8_t *, size_t) {},
    [](void *, rdt_state_e) {},
    [](void *owner, rdt_stream_type_e, const void *, size_t len, bool) {
        if (len > RDT_RECV_BUFFER_SIZE) abort();
        return static_cast<Owner *>(owner)->full ? -1 : 0;
    },
    nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ikcpcb *kcp = ikcp_create(kConv, nullptr);
    kcp->output = [](const char *, int, ikcpcb *, void *) { return 0; };
    ikcp_nodelay(kcp, 1, 20, 2, 0);
    ikcp_wndsize(kcp, 128, 256);

    Owner owner;
    rdt_session_config_t config{&owner, &kOps, 1, 2, "fuzz", false};
    rdt_session_t *session = rdt_session_create(&config);
    session->host_UCF = 1;
    const uint8_t synack[8] = {1, 3, 0, 0, 0x01, 0x02, 0x03, 0x04};
    rdt_session_on_data(session, synack, sizeof(synack));
    rdt_session_on_data(session, synack, sizeof(synack));

    uint32_t now = 1000;
    std::vector<uint8_t> record;
    ikcp_send(kcp, "seed", 4);
    for (size_t at = 0; at + 3 <= size;) {
        const uint8_t selector = data[at];
        size_t len = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
        at += 3;
        if (len > size - at) len = size - at;
        record.assign(data + at, data + at + len);
        at += len;
        owner.full = (selector & 8) != 0;
        if ((selector & 2) && record.size() >= 8) memcpy(record.data() + 4, synack + 4, 4);
        if (selector & 1)
            rdt_session_on_data(session, record.data(), record.size());
        else
            ikcp_input(kcp, reinterpret_cast<const char *>(record.data()), static_cast<long>(record.size()));
        if (selector & 4) {
            now += 20;
            ikcp_update(kcp, now);
            char buf[4096];
            while (ikcp_peeksize(kcp) >= 0) {
                if (ikcp_recv(kcp, ikcp_peeksize(kcp) <= static_cast<int>(sizeof(buf)) ? buf : nullptr, ikcp_peeksize(kcp)) < 0)
                    abort();
            }
            rdt_session_on_timer(session, now);
        }
        _check(kcp);
        for (const ikcpcb *stream : session->streams) _check(stream);
    }
    rdt_session_destroy(session);
    ikcp_release(kcp);
    return 0;
}
