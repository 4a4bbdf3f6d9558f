/*
 * Keeps two server lists for the reports and picks the entry to use from each. Address servers
 * come from the configured and built-in lists and are resolved to addresses.
 * `service_try_next_kovra_lbs` steps through their addresses and reconnects `kovra_lbs_trans`. The
 * address-request client sends a `PGetReportAPAddrsReq` from there at each interval until an
 * access point has given a server. The answer's addresses, and the DNS answers for the report edge
 * names, enter `kovra_servers` through `service_add_kovra_server_ip_unique`. Both lists stay
 * ordered by descending type, and a higher type takes over `used_kovra` and reconnects
 * `kovra_trans`. All of this shares `service->rtc_kovra_lbs`, which
 * `service_rtc_kovra_lbs_server_new` must allocate before any request is sent or counted.
 */
#include "kovra/kovra_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "huro_dns.h"
#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_time.h"
#include "kovra_service.h"
#include "net_common.h"
#include "quon/ap_prot.h"
#include "quon_domain_manager.h"
#include "rtc_callback_queue.h"
#include "rtc_log.h"
#include "rtc_server_list.h"
#include "rtc_service_transport.h"

namespace {

// This is the address limit handed to every lookup; a callback that reports more than this treats
// the answer as empty.
constexpr size_t kResolveMaxAddrs = 8;
// Bounds the name comparison in `service_find_kovra_lbs_server_by_name`.
constexpr size_t kNameCompareMax = 129;
constexpr size_t kIpv4Len = 4;
constexpr size_t kIpv6Len = 16;
// "report_lbs_" and the 20 digits of the largest u64, well within the 49 characters allowed.
constexpr size_t kChannelTextMax = 49;

// Field descriptions for the huro typed routines. They drive init, fini, marshalling and
// unmarshalling of the request record, so they must match the struct's members.
const huro_type_info_t PGetReportAPAddrsReq_struct_subtypes[] = {
    HURO_TI_INT32(PGetReportAPAddrsReq, flag),
    HURO_TI_INT64(PGetReportAPAddrsReq, opid),
    HURO_TI_INT32(PGetReportAPAddrsReq, uid),
    HURO_TI_REF(PGetReportAPAddrsReq, key, &huro_dynamic_string_type),
    HURO_TI_REF(PGetReportAPAddrsReq, channel, &huro_dynamic_string_type),
    HURO_TI_REF(PGetReportAPAddrsReq, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

const huro_type_info_t PGetReportAPAddrsRes_struct_subtypes[] = {
    HURO_TI_INT32(PGetReportAPAddrsRes, code),
    HURO_TI_INT32(PGetReportAPAddrsRes, flag),
    HURO_TI_INT64(PGetReportAPAddrsRes, opid),
    HURO_TI_INT32(PGetReportAPAddrsRes, env_id),
    HURO_TI_INT32(PGetReportAPAddrsRes, cid),
    HURO_TI_INT32(PGetReportAPAddrsRes, uid),
    HURO_TI_INT64(PGetReportAPAddrsRes, server_ts),
    HURO_TI_REF(PGetReportAPAddrsRes, cname, &huro_dynamic_string_type),
    HURO_TI_REF(PGetReportAPAddrsRes, addresses, &ap_addr_info_v2_vector_type),
    HURO_TI_REF(PGetReportAPAddrsRes, detail, &i32_str_pair_vector_t_type),
    HURO_TI_END,
};

// A record that finishes itself.
template <typename T>
struct typed_record {
    // Calls `huro_init_typed_obj` on construction and `huro_fini_typed_obj` on destruction, so the
    // strings and vectors a record owns are released on every return path. Copying is deleted so
    // that fini runs only once per record.
    const huro_type_info_t *ti;
    T rec;
    explicit typed_record(const huro_type_info_t *t) : ti(t) { huro_init_typed_obj(ti, &rec); }
    ~typed_record() { huro_fini_typed_obj(ti, &rec); }
    typed_record(const typed_record &) = delete;
    typed_record &operator=(const typed_record &) = delete;
};

// A list whose head was never initialised has a null `next`. The cleanup and walk functions check
// this before touching the list.
bool _list_ready(const rtc_list_t *list)
{
    return list->head.next != nullptr;
}

bool _is_ip_type(server_type_t type)
{
    return type == SERVER_TYPE_DEF_IP || type == SERVER_TYPE_CFG_IP;
}

bool _is_name_type(server_type_t type)
{
    return type == SERVER_TYPE_DEF_NAME || type == SERVER_TYPE_CFG_NAME;
}

// Same family and address; the port does not count.
bool _same_ip(const huro_sk_addr_t *a, const huro_sk_addr_t *b)
{
    if (a->sa.sa_family != b->sa.sa_family) return false;
    if (a->sa.sa_family == AF_INET) return a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    if (a->sa.sa_family == AF_INET6) return memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// The per-source count that a report server of `type` belongs to, or none.
uint32_t *_count_of(rtc_service_t *service, server_type_t type)
{
    // Only access-point and DNS-name entries are counted; every other type returns null, so
    // callers skip the count.
    rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
    if (c == nullptr) return nullptr;
    if (type == SERVER_TYPE_QUON) return &c->kovra_cnt_from_quon;
    if (type == SERVER_TYPE_DEF_NAME) return &c->kovra_cnt_from_dns;
    return nullptr;
}

void _insert_by_type(rtc_list_t *list, struct list_head *node, server_type_t type,
                     server_type_t (*type_of)(struct list_head *))
{
    // Keeps the list in descending type order. The node goes in front of the first entry with a
    // lower type, or at the tail when there is none. For example, with types 3, 2, 2, 1, a new 2
    // lands after both 2s and before the 1, so equal types keep their arrival order.
    struct list_head *before = &list->head;
    struct list_head *pos;
    list_for_each(pos, &list->head)
    {
        if (type_of(pos) < type) {
            before = pos;
            break;
        }
    }
    list_add_tail(node, before);  // in front of `before`
    list->count++;
}

server_type_t _kovra_type_of(struct list_head *pos)
{
    return list_entry(pos, kovra_server, node)->type;
}

server_type_t _lbs_type_of(struct list_head *pos)
{
    return list_entry(pos, kovra_lbs_server, node)->type;
}

// `used_kovra` is set even without a transport; the reconnection happens only when one exists.
void _select_kovra(rtc_service_t *service, kovra_server *server)
{
    service->used_kovra = server;
    if (service->kovra_trans == nullptr) return;
    RTC_LOG0(RTC_LOG_INFO, "on select kovra server %d %s\n", (int)server->type, netc_get_addr_info(&server->addr));
    transport_disconnect(service->kovra_trans);
    transport_connect_addr(service->kovra_trans, &server->addr);
}

void _resolve_async(const char *name, uint16_t port, huro_mpq_func_argv_t f, uintptr_t argc, uintptr_t a0,
                    uintptr_t a1, const char *what)
{
    // A resolver installed in `netc_resolve_host_async` takes precedence over the UDP resolver. A
    // lookup that fails to start is only logged, and the function returns nothing.
    huro_resolve_host_async resolve =
        netc_resolve_host_async != nullptr ? netc_resolve_host_async : huro_udp_resolve_host_async;
    if (resolve(name, port, nullptr, kResolveMaxAddrs, huro_mpq_this(), f, argc, a0, a1) < 0)
        RTC_LOG0(RTC_LOG_WARNING, "[%s] resolve %s failed to start, err %d\n", what, netc_desensitize_ip_str(name),
                 errno);
}

bool _lbs_addr_valid(const rtc_kovra_lbs_server *c)
{
    // Checks that the selected entry has an address list and that the index is inside it, which
    // makes `addrs[index]` readable.
    return c != nullptr && c->used_kovra_lbs_server != nullptr &&
           c->used_kovra_lbs_server_addr_index < c->used_kovra_lbs_server->addrs_count &&
           c->used_kovra_lbs_server->addrs != nullptr;
}

bool _is_recent_opid(const rtc_kovra_lbs_server *c, uint64_t opid)
{
    // An opid of 0 never matches, so the zeroed slots of a fresh or reset opid ring cannot accept
    // an answer.
    if (opid == 0) return false;
    for (uint64_t sent : c->recent_opids)
        if (sent == opid) return true;
    return false;
}

}  // namespace

extern "C" {

const huro_type_info_t PGetReportAPAddrsReq_struct_type =
    HURO_TI_STRUCT(PGetReportAPAddrsReq, PGetReportAPAddrsReq_struct_subtypes);
const huro_type_info_t PGetReportAPAddrsRes_struct_type =
    HURO_TI_STRUCT(PGetReportAPAddrsRes, PGetReportAPAddrsRes_struct_subtypes);

/* ---------------------------------------------------------------- report address servers */

void service_add_static_kovra_lbs_servers(rtc_service_t *service)
{
    // Even without a service configuration, a present service still tries to pick an address
    // server from what it already holds.
    const predefine_ip_list_t *predef = service != nullptr ? service->predef_ips : nullptr;
    if (service == nullptr || predef == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "Check service or predef_ips failed\n");
        if (service != nullptr) service_try_next_kovra_lbs(service);
        return;
    }
    const local_ap_config_t *local = &service->cfg->local_ap;
    // In LocalOnly mode, the configured entries replace the built-in ones of the same kind.
    const bool local_only = local->is_set && local->mode == LocalOnly;
    // The domain limit skips every IP entry, configured and built-in alike, while the names below
    // are still added.
    if (service->domain_limit) {
        RTC_LOG0(RTC_LOG_DEBUG, "Domain limit is enabled, do not add predefine kovra lbs ips\n");
    } else {
        bool skip_builtin_ips = false;
        if (local->is_set) {
            for (int i = 0; i < local->ip_list_size && i < LOCAL_AP_LIST_MAX; ++i)
                service_add_kovra_lbs_server(service, local->ip_list[i], local->port, SERVER_TYPE_CFG_IP);
            skip_builtin_ips = local_only;
        }
        if (!skip_builtin_ips) {
            const predef_one_typed_sel_area_ips_t &ips = predef->default_ips_[ApIpType_kNormalIp];
            for (uint32_t i = 0; i < ips.ip_cnt; ++i)
                service_add_kovra_lbs_server(service, ips.ip_arr[i], KOVRA_LBS_DEFAULT_PORT, SERVER_TYPE_DEF_IP);
        }
    }
    bool skip_builtin_names = false;
    if (local->is_set) {
        for (int i = 0; i < local->domain_list_size && i < LOCAL_AP_LIST_MAX; ++i)
            service_add_kovra_lbs_server(service, local->domain_list[i], local->port, SERVER_TYPE_CFG_NAME);
        skip_builtin_names = local_only;
    }
    if (!skip_builtin_names) {
        const predef_one_typed_sel_area_domains_t &names = predef->default_domains_[ApDomainType_kNormalAp];
        for (uint32_t i = 0; i < names.domain_cnt; ++i)
            service_add_kovra_lbs_server(service, names.domain_arr[i], KOVRA_LBS_DEFAULT_PORT, SERVER_TYPE_DEF_NAME);
    }
    // Picks a server only after both lists are in place, so the first selection sees every entry.
    service_try_next_kovra_lbs(service);
}

kovra_lbs_server *service_add_kovra_lbs_server(rtc_service_t *service, const char *lbs_name, uint16_t port,
                                               server_type_t type)
{
    // Rejects a null name, a type that is neither IP nor name, and an entry with the same type and
    // name. The same text under another type is kept as a separate entry.
    if (lbs_name == nullptr) return nullptr;
    if (!_is_ip_type(type) && !_is_name_type(type)) {
        RTC_LOG0(RTC_LOG_ERROR, "Invalid kovra_lbs server type: %d\n", (int)type);
        return nullptr;
    }
    struct list_head *pos;
    list_for_each(pos, &service->kovra_lbs_servers.head)
    {
        kovra_lbs_server *lbs = list_entry(pos, kovra_lbs_server, node);
        if (lbs->type == type && lbs->name != nullptr && strcmp(lbs->name, lbs_name) == 0) {
            RTC_LOG0(RTC_LOG_ERROR, "Repeat kovra_lbs server: %s\n", netc_desensitize_ip_str(lbs_name));
            return nullptr;
        }
    }
    auto *lbs = static_cast<kovra_lbs_server *>(huro_calloc(1, sizeof(kovra_lbs_server)));
    INIT_LIST_HEAD(&lbs->node);
    lbs->type = type;
    lbs->port = port;
    lbs->name = huro_strdup(lbs_name);
    // IP entries are parsed at once into one address. Name entries are looked up only when the
    // network is up, and until then they have no addresses, so selection skips them.
    if (_is_ip_type(type)) {
        __kovra_lbs_server_set_addr_from_name(lbs);
    } else if (service_is_network_available()) {
        service_resolve_kovra_lbs_server_async(service, lbs);
    }
    _insert_by_type(&service->kovra_lbs_servers, &lbs->node, type, _lbs_type_of);
    RTC_LOG0(RTC_LOG_INFO, "add kovra_lbs %s\n", netc_desensitize_ip_str(lbs->name));
    return lbs;
}

int __kovra_lbs_server_set_addr_from_name(kovra_lbs_server *lbs)
{
    // On a parse failure the entry keeps its previous addresses and -1 is returned. On success the
    // old list is freed and replaced by exactly one address.
    huro_sk_addrinfo_t *info = lbs == nullptr ? nullptr : netc_udp_addrinfo_from_numeric(lbs->name, lbs->port);
    if (info == nullptr) return -1;
    huro_free(lbs->addrs);
    lbs->addrs = info;
    lbs->addrs_count = 1;
    return 0;
}

void service_resolve_kovra_lbs_server_async(rtc_service_t *service, kovra_lbs_server *lbs)
{
    (void)service;
    RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] resolve %s\n", netc_desensitize_ip_str(lbs->name));
    // Records when the lookup started.
    lbs->last_resolve_ts = huro_tick_now();
    // No extra arguments are passed, so the callback receives only the name, the count and the
    // address array.
    _resolve_async(lbs->name, lbs->port, __resolve_kovra_lbs_server_async_callback, 0, 0, 0, "kovra_lbs");
}

void __resolve_kovra_lbs_server_async_callback(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc,
                                               uintptr_t *argv)
{
    (void)queued_ts_p;
    // `argv` holds the looked-up name, the address count and the address array, which this
    // callback owns and frees at the end unless the entry adopts them.
    if (argc < 3) return;
    auto *name = reinterpret_cast<char *>(argv[0]);
    size_t count = (size_t)argv[1];
    auto *addrs = reinterpret_cast<huro_sk_addrinfo_t *>(argv[2]);
    // When the reference object is gone, nothing is updated, but the name and addresses are still
    // freed below.
    rtc_service_t *service = robj == HURO_REFOBJ_GONE ? nullptr : service_current();
    if (robj != HURO_REFOBJ_GONE && service == nullptr) RTC_LOG0(RTC_LOG_NOTICE, "No active service\n");
    kovra_lbs_server *lbs = service != nullptr && name != nullptr ? service_find_kovra_lbs_server_by_name(service, name)
                                                                  : nullptr;
    if (lbs != nullptr) {
        // An out-of-range count or a null array is treated as no answer. The entry's old addresses
        // are then dropped and a numeric parse of the name is tried instead.
        if (addrs == nullptr || count > kResolveMaxAddrs) count = 0;
        huro_free(lbs->addrs);
        lbs->addrs = nullptr;
        lbs->addrs_count = 0;
        if (count > 0) {
            lbs->addrs = addrs;
            lbs->addrs_count = count;
            // Clearing the local pointer hands the array to the entry, so the `huro_free` below
            // does not free it.
            addrs = nullptr;
            for (size_t i = 0; i < count; ++i)
                if (lbs->addrs[i].sk_addr.sa.sa_family == AF_INET6)
                    huro_mpq_set_ipv6_prefix_on_q(huro_mpq_this(), &lbs->addrs[i].sk_addr.in6.sin6_addr);
        } else {
            RTC_LOG0(RTC_LOG_WARNING, "No address for LBS %s, try parse directly\n", netc_desensitize_ip_str(name));
            if (__kovra_lbs_server_set_addr_from_name(lbs) == 0)
                RTC_LOG0(RTC_LOG_INFO, "Parsed LBS %s\n", netc_desensitize_ip_str(name));
            else
                RTC_LOG0(RTC_LOG_WARNING, "Failed to parse %s\n", netc_desensitize_ip_str(name));
        }
        // The index in use must stay below the entry's address count.
        rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
        // For example, if the index in use was 3 and the new answer holds 2 addresses, the index
        // goes back to 0.
        if (c != nullptr && c->used_kovra_lbs_server == lbs && c->used_kovra_lbs_server_addr_index >= lbs->addrs_count)
            c->used_kovra_lbs_server_addr_index = 0;
    }
    huro_free(name);
    huro_free(addrs);
}

kovra_lbs_server *service_find_kovra_lbs_server_by_name(rtc_service_t *service, const char *name)
{
    struct list_head *pos;
    list_for_each(pos, &service->kovra_lbs_servers.head)
    {
        kovra_lbs_server *lbs = list_entry(pos, kovra_lbs_server, node);
        // Matches by name alone, whatever the type, so the first entry in list order with that
        // name receives the answer.
        if (lbs->name != nullptr && strncmp(lbs->name, name, kNameCompareMax) == 0) return lbs;
    }
    RTC_LOG0(RTC_LOG_NOTICE, "No lbs for %s\n", netc_desensitize_ip_str(name));
    return nullptr;
}

void service_try_next_kovra_lbs(rtc_service_t *service)
{
    // Advances the address server in use. With none selected yet, it takes the first entry at
    // index 0. Otherwise it takes the next address of the same entry, and when that entry has no
    // more, the next entry in the ring that has addresses. A reconnection follows only when
    // something was chosen.
    rtc_kovra_lbs_server *c = service != nullptr ? service->rtc_kovra_lbs : nullptr;
    if (c == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] Check service(%p) or rtc_kovra_lbs null\n", (void *)service);
        return;
    }
    struct list_head *head = &service->kovra_lbs_servers.head;
    if (!_list_ready(&service->kovra_lbs_servers) || list_empty(head)) {
        RTC_LOG0(RTC_LOG_NOTICE, "[kovra_lbs] kovra_lbs server is empty\n");
        return;
    }
    kovra_lbs_server *used = c->used_kovra_lbs_server;
    bool select = false;
    if (used == nullptr) {
        used = c->used_kovra_lbs_server = list_first_entry(head, kovra_lbs_server, node);
        c->used_kovra_lbs_server_addr_index = 0;
        // The first entry is reconnected only if it already has addresses; otherwise it stays
        // recorded, with nothing connected yet.
        select = used->addrs_count > 0;
    } else if (used->addrs_count > 0 && c->used_kovra_lbs_server_addr_index + 1 < used->addrs_count) {
        c->used_kovra_lbs_server_addr_index++;
        select = true;
    } else {
        // For example, with entry A on index 1 of 2 addresses, the index goes back to 0 and the
        // walk looks for the next entry after A with addresses.
        c->used_kovra_lbs_server_addr_index = 0;
        if (service->kovra_lbs_servers.count > 1) {
            // Walks the circular list from the entry after the current one back round to it,
            // skipping the head. If no other entry has addresses, the current entry stays in use
            // at index 0 and is not reconnected.
            for (struct list_head *pos = used->node.next; pos != &used->node; pos = pos->next) {
                if (pos == head) continue;
                kovra_lbs_server *lbs = list_entry(pos, kovra_lbs_server, node);
                if (lbs->addrs_count == 0) continue;
                c->used_kovra_lbs_server = lbs;
                select = true;
                break;
            }
        }
        if (!select) RTC_LOG0(RTC_LOG_NOTICE, "[kovra_lbs] no other server addrs\n");
    }
    if (!select) return;
    const kovra_lbs_server *lbs = c->used_kovra_lbs_server;
    RTC_LOG0(RTC_LOG_INFO, "Choose kovra lbs server %s\n",
             netc_get_addr_info(&lbs->addrs[c->used_kovra_lbs_server_addr_index].sk_addr));
    service_on_select_kovra_lbs_server(service);
}

void service_on_select_kovra_lbs_server(rtc_service_t *service)
{
    rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
    if (c == nullptr || c->used_kovra_lbs_server == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "[kovra_lbs] used_lbs is null\n");
        return;
    }
    if (!_lbs_addr_valid(c)) {
        RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] No avaliable kovra lbs server\n");
        return;
    }
    const kovra_lbs_server *lbs = c->used_kovra_lbs_server;
    // The address is copied so that the reconnection below does not depend on the entry's array.
    const huro_sk_addr_t addr = lbs->addrs[c->used_kovra_lbs_server_addr_index].sk_addr;
    RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] on select server %d %s %s\n", (int)lbs->type,
             netc_desensitize_ip_str(lbs->name), netc_get_addr_info(&addr));
    // A new address starts with a fresh request count.
    c->try_counter = 0;
    if (service->kovra_lbs_trans == nullptr) return;
    transport_disconnect(service->kovra_lbs_trans);
    transport_connect_addr(service->kovra_lbs_trans, &addr);
}

