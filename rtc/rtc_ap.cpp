/*
 * Keeps the service's list of access-point servers, built from configured and predefined addresses
 * and names and ordered by server type, resolves names on the current message queue, and moves the
 * common transport and the channels when the addresses of the access point in use change. It also
 * sends the in-call address request to the access point and handles the replies, passing returned
 * addresses and their tickets to the zyn manager. service_set_local_ap_config rebuilds all server
 * lists from the local configuration and rejoins the channels; rtc_ap_units_install registers it
 * as the apply hook.
 */
#include "rtc_ap.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "huro_time.h"
#include "kovra/kovra_server.h"
#include "net_common.h"
#include "quon/ap_prot.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"
#include "rtc_param_helper.h"
#include "rtc_server_list.h"
#include "rtc_service_transport.h"
#include "zyn/zyn_manager.h"

namespace {

// ap_zyn_port adds the last decimal digit of the given port to one of these bases.
constexpr uint16_t kZynPortBase = 9130;
constexpr uint16_t kZynTlsPortBase = 9136;

// A decoded record that finishes itself.
template <typename T>
struct typed_record {
    const huro_type_info_t *ti;
    T rec;
    // Initialises the record on construction and finishes it on destruction, so every return path
    // of a handler releases what was decoded; copying is deleted so the finish runs once.
    explicit typed_record(const huro_type_info_t *t) : ti(t) { huro_init_typed_obj(ti, &rec); }
    ~typed_record() { huro_fini_typed_obj(ti, &rec); }
    typed_record(const typed_record &) = delete;
    typed_record &operator=(const typed_record &) = delete;
};

// Copies s into buf of `size` bytes and returns what huro_dynamic_string_strcpy_out gives back.
char *_text(const quon_string_t *s, char *buf, size_t size)
{
    return huro_dynamic_string_strcpy_out(buf, size, s);
}

// "a.b.c.d" of a 4-byte address field; false for any other length.
bool _ipv4_text(const quon_bytes_t *ip, char *buf, size_t size)
{
    // Also rejects a null value pointer before inet_ntop reads four bytes.
    if (ip->count != 4 || ip->values == nullptr) return false;
    return inet_ntop(AF_INET, ip->values, buf, (socklen_t)size) != nullptr;
}

void _free_resolve_reply(char *name, huro_sk_addrinfo_t *addrs)
{
    huro_free(name);
    huro_free(addrs);
}

// Two cases: ap is the one in use and its addresses changed, or ap outranks the one in use and
// takes its place. When ap is the one in use the second test is false, and with nothing in use
// nothing is selected.
void _select_if_used(rtc_service_t *service, ap_server *ap)
{
    // The addresses of the access point in use were replaced: the transports follow the one now at the
    // index (nothing moves when it is the same address).
    if (service->used_ap == ap) {
        // An index lost with the old addresses falls back to the first new address.
        if (service->used_ap_addr_index == AP_ADDR_INDEX_NONE || service->used_ap_addr_index >= ap->addrs_count)
            service->used_ap_addr_index = 0;
        service_on_select_ap_server(service);
    }
    // A higher type is the higher priority; the new access point starts at its first address.
    if (service->used_ap != nullptr && service->used_ap->type < ap->type) {
        RTC_LOG0(RTC_LOG_NOTICE, "[ap] use high priority ap %s\n", netc_desensitize_ip_str(ap->name));
        service->used_ap = ap;
        service->used_ap_addr_index = 0;
        service_on_select_ap_server(service);
    }
}

template <typename F, typename... Args>
void _step(F f, Args... args)
{
    if (f != nullptr) f(args...);
}

}  // namespace

