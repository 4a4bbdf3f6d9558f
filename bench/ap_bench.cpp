// How long does the service take to dispatch one access-point reply, and to move to the next access-point
// address over a list of ten?
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "huro_psb.h"
#include "quon/ap_prot.h"
#include "rtc_ap.h"
#include "rtc_service.h"
#include "rtc_service_transport.h"

namespace {

// A service record with empty lists, enough for the list and dispatch code (no service thread).
struct bare_service {
    rtc_service_t s{};
    bare_service()
    {
        rtc_list_t *lists[] = {&s.ap_servers, &s.channels, &s.to_ap_wanips, &s.to_drem_wanips, &s.client_wanips};
        for (rtc_list_t *l : lists) INIT_LIST_HEAD(&l->head);
    }
    ~bare_service() { __cleanup_ap_servers(&s); }
};

// A user-name answer (URI 73): decoded and dropped, the smallest complete path through the table.
std::vector<uint8_t> _register_user_name_frame()
{
    const uint8_t body[] = {1, 0, 0, 0, 0xbb, 0xaa, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 'n', 2, 0, 'a', 'p'};
    std::vector<uint8_t> f(6 + sizeof body);
    f[0] = (uint8_t)f.size();
    f[4] = 73;
    memcpy(f.data() + 6, body, sizeof body);
    return f;
}

void BM_DispatchApReply(benchmark::State &state)
{
    bare_service svc;
    std::vector<uint8_t> frame = _register_user_name_frame();
    huro_psb_t *psb = huro_alloc_user_psb(nullptr, 0);
    const huro_ts_t now = 0;
    for (auto _ : state) {
        huro_psb_attach_buf(psb, frame.data(), frame.size());
        huro_psb_put(psb, frame.size());
        service_handle_quon_packet(&svc.s, "", psb, &now);
    }
    huro_free_psb_list(psb);
}
BENCHMARK(BM_DispatchApReply);

void BM_TryNextApOfTen(benchmark::State &state)
{
    bare_service svc;
    for (int i = 1; i <= 10; ++i) {
        const std::string ip = "127.0.0." + std::to_string(i);
        service_add_ap_server(&svc.s, ip.c_str(), 8004, SERVER_TYPE_CFG_IP);
    }
    for (auto _ : state) service_try_next_ap(&svc.s);
}
BENCHMARK(BM_TryNextApOfTen);

}  // namespace