void kovra_lbs_server_delete(rtc_service_t *service, kovra_lbs_server *lbs)
{
    (void)service;
    if (lbs == nullptr) return;
    huro_free(lbs->name);
    huro_free(lbs->addrs);
    huro_free(lbs);
}

void service_cleanup_kovra_lbs_servers(rtc_service_t *service)
{
    if (service->rtc_kovra_lbs != nullptr) {
        // The selection is cleared before the entries are freed, so `used_kovra_lbs_server` never
        // points at freed memory.
        service->rtc_kovra_lbs->used_kovra_lbs_server = nullptr;
        service->rtc_kovra_lbs->used_kovra_lbs_server_addr_index = 0;
    }
    if (!_list_ready(&service->kovra_lbs_servers)) return;
    while (!list_empty(&service->kovra_lbs_servers.head)) {
        kovra_lbs_server *lbs = list_first_entry(&service->kovra_lbs_servers.head, kovra_lbs_server, node);
        list_del(&lbs->node);
        service->kovra_lbs_servers.count--;
        kovra_lbs_server_delete(service, lbs);
    }
}

const huro_sk_addr_t *service_kovra_lbs_cur_addr(rtc_service_t *service)
{
    rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
    if (c == nullptr) return nullptr;
    // An invalid selection gets one attempt to advance before null is returned.
    if (!_lbs_addr_valid(c)) service_try_next_kovra_lbs(service);
    if (!_lbs_addr_valid(c)) return nullptr;
    return &c->used_kovra_lbs_server->addrs[c->used_kovra_lbs_server_addr_index].sk_addr;
}