extern "C" {

// Adds configured IPs, predefined IPs, configured names and then predefined names; domain_limit
// skips both IP groups and LocalOnly skips both predefined groups. Each entry's place in the list
// follows its type, not this order.
void service_add_static_ap_servers(rtc_service_t *service)
{
    const predefine_ip_list_t *predef = service->predef_ips;
    const local_ap_config_t *local = &service->cfg->local_ap;
    const bool local_only = local->is_set && local->mode == LocalOnly;
    if (predef == nullptr) RTC_LOG0(RTC_LOG_ERROR, "[ap_server] check predef_ips failed\n");

    // Only the IP groups are skipped; names are still added below.
    if (service->domain_limit) {
        RTC_LOG0(RTC_LOG_DEBUG, "[ap_server] domain limit enabled, skip predefine ips\n");
    } else {
        if (local->is_set)
            for (int i = 0; i < local->ip_list_size && i < LOCAL_AP_LIST_MAX; ++i)
                service_add_ap_server(service, local->ip_list[i], local->port, SERVER_TYPE_CFG_IP);
        // Only the normal IP set of the predefined list is used.
        if (!local_only && predef != nullptr) {
            const predef_one_typed_sel_area_ips_t &ips = predef->default_ips_[ApIpType_kNormalIp];
            for (uint32_t i = 0; i < ips.ip_cnt; ++i)
                service_add_ap_server(service, ips.ip_arr[i], AP_DEFAULT_PORT, SERVER_TYPE_DEF_IP);
        }
    }
    // Configured names are added whether or not domain_limit is set.
    if (local->is_set) {
        for (int i = 0; i < local->domain_list_size && i < LOCAL_AP_LIST_MAX; ++i)
            service_add_ap_server(service, local->domain_list[i], local->port, SERVER_TYPE_CFG_NAME);
        if (local_only) return;
    }
    if (predef != nullptr) {
        const predef_one_typed_sel_area_domains_t &names = predef->default_domains_[ApDomainType_kNormalAp];
        for (uint32_t i = 0; i < names.domain_cnt; ++i)
            service_add_ap_server(service, names.domain_arr[i], AP_DEFAULT_PORT, SERVER_TYPE_DEF_NAME);
    }
}

// Rejects a null name and a name already listed with the same type (the same name under another
// type is allowed). before ends at the first entry of a lower type, or the list head when there is
// none, so the list runs from high to low type and equal types keep the order they were added in.
ap_server *service_add_ap_server(rtc_service_t *service, const char *name, uint16_t port, server_type_t type)
{
    if (name == nullptr) return nullptr;
    struct list_head *before = &service->ap_servers.head;
    struct list_head *pos;
    list_for_each(pos, &service->ap_servers.head)
    {
        ap_server *ap = list_entry(pos, ap_server, node);
        if (ap->type == type && ap->name != nullptr && strcmp(ap->name, name) == 0) {
            RTC_LOG0(RTC_LOG_CRIT, "Repeat ap server: %s\n", netc_desensitize_ip_str(name));
            return nullptr;
        }
        if (before == &service->ap_servers.head && ap->type < type) before = pos;
    }
    auto *ap = static_cast<ap_server *>(huro_calloc(1, sizeof(ap_server)));
    INIT_LIST_HEAD(&ap->node);
    ap->type = type;
    ap->port = port;
    switch (type) {
        case SERVER_TYPE_DEF_IP:
        case SERVER_TYPE_CFG_IP:
            ap->name = huro_strdup(name);
            // IP entries get their single address now; a failed parse leaves the entry listed
            // without addresses.
            __ap_set_addr_from_name(ap);
            break;
        case SERVER_TYPE_DEF_NAME:
        case SERVER_TYPE_CFG_NAME:
            ap->name = huro_strdup(name);
            // Without network a name entry has no addresses until it is resolved later.
            if (service_is_network_available()) service_resolve_ap_async(service, ap);
            break;
        default:
            RTC_LOG0(RTC_LOG_CRIT, "Invalid ap type: %d\n", (int)type);
            ap_server_destroy(ap);
            return nullptr;
    }
    list_add_tail(&ap->node, before);  // in front of `before`
    service->ap_servers.count++;
    RTC_LOG0(RTC_LOG_NOTICE, "add ap %s\n", netc_desensitize_ip_str(ap->name));
    return ap;
}

int __ap_set_addr_from_name(ap_server *ap)
{
    // Replaces any previous addresses with exactly one; on failure the entry keeps what it had.
    huro_sk_addrinfo_t *info = ap == nullptr ? nullptr : netc_udp_addrinfo_from_numeric(ap->name, ap->port);
    if (info == nullptr) return -1;
    huro_free(ap->addrs);
    ap->addrs = info;
    ap->addrs_count = 1;
    return 0;
}

void service_resolve_ap_async(rtc_service_t *service, ap_server *ap)
{
    (void)service;
    // The time is recorded even when the resolve fails to start.
    ap->last_resolve_ts = huro_tick_now();
    // The resolver copies the name and allocates the results; its reply finds the entry again by name.
    // The service start-up has set the resolver.
    const huro_resolve_host_async resolve = netc_resolve_host_async;
    // The reply is posted to this thread's message queue and handled by
    // __resolve_ap_async_callback.
    if (resolve == nullptr ||
        resolve(ap->name, ap->port, nullptr, AP_RESOLVE_MAX_ADDRS, huro_mpq_this(), __resolve_ap_async_callback, 0) < 0)
        RTC_LOG0(RTC_LOG_WARNING, "[ap] resolve %s failed to start, err %d\n", netc_desensitize_ip_str(ap->name),
                 errno);
}

void __resolve_ap_async_callback(const huro_ts_t *queued_ts_p, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    (void)queued_ts_p;
    // argv holds the resolved name, the address count and the address array; every path frees name
    // and addrs unless the array was handed to an entry.
    if (argc < 3) return;
    auto *name = reinterpret_cast<char *>(argv[0]);
    size_t count = (size_t)argv[1];
    auto *addrs = reinterpret_cast<huro_sk_addrinfo_t *>(argv[2]);
    // The owning object is gone: only the reply's memory is released.
    if (robj == HURO_REFOBJ_GONE) {
        _free_resolve_reply(name, addrs);
        return;
    }
    rtc_service_t *service = service_current();
    if (service == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "[ap] No active service\n");
        _free_resolve_reply(name, addrs);
        return;
    }
    // A missing array or an oversized count is treated as no addresses.
    if (addrs == nullptr || count > AP_RESOLVE_MAX_ADDRS) count = 0;
    RTC_LOG0(RTC_LOG_CRIT, "[ap] resolve callback host_name %s, count %zu\n", netc_desensitize_ip_str(name), count);
    ap_server *ap = name != nullptr ? service_find_ap_by_name(service, name) : nullptr;
    if (ap == nullptr) {
        _free_resolve_reply(name, addrs);
        return;
    }
    // The old addresses are dropped in both branches below.
    huro_free(ap->addrs);
    ap->addrs = nullptr;
    ap->addrs_count = 0;
    if (count > 0) {
        ap->addrs = addrs;
        ap->addrs_count = count;
        // The entry now owns the array, so the final free releases only the name.
        addrs = nullptr;
        for (size_t i = 0; i < count; ++i) {
            RTC_LOG0(RTC_LOG_CRIT, "[ap] dns resolve addrs[%zu] is %s\n", i, netc_get_addr_info(&ap->addrs[i].sk_addr));
            // Each IPv6 result also sets the IPv6 prefix of the message queue.
            if (ap->addrs[i].sk_addr.sa.sa_family == AF_INET6)
                huro_mpq_set_ipv6_prefix_on_q(huro_mpq_this(), &ap->addrs[i].sk_addr.in6.sin6_addr);
        }
        // Only a successful resolve moves the transports or switches to a higher-priority access
        // point.
        _select_if_used(service, ap);
    } else {
        RTC_LOG0(RTC_LOG_WARNING, "[ap] No address for AP %s, try parse directly\n", netc_desensitize_ip_str(name));
        // A name that is a numeric address still yields one address this way.
        if (__ap_set_addr_from_name(ap) < 0)
            RTC_LOG0(RTC_LOG_WARNING, "[ap] Failed to parse for %s\n", netc_desensitize_ip_str(name));
        else
            RTC_LOG0(RTC_LOG_NOTICE, "[ap] Parsed AP %s\n", netc_desensitize_ip_str(name));
    }
    _free_resolve_reply(name, addrs);
}

