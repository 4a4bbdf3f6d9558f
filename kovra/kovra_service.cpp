/*
 * Keeps each report sent to the kovra server in a red-black tree keyed by sequence number until an
 * ack carrying that number arrives, and drives resends, expiry and server failover from a timer.
 * kovra_service_send_report_data builds a header plus payload, sends it once through the server in
 * use and stores it. kovra_handle_report_ack unmarshals an ack header, and
 * kovra_service_handle_report_response removes the matching report. kovra_service_timer_step runs
 * one resend pass per interval, resending old-enough reports and freeing expired ones, and moves
 * to the next server when outstanding reports get no ack within the failover time. Every send goes
 * service_kovra_servers_do, then __kovra_server_send_report, then service_send_kovra_report or the
 * test hook; kovra_service_init must run before any other call on the same kovra_service.
 */
#include "kovra_service.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "net_common.h"
#include "quon_domain_manager.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_service_transport.h"

namespace {

// Upper bound on the variadic arguments service_kovra_servers_do copies into its fixed stack
// array; a larger argc makes it fail with EINVAL.
constexpr int kServersDoArgcMax = 64;

// Field table used through PReportHeader_struct_type by huro_marshal when a report is packed and
// by huro_unmarshal when an ack header is read.
const huro_type_info_t PReportHeader_struct_subtypes[] = {
    HURO_TI_INT8(PReportHeader, type), HURO_TI_INT8(PReportHeader, qos),    HURO_TI_INT32(PReportHeader, seq),
    HURO_TI_INT32(PReportHeader, sent_ts), HURO_TI_INT32(PReportHeader, vid), HURO_TI_INT32(PReportHeader, cid),
    HURO_TI_END,
};

#ifdef VELMO_TESTING
// Set only through kovra_service_test_set_send; while non-null, __kovra_server_send_report hands
// each report to it instead of the transport.
kovra_test_send_f s_test_send = nullptr;
#endif

// What one resend pass carries through the walk.
struct resend_walk {
    kovra_service *kovra;
    // Reports resent so far in this pass; the walk stops once it reaches max.
    uint32_t resent;
    uint32_t max;
    // Tick read once at the start of the pass; every report's age in the pass is measured from it.
    huro_ts_t now;
};

// Recovers the report that embeds the given tree node, so it is valid only for nodes of
// sent_reports.
kovra_report *_report_of(huro_rb_node *node)
{
    return huro_rb_entry(node, kovra_report, node);
}

// Dispatches one report to the server in use. sent_count counts dispatch attempts:
// service_kovra_servers_do returns 1 for any valid argc, even when no server is in use and nothing
// goes out.
void _send_to_used(kovra_service *kovra, kovra_report *report)
{
    if (service_kovra_servers_do(kovra->service, 1, __kovra_server_send_report, 1, (uintptr_t)report) == 1)
        report->sent_count++;
}

// Domain manager callback: results meant for another service (context must be this service's
// kovra) or lacking an address are dropped; otherwise the address is handed to
// service_add_kovra_server_ip_unique.
void _resolve_kovra_server_callback(void *context, huro_sk_addrinfo_t *sk_addr, huro_dynamic_string_t *ticket)
{
    (void)ticket;
    rtc_service_t *service = service_current();
    if (service == nullptr || context != &service->kovra || sk_addr == nullptr) return;
    RTC_LOG0(RTC_LOG_DEBUG, "[kovra] domain manager resolved %s\n", netc_get_addr_info(&sk_addr->sk_addr));
    service_add_kovra_server_ip_unique(service, &sk_addr->sk_addr, huro_sk_addr_len(&sk_addr->sk_addr),
                                       SERVER_TYPE_DEF_NAME);
}

// Post-order visits children before their parent, so each node is freed without the tree being
// read again; next is fetched before the free. The root is then reset with the same comparator,
// leaving an empty tree that can still be used, and the timeout list is reset too.
void _free_all(kovra_service *kovra)
{
    huro_rb_node *node = rb_first_postorder(&kovra->sent_reports);
    while (node != nullptr) {
        huro_rb_node *next = rb_next_postorder(node);
        huro_free(_report_of(node));
        node = next;
    }
    huro_rb_root_init(&kovra->sent_reports, kovra->sent_reports.rb_cmp);
    INIT_LIST_HEAD(&kovra->sent_report_timeout_list);
}

}  // namespace