/* ---------------------------------------------------------------- report servers */

void service_add_static_kovra_servers(rtc_service_t *service)
{
    service_do_kovra_dns_res(service);
}

void service_do_kovra_dns_res(rtc_service_t *service)
{
    const predefine_ip_list_t *predef = service->predef_ips;
    if (predef == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra] Check predef_ips null\n");
        return;
    }
    const huro_ts_t now = huro_tick_now();
    // Stamps the start of the lookup, which `service_kovra_resolve_report_edges_if_none` uses to
    // space out further attempts.
    if (service->rtc_kovra_lbs != nullptr) service->rtc_kovra_lbs->edge_resolve_ts = now;
    const predef_one_typed_sel_area_domains_t &edges = predef->default_domains_[ApDomainType_kReportEdgeAp];
    for (uint32_t i = 0; i < edges.domain_cnt; ++i) {
        RTC_LOG0(RTC_LOG_INFO, "[kovra] resolve host_name %s\n", edges.domain_arr[i]);
        // Passes two extra arguments, the source type and the start time, so the callback receives
        // five values.
        _resolve_async(edges.domain_arr[i], KOVRA_SERVER_PORT, __resolve_kovra_server_async_callback, 2,
                       (uintptr_t)SERVER_TYPE_DEF_NAME, (uintptr_t)now, "kovra");
    }
}