void service_on_select_ap_server(rtc_service_t *service)
{
    const ap_server *ap = service->used_ap;
    // Nothing is done without a usable address at the index in use.
    if (ap == nullptr || ap->addrs == nullptr || service->used_ap_addr_index >= ap->addrs_count) return;
    const huro_sk_addr_t addr = ap->addrs[service->used_ap_addr_index].sk_addr;
    // Before "ap_comm" exists only the choice is kept: its creation connects to this address.
    if (service->ap_common_trans != nullptr) transport_follow(service->ap_common_trans, &addr);
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        // Channels still in cst_init are not told.
        if (ch->state != cst_init) channel_on_select_ap(ch, &addr);
    }
}

void ap_server_destroy(ap_server *ap)
{
    if (ap == nullptr) return;
    huro_free(ap->name);
    huro_free(ap->addrs);
    huro_free(ap);
}

// used_ap is cleared first so nothing points into the entries freed below.
void __cleanup_ap_servers(rtc_service_t *service)
{
    service->used_ap = nullptr;
    service->used_ap_addr_index = AP_ADDR_INDEX_NONE;
    // The count is kept in step with each removal.
    while (!list_empty(&service->ap_servers.head)) {
        ap_server *ap = list_first_entry(&service->ap_servers.head, ap_server, node);
        list_del(&ap->node);
        service->ap_servers.count--;
        ap_server_destroy(ap);
    }
}