extern "C" {

const huro_type_info_t PReportHeader_struct_type = HURO_TI_STRUCT(PReportHeader, PReportHeader_struct_subtypes);

// Sequence numbers compare as plain unsigned values: after 2^32 reports of one service the order (and with it
// the early stop of the resend walk) breaks. At one report per second that is 136 years away.
int __kovra_report_cmp(const huro_rb_node *rb_node, const huro_rb_node *node, va_list args)
{
    // With a null node the key is the sequence number passed as the variadic argument, as
    // huro_rb_remove does for acks; otherwise it is the other node's seq. The result is positive
    // when the key is below this node's seq, negative above, zero on a match.
    const uint32_t key = node != nullptr ? _report_of(const_cast<huro_rb_node *>(node))->header.seq
                                         : va_arg(args, uint32_t);
    const uint32_t mine = _report_of(const_cast<huro_rb_node *>(rb_node))->header.seq;
    if (key < mine) return 1;
    if (key > mine) return -1;
    return 0;
}

void kovra_service_init(rtc_service_t *service, kovra_service *kovra)
{
    // Zeroing sets seq to 0, next_resend_should_at to 0 so the first timer step starts a resend
    // pass, and last_response_ts to 0, which the failover logic reads as a stopped clock.
    memset(kovra, 0, sizeof *kovra);
    // kovra_service_fini checks this comparator to tell whether the tree was ever set up.
    huro_rb_root_init(&kovra->sent_reports, __kovra_report_cmp);
    INIT_LIST_HEAD(&kovra->sent_report_timeout_list);
    kovra->service = service;
    // The domain manager exists only when domain_limit is set; if creation fails the service keeps
    // running without it and only a notice is logged.
    if (service != nullptr && service->domain_limit) {
        kovra->domain_manager_ = domain_manager_create(kovra, _resolve_kovra_server_callback);
        if (kovra->domain_manager_ == nullptr) RTC_LOG0(RTC_LOG_NOTICE, "domain manager init failed\n");
    }
}

void kovra_service_fini(rtc_service_t *service, kovra_service *kovra)
{
    (void)service;
    // A service whose start-up failed before the report service was set up has no comparator yet.
    if (kovra->sent_reports.rb_cmp != nullptr) _free_all(kovra);
    domain_manager_destroy(kovra->domain_manager_);
    // Cleared so a repeated fini does not pass the same pointer again.
    kovra->domain_manager_ = nullptr;
}

int kovra_service_send_report_data(kovra_service *kovra, uint32_t cid, kovra_report_type_t type,
                                   kovra_report_qos_t level, const char *report_name, const void *data, size_t len)
{
    // The MTU is at least 576, so the signed limit is positive.
    const long limit = (long)service_cfg_net_mtu() - KOVRA_PAYLOAD_MTU_OVERHEAD;
    // Oversized payloads fail with EMSGSIZE before anything is allocated or a sequence number is
    // taken.
    if (limit < 0 || len > (size_t)limit) {
        RTC_LOG0(RTC_LOG_WARNING, "msg too big msg=%s len=%d\n", report_name, (int)len);
        errno = EMSGSIZE;
        return -1;
    }
    // The payload is stored right after the struct, in report->data.
    auto *report = static_cast<kovra_report *>(huro_malloc(sizeof(kovra_report) + len));
    memset(report, 0, sizeof(kovra_report));
    report->report_name = report_name;
    report->header.type = (uint8_t)type;
    // Maps the level to an odd wire value: level 0 gives 1, level 1 gives 3, level 2 gives 5.
    report->header.qos = (uint8_t)((int)level * 2 + 1);
    report->header.seq = kovra->seq++;
    // sent_ts is wall-clock seconds carried in the header, while sent_at below is the tick that
    // resend age and expiry are measured against.
    report->header.sent_ts = (uint32_t)huro_time_sec();
    report->header.vid = kovra->service != nullptr ? kovra->service->vid : 0;
    report->header.cid = cid;
    report->sent_at = huro_tick_now();
    report->data_len = len;
    if (len > 0) memcpy(report->data, data, len);
    // Sent before insertion; the report stays stored whatever the first send did, so a resend pass
    // picks it up once it is old enough.
    _send_to_used(kovra, report);
    huro_rb_insert_node(&kovra->sent_reports, &report->node);
    RTC_LOG0(RTC_LOG_DEBUG, "send new seq=%u, report name=%s, len=%d\n", report->header.seq, report_name, (int)len);
    kovra->last_send_ts = report->sent_at;
    return 0;
}

void kovra_service_handle_report_response(rtc_service_t *service, kovra_service *kovra, const char *ip_str,
                                          const PReportHeader *header, const huro_ts_t *now_p)
{
    (void)service;
    // Any ack, even one for an unknown or already removed seq, restarts the failover clock, so a
    // server that answers is not abandoned.
    kovra->last_response_ts = *now_p;
    // A duplicate ack finds nothing to remove and only logs.
    huro_rb_node *node = huro_rb_remove(&kovra->sent_reports, nullptr, header->seq);
    if (node == nullptr) {
        RTC_LOG0(RTC_LOG_INFO, "No recent node for %u from %s\n", header->seq, ip_str != nullptr ? ip_str : "");
        return;
    }
    RTC_LOG0(RTC_LOG_DEBUG, "remove response report seq=%u\n", header->seq);
    huro_free(_report_of(node));
}

// Visitor for one report in a resend pass; a nonzero return ends the walk. sent_at is never
// updated on resend, so in seq order the first report too young to resend is followed only by
// younger ones.
int __rb_walk_send_report(huro_rb_node *node, void *arg)
{
    auto *walk = static_cast<resend_walk *>(arg);
    kovra_report *report = _report_of(node);
    const uint64_t age = walk->now - report->sent_at;
    if (age < KOVRA_RESEND_MIN_AGE_MS) {
        RTC_LOG0(RTC_LOG_DEBUG, "skip < 4s resend seq=%u\n", report->header.seq);
        return 1;
    }
    // Expired reports are only queued here, because erasing the node would break the huro_rb_next
    // call in the caller's loop; the caller frees them after the walk.
    if (age > KOVRA_REPORT_EXPIRE_MS) {
        list_add_tail(&report->link, &walk->kovra->sent_report_timeout_list);
        return 0;
    }
    if (walk->resent >= walk->max) {
        RTC_LOG0(RTC_LOG_DEBUG, "finish rb walk. count=%d, max=%d\n", (int)walk->resent, (int)walk->max);
        return 1;
    }
    _send_to_used(walk->kovra, report);
    walk->resent++;
    return 0;
}

void kovra_service_resend_reports(kovra_service *kovra, uint32_t max, const huro_ts_t *now_p)
{
    // Empty tree: no pass, and last_resend_ts stays as it was.
    if (kovra->sent_reports.rb_node == nullptr) return;
    // One clock read for the whole pass; it is the injectable monotonic tick.
    resend_walk walk{kovra, 0, max, huro_tick_now()};
    for (huro_rb_node *node = huro_rb_first(&kovra->sent_reports); node != nullptr; node = huro_rb_next(node))
        if (__rb_walk_send_report(node, &walk) != 0) break;
    // Second phase: each queued report is unlinked from the list and the tree, then freed.
    while (!list_empty(&kovra->sent_report_timeout_list)) {
        kovra_report *report = list_first_entry(&kovra->sent_report_timeout_list, kovra_report, link);
        list_del(&report->link);
        huro_rb_erase(&kovra->sent_reports, &report->node);
        RTC_LOG0(RTC_LOG_DEBUG, "delete timeout item, seq=%u, sent_at=%llu, now=%llu, elapsed_ms=%llu\n",
                 report->header.seq, (unsigned long long)report->sent_at, (unsigned long long)walk.now,
                 (unsigned long long)(walk.now - report->sent_at));
        huro_free(report);
    }
    // last_resend_ts takes the caller's time rather than the walk tick, and changes only when
    // something was resent.
    if (walk.resent > 0) {
        kovra->last_resend_ts = *now_p;
        RTC_LOG0(RTC_LOG_INFO, "Resent %u/%u reports\n", walk.resent, (unsigned)kovra->sent_reports.count);
    }
}

void kovra_service_timer_step(rtc_service_t *service, const huro_ts_t *now_p)
{
    kovra_service *kovra = &service->kovra;
    const huro_ts_t now = *now_p;
    if (service->used_kovra != nullptr) {
        // No outstanding reports: the failover clock is stopped.
        if (kovra->sent_reports.rb_node == nullptr) {
            kovra->last_response_ts = 0;
        } else if (kovra->last_response_ts == 0) {
            kovra->last_response_ts = now;
        } else if (now - kovra->last_response_ts >= KOVRA_FAILOVER_MS) {
            // With fewer than two servers there is nowhere to move, and the clock is only
            // restarted.
            if (service->kovra_servers.count >= 2) {
                struct list_head *next = service->used_kovra->node.next;
                // The server list is circular with a head sentinel, skipped to wrap from last to
                // first: with A, B, C and C in use, C's next is the head, so A is chosen.
                if (next == &service->kovra_servers.head) next = next->next;
                auto *server = list_entry(next, kovra_server, node);
                service->used_kovra = server;
                RTC_LOG0(RTC_LOG_INFO, "try next kovra:[%d]%s\n", (int)server->type, netc_get_addr_info(&server->addr));
                if (service->kovra_trans != nullptr) {
                    transport_disconnect(service->kovra_trans);
                    transport_connect_addr(service->kovra_trans, &server->addr);
                }
            }
            // Reset to 0 so the next step restarts the clock at its own time, giving the new
            // server a full failover period.
            kovra->last_response_ts = 0;
        }
    }
    // Resend cadence runs apart from failover; after init next_resend_should_at is 0, so the first
    // step always runs a pass.
    if (now >= kovra->next_resend_should_at) {
        kovra->next_resend_should_at = now + KOVRA_RESEND_INTERVAL_MS;
        kovra_service_resend_reports(kovra, KOVRA_RESEND_MAX_PER_PASS, now_p);
    }
}

void kovra_service_stop_failover_clock(rtc_service_t *service)
{
    // The next timer step that finds outstanding reports starts the clock again from that step's
    // time.
    service->kovra.last_response_ts = 0;
}

int service_kovra_servers_do(rtc_service_t *service, int max, kovra_server_cb_t func, int argc, ...)
{
    (void)max;
    if (argc < 0 || argc > kServersDoArgcMax) {
        errno = EINVAL;
        return -1;
    }
    uintptr_t argv[kServersDoArgcMax];
    va_list ap;
    va_start(ap, argc);
    // Each argument is read as uintptr_t, so callers must pass that type; _send_to_used casts the
    // report pointer.
    for (int i = 0; i < argc; ++i) argv[i] = va_arg(ap, uintptr_t);
    va_end(ap);
    // func runs once with the server in use, which may be null; argv is null when argc is 0. The
    // return value is 1 whatever func did.
    func(service, service->used_kovra, argc, argc > 0 ? argv : nullptr);
    return 1;
}

void __kovra_server_send_report(rtc_service_t *service, kovra_server *server, int argc, uintptr_t *argv)
{
    // argv[0] holds the report pointer. The result of service_send_kovra_report is dropped; the
    // report stays stored, so a later resend pass retries it.
    if (service == nullptr || server == nullptr || argc < 1 || argv == nullptr || argv[0] == 0) return;
    const auto *report = reinterpret_cast<const kovra_report *>(argv[0]);
#ifdef VELMO_TESTING
    if (s_test_send != nullptr) {
        s_test_send(server, report);
        return;
    }
#endif
    (void)service_send_kovra_report(service, &server->addr, report);
}

// Packs a report as a length prefix, the marshalled header and the payload. Headroom for the
// prefix is reserved first so it can be pushed in front once the total is known.
ssize_t marshal_kovra_marshal(huro_psb_t *psb, const kovra_report *report)
{
    if (psb == nullptr || report == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (huro_psb_reserve(psb, KOVRA_PACKET_LEN_SIZE) < 0) return -1;
    if (huro_marshal(&PReportHeader_struct_type, &report->header, psb) < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling PReportHeader_struct_type: %d\n", errno);
        return -1;
    }
    if (report->data_len > 0) {
        // The size limit keeps every payload within the transport's buffer; a miss here is a broken invariant.
        if (huro_psb_tailroom(psb) < report->data_len) {
            RTC_LOG0(RTC_LOG_ERROR, "Marshalling Kovra Report %s len=%u error: %d, aborted!\n", report->report_name,
                     (unsigned)report->data_len, ENOSPC);
            abort();
        }
        memcpy(huro_psb_put(psb, report->data_len), report->data, report->data_len);
    }
    uint8_t *len_p = huro_psb_push(psb, KOVRA_PACKET_LEN_SIZE);
    // The length counts the prefix itself, the header and the payload, cut to 16 bits.
    const uint16_t total = huro_encode_int16((uint16_t)huro_psb_len(psb));
    memcpy(len_p, &total, sizeof total);
    return (ssize_t)huro_psb_len(psb);
}

int kovra_handle_report_ack(rtc_service_t *service, const char *ip_str, huro_psb_t *psb, const huro_ts_t *now_p)
{
    PReportHeader header{};
    // A header that cannot be unmarshalled returns -1 with no state changed; a valid one restarts
    // the failover clock even when no report matches.
    if (huro_unmarshal(&PReportHeader_struct_type, &header, psb) < 0) return -1;
    kovra_service_handle_report_response(service, &service->kovra, ip_str, &header, now_p);
    return 0;
}

#ifdef VELMO_TESTING
void kovra_service_test_set_send(kovra_test_send_f f)
{
    // Passing null restores sending through the transport.
    s_test_send = f;
}
#endif

}  // extern "C"