void __resolve_kovra_server_async_callback(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc,
                                           uintptr_t *argv)
{
    (void)queued_ts_p;
    if (argc < 5) return;
    auto *name = reinterpret_cast<char *>(argv[0]);
    size_t count = (size_t)argv[1];
    auto *addrs = reinterpret_cast<huro_sk_addrinfo_t *>(argv[2]);
    const auto type = (server_type_t)argv[3];
    const auto start = (huro_ts_t)argv[4];
    // An out-of-range count or a null array counts as an empty answer, so no address is added.
    if (addrs == nullptr || count > kResolveMaxAddrs) count = 0;
    RTC_LOG0(RTC_LOG_INFO, "[kovra] resolve callback host_name %s, count %zu\n", name != nullptr ? name : "", count);
    rtc_service_t *service = robj == HURO_REFOBJ_GONE ? nullptr : service_current();
    if (robj != HURO_REFOBJ_GONE && service == nullptr) RTC_LOG0(RTC_LOG_NOTICE, "No active service\n");
    if (service != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            const huro_sk_addr_t *addr = &addrs[i].sk_addr;
            if (addr->sa.sa_family == AF_INET6)
                huro_mpq_set_ipv6_prefix_on_q(huro_mpq_this(), &addr->in6.sin6_addr);
            service_add_kovra_server_ip_unique(service, addr, addrs[i].sk_addr_len, type);
        }
        // The lookup time is recorded only when an address came back, and it is measured from the
        // stamp taken when the lookups started.
        if (count > 0) service->kovra.resolve_kovra_dns_duration = (uint32_t)(huro_tick_now() - start);
    }
    huro_free(name);
    huro_free(addrs);
}