// Joined channels move to cst_call and are reported as reconnecting, the server lists are rebuilt
// from the configuration, and only then is every channel rejoined, whatever its state.
void service_set_local_ap_config(rtc_service_t *service)
{
    if (service == nullptr) return;
    struct list_head *pos;
    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_t *ch = list_entry(pos, rtc_channel_t, node);
        if (ch->state != cst_joined) continue;
        channel_set_state(ch, cst_call);
        service_on_reconnecting(service, ch);
    }
    // Access-point list first, then the kovra LBS list, then the kovra list, each cleared before
    // it is filled again.
    __cleanup_ap_servers(service);
    service_add_static_ap_servers(service);
    service_cleanup_kovra_lbs_servers(service);
    service_add_static_kovra_lbs_servers(service);
    service_cleanup_kovra_servers(service);
    service_add_static_kovra_servers(service);
    // "ap_comm" follows the new list at once, also when no channel rejoins.
    service_get_cur_ap_addr(service);

    list_for_each(pos, &service->channels.head)
    {
        rtc_channel_rejoin(list_entry(pos, rtc_channel_t, node), "set_local_ap");
    }
}

// Needs a service, an area code name and a current access-point address; otherwise it logs and
// sends nothing. The request carries the service id, the flag, the key (token or app id), the
// channel name and the area code as detail.
void ap_require_in_call_address_request(rtc_service_t *service, const char *name, const char *token, uint32_t flag,
                                        const huro_ts_t *now_p)
{
    if (service == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check service null\n");
        return;
    }
    const predefine_ip_list_t *predef = service->predef_ips;
    if (predef == nullptr || predef->area_code_name_ == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "Check prdef_ips code name failed\n");
        return;
    }
    const huro_sk_addr_t *addr = service_get_cur_ap_addr(service);
    if (addr == nullptr) {
        RTC_LOG0(RTC_LOG_WARNING, "No avaliable ap\n");
        return;
    }
    // The address is copied before the request is built and sent.
    const huro_sk_addr_t dst = *addr;
    typed_record<PGetAPAddrsReq8> req(&PGetAPAddrsReq8_struct_type);
    huro_dynamic_string_strcpy(&req.rec.sid, service->service_uuid);
    req.rec.flag = flag;
    req.rec.opid = 0;
    // The tick is narrowed to 32 bits.
    req.rec.uid = (uint32_t)(now_p != nullptr ? *now_p : huro_tick_now());
    if (token != nullptr) {
        RTC_LOG0(RTC_LOG_NOTICE, "use zyn token %s\n", RTC_LOG_SECRET_STR(token));
        huro_dynamic_string_strcpy(&req.rec.key, token);
    } else {
        RTC_LOG0(RTC_LOG_NOTICE, "use appid %s\n", RTC_LOG_SECRET_STR(service->app_id));
        huro_dynamic_string_strcpy(&req.rec.key, service->app_id != nullptr ? service->app_id : "");
    }
    huro_dynamic_string_strcpy(&req.rec.channel, name != nullptr ? name : "");
    i32_str_pair_t area{};
    area.i32 = AP_DETAIL_KEY_AREA;
    huro_dynamic_string_strcpy(&area.str, predef->area_code_name_);
    // The vector takes over the pair's string.
    huro_dynamic_array_add_elems(&req.rec.detail, &area, sizeof area, 1);
    // Sent over the common access-point transport to the current address.
    ____service_send_typed_req(service, service->ap_common_trans, &dst, AP_SERVER_TYPE, AP_URI_GET_AP_ADDRS_REQ8,
                               &PGetAPAddrsReq8_struct_type, "PGetAPAddrsReq8", &req.rec);
}