int service_add_kovra_server_ip_unique(rtc_service_t *service, const huro_sk_addr_t *addr, socklen_t addr_len,
                                       server_type_t type)
{
    // Matches by address and family only, so the same address with another port is not added
    // twice.
    kovra_server *entry = nullptr;
    struct list_head *pos;
    list_for_each(pos, &service->kovra_servers.head)
    {
        kovra_server *k = list_entry(pos, kovra_server, node);
        if (_same_ip(&k->addr, addr)) {
            entry = k;
            break;
        }
    }
    // Marks an existing entry as also found by DNS, even when its type stays unchanged.
    if (entry != nullptr && type == SERVER_TYPE_DEF_NAME) entry->found_by_dns = true;
    if (entry != nullptr) {
        // Re-typing only ever raises an entry: a lower source (a DNS answer for an address an access point gave)
        // must neither demote it nor leave the per-source counts behind the list.
        if (entry->type >= type) return 0;
        list_del(&entry->node);
        service->kovra_servers.count--;
        // The count of the old type is decremented before the new type's count is incremented
        // below, which keeps each count equal to its entries in the list.
        if (uint32_t *old = _count_of(service, entry->type); old != nullptr && *old > 0) --*old;
    } else {
        entry = static_cast<kovra_server *>(huro_calloc(1, sizeof(kovra_server)));
        INIT_LIST_HEAD(&entry->node);
        entry->addr = *addr;
        entry->sk_addr_len = addr_len;
        entry->found_by_dns = type == SERVER_TYPE_DEF_NAME;
    }
    entry->type = type;
    _insert_by_type(&service->kovra_servers, &entry->node, type, _kovra_type_of);
    if (uint32_t *count = _count_of(service, type); count != nullptr) ++*count;
    RTC_LOG0(RTC_LOG_INFO, "add server type %d %s\n", (int)type, netc_get_addr_info(&entry->addr));
    // Switches only to a strictly higher type. An equal type keeps the current server, so entries
    // of the same source do not cause reconnections.
    if (service->used_kovra != nullptr && service->used_kovra->type >= type) return 0;
    if (service->used_kovra == nullptr)
        RTC_LOG0(RTC_LOG_INFO, "Used kovra is NULL, select a new kovra server\n");
    else
        RTC_LOG0(RTC_LOG_INFO, "Select a high priority kovra server\n");
    _select_kovra(service, entry);
    return 0;
}

void kovra_server_delete(rtc_service_t *service, kovra_server *kovra)
{
    (void)service;
    huro_free(kovra);
}

void service_cleanup_kovra_servers(rtc_service_t *service)
{
    service->used_kovra = nullptr;
    // Also zeroes the whole address-request client state: the selection, the counts, the opid ring
    // and `try_counter`. A later check then starts requesting again.
    if (service->rtc_kovra_lbs != nullptr) rtc_kovra_lbs_server_init(service, service->rtc_kovra_lbs);
    if (!_list_ready(&service->kovra_servers)) return;
    while (!list_empty(&service->kovra_servers.head)) {
        kovra_server *k = list_first_entry(&service->kovra_servers.head, kovra_server, node);
        list_del(&k->node);
        service->kovra_servers.count--;
        kovra_server_delete(service, k);
    }
}

const huro_sk_addr_t *service_kovra_used_addr(rtc_service_t *service)
{
    return service->used_kovra != nullptr ? &service->used_kovra->addr : nullptr;
}

void service_kovra_servers_drop_learned(rtc_service_t *service)
{
    if (!_list_ready(&service->kovra_servers)) return;
    struct list_head *pos;
    struct list_head *next;
    list_for_each_safe(pos, next, &service->kovra_servers.head)
    {
        kovra_server *k = list_entry(pos, kovra_server, node);
        if (_is_ip_type(k->type)) continue;
        if (uint32_t *count = _count_of(service, k->type); count != nullptr && *count > 0) --*count;
        if (service->used_kovra == k) service->used_kovra = nullptr;
        list_del(&k->node);
        service->kovra_servers.count--;
        kovra_server_delete(service, k);
    }
}