uint16_t ap_zyn_port(uint16_t given_port, bool encrypted)
{
    // Port 8012 gives 9136 + 2 = 9138 when encrypted and 9130 + 2 = 9132 otherwise.
    return (uint16_t)((encrypted ? kZynTlsPortBase : kZynPortBase) + given_port % 10);
}

// A first pass adds every IPv4 address with its port mapped by ap_zyn_port. Then a non-zero code
// disables, stops, reports and finishes the zyn manager; code 0 runs a second pass with the ports
// as received and starts the manager when something was added.
void handle_PGetAPAddrsRes8_packet(rtc_service_t *service, const char *from, uint16_t server_type, huro_psb_t *psb,
                                   const huro_ts_t *now_p)
{
    (void)from;
    (void)server_type;
    (void)now_p;
    typed_record<PGetAPAddrsRes8> res(&PGetAPAddrsRes8_struct_type);
    if (huro_unmarshal(&PGetAPAddrsRes8_struct_type, &res.rec, psb) < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Unmarshalling PGetAPAddrsRes8 err: %d\n", errno);
        return;
    }
    const PGetAPAddrsRes8 &r = res.rec;
    char cname[CHANNEL_NAME_MAX + 1];
    RTC_LOG0(RTC_LOG_DEBUG, "code[%u], flag[%u], cid[%u], uid[%u], server_ts[%llu], cname[%s]\n", r.code, r.flag, r.cid,
             r.uid, (unsigned long long)r.server_ts, _text(&r.cname, cname, sizeof cname));
    zyn_manager_t *zyn = service->zyn_manager_handle;
    // Picks the port base that ap_zyn_port uses.
    const bool encrypted = zyn != nullptr && zyn_uses_encryption(zyn);
    const auto *addrs = static_cast<const ap_addr_info_v2 *>(r.addresses.values);
    for (uint16_t i = 0; i < r.addresses.count; ++i) {
        char ip[INET_ADDRSTRLEN];
        // Entries whose address field is not four bytes are skipped in both passes.
        if (!_ipv4_text(&addrs[i].ip, ip, sizeof ip)) continue;
        const uint16_t port = ap_zyn_port(addrs[i].port, encrypted);
        RTC_LOG0(RTC_LOG_CRIT, "Zyn server %s : %d, ticket[%s]\n", netc_desensitize_ip_str(ip), (int)port,
                 RTC_LOG_SECRET(addrs[i].ticket.values, addrs[i].ticket.count));
        huro_sk_addr_t sk{};
        if (huro_ip_sk_addr_from_string(&sk, ip, port) > 0) zyn_add_server_to_list(zyn, &sk, &addrs[i].ticket);
    }
    if (service->zyn_manager_handle == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "ZYN handle is NULL\n");
        return;
    }
    // The code is passed to the manager's event callback before the manager is finished.
    if (r.code != 0) {
        zyn_manager_set_enabled(zyn, false);
        zyn_manager_stop(zyn, "GetAddrErr");
        zyn_manager_event_callback(zyn, r.code);
        zyn_manager_fini(zyn);
        return;
    }
    bool added = false;
    for (uint16_t i = 0; i < r.addresses.count; ++i) {
        char ip[INET_ADDRSTRLEN];
        if (!_ipv4_text(&addrs[i].ip, ip, sizeof ip)) continue;
        RTC_LOG0(RTC_LOG_CRIT, "Zyn server %s : %d, ticket[%s]\n", netc_desensitize_ip_str(ip), (int)addrs[i].port,
                 RTC_LOG_SECRET(addrs[i].ticket.values, addrs[i].ticket.count));
        if (service->domain_limit) {
            // Under domain_limit each address is handed to zyn_resolve_by_ip instead of the list
            // and does not count as added.
            zyn_resolve_by_ip(zyn, ip, addrs[i].port, const_cast<quon_string_t *>(&addrs[i].ticket));
            continue;
        }
        huro_sk_addr_t sk{};
        if (huro_ip_sk_addr_from_string(&sk, ip, addrs[i].port) > 0) zyn_add_server_to_list(zyn, &sk, &addrs[i].ticket);
        added = true;
    }
    // added is set for every IPv4 entry outside domain_limit, whether or not its address parsed.
    if (added) zyn_manager_start(zyn, "GetAddrOK");
}