void service_kovra_resolve_report_edges_if_none(rtc_service_t *service)
{
    const rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
    // Nothing is done once a DNS-name entry is counted.
    if (c == nullptr || c->kovra_cnt_from_dns != 0) return;
    // A find that an answer had already given stays an answer's server (and counts as one); looking the names
    // up again would only find it again.
    if (_list_ready(&service->kovra_servers)) {
        struct list_head *pos;
        list_for_each(pos, &service->kovra_servers.head)
        {
            if (list_entry(pos, kovra_server, node)->found_by_dns) return;
        }
    }
    // The timer asks on every tick; a lookup that keeps failing must not run twice a second.
    const huro_ts_t now = huro_tick_now();
    if (c->edge_resolve_ts != 0 && now - c->edge_resolve_ts < service->resolve_dns_interval) return;
    service_do_kovra_dns_res(service);
}

void service_kovra_servers_reset(rtc_service_t *service)
{
    service_cleanup_kovra_servers(service);
    service_do_kovra_dns_res(service);
}

/* ---------------------------------------------------------------- address-request client */

void service_rtc_kovra_lbs_server_new(rtc_service_t *service)
{
    service->rtc_kovra_lbs = static_cast<rtc_kovra_lbs_server *>(huro_calloc(1, sizeof(rtc_kovra_lbs_server)));
}

void rtc_kovra_lbs_server_init(rtc_service_t *service, rtc_kovra_lbs_server *rtc_lbs)
{
    (void)service;
    if (rtc_lbs != nullptr) memset(rtc_lbs, 0, sizeof *rtc_lbs);
}

void service_rtc_kovra_lbs_server_delete(rtc_service_t *service)
{
    huro_free(service->rtc_kovra_lbs);
    service->rtc_kovra_lbs = nullptr;
}

void rtc_kovra_lbs_get_kovra_addr(rtc_service_t *service, rtc_kovra_lbs_server *rtc_lbs)
{
    // The first call stamps the request time even when no request can be sent, so the periodic
    // check waits a full interval from that first attempt.
    if (rtc_lbs != nullptr && rtc_lbs->join_sent_ts == 0) rtc_lbs->join_sent_ts = huro_tick_now();
    if (!service_can_join_kovra_lbs(service)) return;
    if (rtc_lbs == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "[kovra_lbs] check rtc_lbs null\n");
        return;
    }
    // The first address gets 3 requests; each later one 4, as the counter passes 3 before it moves.
    if (++rtc_lbs->try_counter > KOVRA_LBS_TRIES_PER_ADDR) service_try_next_kovra_lbs(service);
    if (!_lbs_addr_valid(rtc_lbs)) {
        RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] no avaliable kovra_lbs server, lbs=%p\n",
                 (void *)rtc_lbs->used_kovra_lbs_server);
        return;
    }
    const predefine_ip_list_t *predef = service->predef_ips;
    if (predef == nullptr || predef->area_code_name_ == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] Check area_name failed\n");
        return;
    }
    // The destination is copied before the request is built.
    const huro_sk_addr_t dst = rtc_lbs->used_kovra_lbs_server->addrs[rtc_lbs->used_kovra_lbs_server_addr_index].sk_addr;
    typed_record<PGetReportAPAddrsReq> req(&PGetReportAPAddrsReq_struct_type);
    req.rec.flag = AP_ADDRESS_TYPE_REPORT;
    // The opid is the current time in milliseconds, and the channel text is the prefix followed by
    // that opid, so each request has its own.
    req.rec.opid = huro_time_ms();
    req.rec.uid = 0;
    huro_dynamic_string_strcpy(&req.rec.key, service->app_id != nullptr ? service->app_id : "");
    char channel[kChannelTextMax + 1];
    snprintf(channel, sizeof channel, KOVRA_LBS_CHANNEL_PREFIX "%" PRIu64, req.rec.opid);
    huro_dynamic_string_strcpy(&req.rec.channel, channel);
    i32_str_pair_t area{};
    area.i32 = AP_DETAIL_KEY_AREA;
    huro_dynamic_string_strcpy(&area.str, predef->area_code_name_);
    huro_dynamic_array_add_elems(&req.rec.detail, &area, sizeof area, 1);  // the vector takes the string over
    ____service_send_typed_req(service, service->kovra_lbs_trans, &dst, AP_SERVER_TYPE, AP_URI_GET_REPORT_AP_ADDRS_REQ,
                               &PGetReportAPAddrsReq_struct_type, "PGetReportAPAddrsReq", &req.rec);
    RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] send PGetReportAPAddrsReq\n");
    // Stores the opid in a ring of the last `KOVRA_LBS_RECENT_OPIDS` requests, so a late answer to
    // an earlier request is still accepted.
    rtc_lbs->recent_opids[rtc_lbs->recent_opid_next++ % KOVRA_LBS_RECENT_OPIDS] = req.rec.opid;
    // Restamps after sending, so the next request is due one interval from now.
    rtc_lbs->join_sent_ts = huro_tick_now();
}

void service_check_rtc_kovra_lbs_res(rtc_service_t *service, const huro_ts_t *now_p, bool net_is_down)
{
    rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
    // Requests stop while the network is down and once any access-point server is counted.
    if (net_is_down || c == nullptr || c->kovra_cnt_from_quon != 0) return;
    if (*now_p - c->join_sent_ts >= KOVRA_LBS_REQUEST_INTERVAL_MS) rtc_kovra_lbs_get_kovra_addr(service, c);
}

void handle_PGetReportAPAddrsRes_packet(rtc_service_t *service, const char *ip_str, uint16_t server_type,
                                        huro_psb_t *psb, const huro_ts_t *now_p)
{
    (void)server_type;
    typed_record<PGetReportAPAddrsRes> res(&PGetReportAPAddrsRes_struct_type);
    // The record is decoded before the parameter check, and `typed_record` frees it on every
    // return.
    if (huro_unmarshal(&PGetReportAPAddrsRes_struct_type, &res.rec, psb) < 0) {
        RTC_LOG0(RTC_LOG_WARNING, "Unmarshalling PGetReportAPAddrsRes err: %d\n", errno);
        return;
    }
    if (service == nullptr || now_p == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] Check param null\n");
        return;
    }
    const PGetReportAPAddrsRes &r = res.rec;
    // The code is logged both as received and as its value modulo 10000.
    RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] Recv Addr res, code=%u/%u\n", r.code, r.code % 10000);
    if (r.flag != AP_ADDRESS_TYPE_REPORT) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] res address type is not report\n");
        return;
    }
    // An answer redirects every later report, so it must answer one of our recent requests (the servers echo
    // opid).
    rtc_kovra_lbs_server *c = service->rtc_kovra_lbs;
    if (c == nullptr || !_is_recent_opid(c, r.opid)) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] answer opid=%llu does not match the request, ignored\n",
                 (unsigned long long)r.opid);
        return;
    }
    // A nonzero code is logged and passed on as a service error. `try_counter` is not reset, so
    // retries continue as before.
    if (r.code != 0) {
        char cname[kChannelTextMax + 16];
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] flag=%u opid=%llu env_id=%u cid=%u uid=%u ts=%llu cname=%s\n", r.flag,
                 (unsigned long long)r.opid, r.env_id, r.cid, r.uid, (unsigned long long)r.server_ts,
                 huro_dynamic_string_strcpy_out(cname, sizeof cname, &r.cname));
        service_on_error(service, nullptr, ap_res_code_2_velmo_code(r.code), "GetReportAPAddrError");
        return;
    }
    if (r.addresses.count == 0) {
        RTC_LOG0(RTC_LOG_WARNING, "[kovra_lbs] res address is empty\n");
        return;
    }
    // A usable answer resets the request count for the current address.
    c->try_counter = 0;
    RTC_LOG0(RTC_LOG_INFO, "[kovra_lbs] Succeed on Kovra LBS %s, n_addr %u.\n",
             netc_desensitize_ip_str(ip_str != nullptr ? ip_str : ""), (unsigned)r.addresses.count);
    const auto *addrs = static_cast<const ap_addr_info_v2 *>(r.addresses.values);
    for (uint16_t i = 0; i < r.addresses.count; ++i) {
        const quon_bytes_t &ip = addrs[i].ip;
        huro_sk_addr_t sk{};
        // The address family follows the byte length: 4 bytes give IPv4 and 16 give IPv6, both on
        // `KOVRA_SERVER_PORT`. Any other length is skipped.
        if (ip.count == kIpv4Len && ip.values != nullptr) {
            sk.in.sin_family = AF_INET;
            sk.in.sin_port = htons(KOVRA_SERVER_PORT);
            memcpy(&sk.in.sin_addr, ip.values, kIpv4Len);
        } else if (ip.count == kIpv6Len && ip.values != nullptr) {
            sk.in6.sin6_family = AF_INET6;
            sk.in6.sin6_port = htons(KOVRA_SERVER_PORT);
            memcpy(&sk.in6.sin6_addr, ip.values, kIpv6Len);
        } else {
            RTC_LOG0(RTC_LOG_NOTICE, "[kovra_lbs] Invalid addr_len=%d\n", (int)ip.count);
            continue;
        }
        // Under the domain limit, the address goes to the domain manager instead of being added
        // here.
        if (service->domain_limit) {
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(sk.sa.sa_family, ip.values, text, sizeof text) != nullptr)
                domain_manager_resolve_by_ip_async(service->kovra.domain_manager_, text, KOVRA_SERVER_PORT, nullptr);
            continue;
        }
        // Added as an access-point server, which raises `kovra_cnt_from_quon` and so stops further
        // address requests.
        service_add_kovra_server_ip_unique(service, &sk, huro_sk_addr_len(&sk), SERVER_TYPE_QUON);
    }
}

}  // extern "C"