void handle_PRegisterUserNameRes_packet(rtc_service_t *service, const char *from, uint16_t server_type,
                                        huro_psb_t *psb, const huro_ts_t *now_p)
{
    (void)from;
    (void)server_type;
    (void)now_p;
    typed_record<PRegisterUserNameRes> res(&PRegisterUserNameRes_struct_type);
    if (huro_unmarshal(&PRegisterUserNameRes_struct_type, &res.rec, psb) < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Unmarshalling PRegisterUserNameRes err: %d\n", errno);
        return;
    }
    // The decoded reply is handed on; typed_record finishes it after the call returns.
    service_on_PRegisterUserNameRes(service, &res.rec);
}

void handle_PApGenericResponse_packet(rtc_service_t *service, const char *from, uint16_t server_type,
                                      huro_psb_t *psb, const huro_ts_t *now_p)
{
    (void)service;
    (void)from;
    (void)server_type;
    (void)now_p;
    typed_record<PApGenericResponse> res(&PApGenericResponse_struct_type);
    // The reply is decoded and dropped; only a decode error is logged.
    if (huro_unmarshal(&PApGenericResponse_struct_type, &res.rec, psb) < 0)
        RTC_LOG0(RTC_LOG_ERROR, "Unmarshalling PApGenericResponse err: %d\n", errno);
}

void ap_require_generic_unilbs_req(void) {}

void service_predef_ips_create(rtc_service_t *service)
{
    // Built from the service's area and domain_limit.
    service->predef_ips = predefine_ip_list_create(service->area, service->domain_limit);
}

void service_predef_ips_destroy(rtc_service_t *service)
{
    predefine_ip_list_destroy(service->predef_ips);
    // Cleared so service_add_static_ap_servers sees no predefined list afterwards.
    service->predef_ips = nullptr;
}

void rtc_ap_units_install(void)
{
    // Settings applied through the param helper rebuild the server lists through
    // service_set_local_ap_config.
    param_helper_set_local_ap_apply(service_set_local_ap_config);
}

}  // extern "C"
