// The zelk client: one create-channel request per join step, and the answer that names the drem servers
// and moves the channel on to its drem login.
#include "zelk_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include <initializer_list>

#include "drem_session.h"
#include "huro_mm.h"
#include "huro_psb.h"
#include "huro_time.h"
#include "kovra/kovra_report.h"
#include "net_common.h"
#include "quon/ap_prot.h"
#include "quon_domain_manager.h"
#include "quon/zelk_prot.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"
#include "rtc_server_list.h"
#include "rtc_service.h"
#include "rtc_service_transport.h"
#include "transport/rtc_transport.h"

namespace {

// Compared with ch->ch_profile in _fill_request: only in this profile is the channel role sent as
// it is, and every other profile sends role 0.
constexpr int kChannelProfileLiveBroadcasting = 1;
// In live broadcasting an audience member sends a target bitrate of 0 instead of its audio plus
// video bitrate.
constexpr int kClientRoleAudience = 2;
// Stored in ch->country only when the answer's country detail is exactly the two bytes "CN"; any
// other value leaves ch->country unchanged.
constexpr int32_t kCountryTypeChina = 1;

// The owning channel is kept as the untyped cfg context. A null client gives a null channel, so
// callers need to test only one pointer.
rtc_channel_t *_channel_of(const zelk_client_t *client)
{
    return client != nullptr ? static_cast<rtc_channel_t *>(client->cfg_.context) : nullptr;
}

// Transport callbacks find their client through the transport context that zelk_client_create set
// to the client.
zelk_client_t *_client_of(rtc_transport_t *trans)
{
    return trans != nullptr ? static_cast<zelk_client_t *>(trans->m_context) : nullptr;
}

// Appends one integer-keyed detail to a request. The length is passed explicitly, so the value
// need not be zero-terminated and may carry its own zero byte.
void _add_detail(quon_vector_t *detail, uint32_t key, const void *value, size_t len)
{
    i32_str_pair_t item{};
    item.i32 = key;
    huro_dynamic_bytes_copy_data(&item.str, value, len);
    huro_dynamic_array_add_elems(detail, &item, sizeof(item), 1);
}

// Text values are sent without their terminating zero, unlike the multi-IP detail.
void _add_detail_text(quon_vector_t *detail, uint32_t key, const char *text)
{
    _add_detail(detail, key, text, strlen(text));
}

// false when a member could not be made; the caller then leaves the whole item out.
bool _add_wanip_array(cJSON *root, const char *name, const rtc_list_t *list)
{
    // An empty list adds no key at all and still reports success, so the object may hold one of
    // the two arrays, or neither and print as "{}".
    if (list->count == 0) return true;
    cJSON *arr = cJSON_AddArrayToObject(root, name);
    if (arr == nullptr) return false;
    struct list_head *pos;
    list_for_each(pos, &list->head)
    {
        const auto *n = list_entry(pos, wanip_node, node);
        char text[64];
        // The stored address has a count and may have no terminator, so at most 63 bytes are
        // copied and a zero added; an address of 70 bytes is cut to 63.
        const size_t len = n->str_wanip.count < sizeof(text) - 1 ? n->str_wanip.count : sizeof(text) - 1;
        if (len) memcpy(text, n->str_wanip.values, len);
        text[len] = '\0';
        cJSON *s = cJSON_CreateString(text);
        // An item the array did not take is still owned here and is deleted; cJSON_Delete accepts
        // null, so one branch covers both failures.
        if (s == nullptr || !cJSON_AddItemToArray(arr, s)) {
            cJSON_Delete(s);
            return false;
        }
    }
    return true;
}

// Key 5: {"zelk_ip":[...],"drem_ip":[...]} printed without white space; the zero byte travels with it.
void _add_multi_ip_detail(rtc_service_t *service, quon_vector_t *detail)
{
    // The root owns both arrays once they are added, so the single delete at the end frees
    // everything on every path.
    cJSON *root = cJSON_CreateObject();
    if (root == nullptr) return;
    // If the zelk array fails, the drem array is not tried, and on any failure no multi-IP detail
    // is added.
    if (_add_wanip_array(root, "zelk_ip", &service->to_ap_wanips) &&
        _add_wanip_array(root, "drem_ip", &service->to_drem_wanips)) {
        // The printed text is heap memory from cJSON, released with cJSON_free once _add_detail
        // has its bytes.
        char *text = cJSON_PrintUnformatted(root);
        if (text != nullptr) {
            _add_detail(detail, AP_DETAIL_KEY_USER_MULTI_IP, text, strlen(text) + 1);
            cJSON_free(text);
        }
    }
    cJSON_Delete(root);
}

// Sets uid, timestamp, token and channel name, then adds details in a fixed order: role, the
// optional multi-IP list, target bitrate, area code.
void _fill_request(rtc_channel_t *ch, rtc_service_t *service, const char *area, bool with_wanips,
                   PCreateChannelAndGetAddrs_v5 *req)
{
    req->uid = ch->uid;
    // Stamped at build time, so the second pass in zelk_client_get_drem_addr carries its own time.
    req->ts = huro_tick_now();
    huro_dynamic_bytes_copy(&req->key, &ch->token);
    // With no channel name the field keeps the value huro_init_typed_obj gave it.
    if (ch->name != nullptr) huro_dynamic_string_strcpy(&req->channel, ch->name);

    const bool live = ch->ch_profile == kChannelProfileLiveBroadcasting;
    char num[16];
    // In live broadcasting with role 2 the detail is "2"; in any other profile it is "0".
    snprintf(num, sizeof num, "%d", live ? ch->ch_role : 0);
    _add_detail_text(&req->detail, AP_DETAIL_KEY_CLIENT_ROLE, num);
    // Depends on client_wanips even though the detail lists to_ap_wanips and to_drem_wanips;
    // with_wanips is false on the second send attempt.
    if (with_wanips && service->client_wanips.count > 0) _add_multi_ip_detail(service, &req->detail);
    const bool audience = live && ch->ch_role == kClientRoleAudience;
    // With audio 48 and video 500 the detail is "548"; an audience member in live broadcasting
    // sends "0".
    snprintf(num, sizeof num, "%u", audience ? 0u : ch->audio_bitrate + ch->video_bitrate);
    _add_detail_text(&req->detail, AP_DETAIL_KEY_TARGET_BITRATE, num);
    _add_detail_text(&req->detail, AP_DETAIL_KEY_AREA_CODE, area);
}

// The text of a detail value, bounded, for the few values read as text.
void _detail_text(const quon_string_t &s, char *buf, size_t size)
{
    // Cuts to size - 1 bytes and terminates; callers pass buffers of at least one byte (64 or
    // CHANNEL_NAME_MAX + 1).
    const size_t len = s.count < size - 1 ? s.count : size - 1;
    if (len) memcpy(buf, s.values, len);
    buf[len] = '\0';
}

// Applies one answer detail per call; keys not listed fall to default and are ignored.
void _apply_answer_detail(rtc_channel_t *ch, rtc_service_t *service, i32_str_pair_t *item, char *wanip,
                          size_t wanip_size, zelk_event_data_t *ev)
{
    char text[64];
    switch (item->i32) {
        case AP_DETAIL_KEY_USER_IP:
            // The address updates the service's access-point list and its text goes into the
            // caller's wanip buffer, which ev->wanip_str then points at, so that buffer must
            // outlive the zelk event report in _handle_answer.
            service_update_local_wanips(service, &service->to_ap_wanips, &item->str);
            _detail_text(item->str, wanip, wanip_size);
            ev->wanip_str = wanip;
            break;
        case AP_DETAIL_KEY_USER_ISP:
            // The previous ISP string is released before the answer's string is taken in its
            // place.
            huro_fini_typed_obj(&huro_dynamic_string_type, &service->isp);
            huro_dynamic_array_take(&service->isp, &item->str);
            break;
        case AP_DETAIL_KEY_USER_COUNTRY:
            // Only an exact two-byte match counts: "cn" or "CNX" leave the country unchanged.
            if (item->str.count == 2 && memcmp(item->str.values, "CN", 2) == 0) ch->country = kCountryTypeChina;
            break;
        case AP_DETAIL_KEY_APP_CERT:
            huro_fini_typed_obj(&huro_dynamic_bytes_type, &ch->app_cert);
            huro_dynamic_array_take(&ch->app_cert, &item->str);
            break;
        case AP_DETAIL_KEY_USER_MULTI_IP:
            // The key's presence alone sets the flag; its value is not read.
            service->multi_wanip = 1;
            break;
        case AP_DETAIL_KEY_VID: {
            unsigned vid = 0;
            _detail_text(item->str, text, sizeof text);
            // Empty or non-numeric text leaves service->vid as it was; sscanf reads leading
            // digits, so "12ab" gives 12.
            if (text[0] != '\0' && sscanf(text, "%u", &vid) == 1) service->vid = vid;
            break;
        }
        default:
            break;
    }
}

// The answer's servers join the channel's list; in domain-limit mode each also starts its name check.
void _add_drem_servers(zelk_client_t *client, rtc_channel_t *ch, PCreateChannelAndGetAddrs_Res_v5 *res)
{
    auto *addrs = static_cast<ap_addr_info_v2 *>(res->addresses.values);
    for (uint16_t i = 0; i < res->addresses.count; ++i) {
        ap_addr_info_v2 *a = &addrs[i];
        // The family follows the byte count: 4 is IPv4, 16 is IPv6, and any other length is logged
        // and skipped.
        const int af = a->ip.count == 4 ? AF_INET : a->ip.count == 16 ? AF_INET6 : 0;
        if (af == 0) {
            RTC_LOGW(LM_MIN, "[%s] drem address of %u bytes skipped\n", ch->name_id, (unsigned)a->ip.count);
            continue;
        }
        char ip[64] = "";
        huro_inet_addr_str(af, a->ip.values, ip, sizeof ip);
        // Edge names exist for IPv4 addresses only: an IPv6 text would make an invalid host name.
        if (client->domain_manager_ != nullptr && af == AF_INET)
            domain_manager_resolve_by_ip_async(client->domain_manager_, ip, a->port, nullptr);
        // The port goes in network byte order and the server is marked as coming from zelk; in
        // domain-limit mode _resolve_drem_server_callback later marks a match as resolved.
        channel_find_or_add_drem_server(ch, static_cast<const uint8_t *>(a->ip.values), a->ip.count, htons(a->port),
                                        &a->ticket, DREM_SERVER_ZELK);
        RTC_LOGI(LM_MIN, "[%s] add drem server %s:%d\n", ch->name_id, netc_desensitize_ip_str(ip), (int)a->port);
    }
}

// Selects a drem server when none is and moves the channel on to the login.
void _select_drem_and_login(rtc_channel_t *ch)
{
    // A new server is picked only when none is in use. If none can be picked the channel keeps its
    // state; in domain-limit mode the resolve callback calls this again.
    if (ch->used_drem == nullptr) channel_try_next_drem(ch);
    if (ch->used_drem == nullptr) return;
    // The drem login step starts only if the state switch returns 0.
    if (channel_switch_to_next_state(ch, cst_w_drem_login_res) == 0) channel_join(ch, "get_ccga_res");
}

void _handle_answer(zelk_client_t *client, rtc_channel_t *ch, rtc_service_t *service, huro_psb_t *psb, huro_ts_t now)
{
    PCreateChannelAndGetAddrs_Res_v5 res;
    huro_init_typed_obj(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &res);
    // Every return path finalizes res, including this one, so its vectors are released whatever
    // the outcome.
    if (huro_unmarshal(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &res, psb) < 0) {
        RTC_LOGE(LM_MIN, "[zelk] Unmarshalling PCreateChannelAndGetAddrs_Res_v5 err: %d\n", errno);
        huro_fini_typed_obj(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &res);
        return;
    }
    // The answer's channel name is read only for the logs.
    char cname[CHANNEL_NAME_MAX + 1];
    _detail_text(res.channel, cname, sizeof cname);
    const char *server = transport_get_dst_str(client->trans_);
    RTC_LOGC(LM_MIN, "[%s] CCGA res from %s, channel %s, code %u\n", ch->name_id, server, cname, res.code);

    char wanip[64];
    // One event record serves both outcomes: code and server now, the WAN address later from the
    // user-IP detail.
    zelk_event_data_t ev{static_cast<int32_t>(res.code), server, nullptr};
    // A failed answer reports the error to the service and sends quit and zelk events; the channel
    // state is not changed here.
    if (res.code != 0) {
        RTC_LOGE(LM_MIN, "[%s] CCGA res failed, code %d, cid 0x%x.\n", ch->name_id, (int)res.code, res.cid);
        service_on_error(service, ch, ap_res_code_2_velmo_code(res.code), "Got CCGA res with error");
        kovra_report_quit_event(ch, &now);
        kovra_report_zelk_event(ch, &ev, &now);
        huro_fini_typed_obj(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &res);
        return;
    }

    ch->ccga_success_count++;
    ch->server_ts = res.server_ts;
    ch->local_ts = now;
    ch->cid = res.cid;
    // A uid of 0 asks the server to allocate one, so the answer's uid is adopted; a nonzero uid
    // the user set is kept even when the answer differs.
    if (ch->uid == 0) {
        ch->uid = res.uid;
        RTC_LOGN(LM_MIN, "[%s] Got system allocated uid %u\n", ch->name_id, res.uid);
    } else if (ch->uid != res.uid) {
        RTC_LOGN(LM_MIN, "[%s] User set uid %u != ccga uid %u, use user set uid\n", ch->name_id, ch->uid, res.uid);
    }
    RTC_LOGN(LM_MIN, "[%s] CCGA done for %s, cid=0x%x uid=%u\n", ch->name_id, cname, ch->cid, ch->uid);

    // Servers go into the channel's list before the details are applied and before selection, so
    // _select_drem_and_login can pick from them.
    _add_drem_servers(client, ch, &res);
    auto *items = static_cast<i32_str_pair_t *>(res.detail.values);
    for (uint16_t i = 0; i < res.detail.count; ++i)
        _apply_answer_detail(ch, service, &items[i], wanip, sizeof wanip, &ev);
    kovra_report_zelk_event(ch, &ev, &now);
    huro_fini_typed_obj(&PCreateChannelAndGetAddrs_Res_v5_struct_type, &res);

    // Runs after res is freed; selection uses only the channel's own server list.
    _select_drem_and_login(ch);
}

// Only the answer to a request of this join, from the access point it went to, moves the channel: a late
// or stray answer would otherwise overwrite the channel id and user id or raise errors while joined.
bool _answer_expected(rtc_channel_t *ch, rtc_service_t *service, const huro_sk_addr_t *from)
{
    // Only the state waiting for this answer accepts it; in any other state the answer is logged
    // and dropped.
    if (ch->state != cst_w_zelk_ccga_res) {
        RTC_LOGW(LM_MIN, "[%s] [zelk] answer in state %s dropped\n", ch->name_id, channel_state_name(ch));
        return false;
    }
    const huro_sk_addr_t *ap = service_get_cur_ap_addr(service);
    // A null sender, no current access point, or a different address drops the answer.
    if (from == nullptr || ap == nullptr || !netc_is_same_address(from, ap)) {
        RTC_LOGW(LM_MIN, "[%s] [zelk] answer from %s is not from the access point in use, dropped\n", ch->name_id,
                 netc_get_addr_info(from));
        return false;
    }
    return true;
}

}  // namespace

zelk_client_t *zelk_client_create(zelk_client_cfg *cfg)
{
    // A null cfg is treated as a broken invariant: the process is aborted instead of returning.
    if (cfg == nullptr) {
        RTC_LOGC(LM_MIN, "Check (%s) error\n", "cfg");
        abort();
    }
    // calloc leaves domain_manager_ and send_failed_ zero, so zelk_client_destroy can run on a
    // half-built client.
    auto *client = static_cast<zelk_client_t *>(huro_calloc(1, sizeof(zelk_client_t)));
    client->cfg_ = *cfg;
    rtc_channel_t *ch = _channel_of(client);

    char name[64];
    // The transport is named "zelk-" plus the channel's name_id, or just "zelk-" without a
    // channel.
    snprintf(name, sizeof name, "zelk-%s", ch != nullptr ? ch->name_id : "");
    transport_config_t tc{};
    tc.name = name;
    tc.sock_type = kSockUdp;
    tc.context = client;
    tc.callback.on_data = __zelk_client_on_data;
    tc.callback.on_error = __zelk_client_on_error;
    tc.callback.on_connect = __zelk_client_on_connect;
    client->trans_ = transport_create(&tc);
    if (client->trans_ == nullptr) {
        RTC_LOGE(LM_MIN, "[zelk] Create zelk transport failed\n");
    } else if (ch != nullptr && ch->service != nullptr && ch->service->domain_limit) {
        client->domain_manager_ = domain_manager_create(client, _resolve_drem_server_callback);
        if (client->domain_manager_ == nullptr) RTC_LOGE(LM_MIN, "[zelk] Domain manager init failed\n");
    }
    // Creation fails if the transport is missing, or if domain-limit mode needed a domain manager
    // and none was made.
    const bool failed = client->trans_ == nullptr || (ch != nullptr && ch->service != nullptr &&
                                                      ch->service->domain_limit && client->domain_manager_ == nullptr);
    if (failed) {
        RTC_LOGE(LM_MIN, "[zelk] Create zelk_client failed\n");
        // Releases whatever was made before returning null.
        zelk_client_destroy(client);
        return nullptr;
    }
    return client;
}

void zelk_client_destroy(zelk_client_t *client)
{
    if (client == nullptr) {
        RTC_LOGE(LM_MIN, "Check (%s) error\n", "self");
        return;
    }
    // The domain manager is destroyed before the transport, and the field is cleared.
    if (client->domain_manager_ != nullptr) {
        domain_manager_destroy(client->domain_manager_);
        client->domain_manager_ = nullptr;
    }
    if (client->trans_ != nullptr) transport_destroy(client->trans_);
    huro_free(client);
}

int zelk_client_get_drem_addr(zelk_client_t *client)
{
    // Each check below returns -1 before anything is sent or counted, except the transport and
    // send failures, which also increase send_failed_.
    rtc_channel_t *ch = _channel_of(client);
    rtc_service_t *service = ch != nullptr ? ch->service : nullptr;
    if (ch == nullptr || service == nullptr) {
        RTC_LOGE(LM_MIN, "[zelk] Check ch(%p) or service null\n", static_cast<void *>(ch));
        return -1;
    }
    const huro_sk_addr_t *ap = service_get_cur_ap_addr(service);
    if (ap == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] [AP] No available ap\n", ch->name_id);
        return -1;
    }
    const predefine_ip_list_t *predef = service->predef_ips;
    if (predef == nullptr || predef->area_code_name_ == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] Check predef_ips(%p) or area_name null\n", ch->name_id,
                 static_cast<const void *>(predef));
        return -1;
    }
    // A session id is generated only when the channel has none set.
    if (!ch->session_uuid_is_seted) channel_regen_sid(ch);

    RTC_LOGN(LM_MIN, "[%s] Login zelk uid: %d, token: %s, channel: %s ap: %s\n", ch->name_id, (int)ch->uid,
             RTC_LOG_SECRET(ch->token.values, ch->token.count), ch->name != nullptr ? ch->name : "",
             netc_get_addr_info(ap));
    // The access point in use may have changed since the last request (rotation, a name that resolved
    // anew): the transport follows it, or its sender check would drop the answers.
    if (transport_follow(client->trans_, ap) != 0) {
        client->send_failed_++;
        RTC_LOGE(LM_MIN, "[%s] [zelk] cannot reach %s, %u requests failed so far\n", ch->name_id,
                 netc_get_addr_info(ap), client->send_failed_);
        return -1;
    }
    // A request that does not fit one datagram goes without the client's addresses rather than not at all.
    int sent = -1;
    // The first pass includes the client's address lists and the second leaves them out.
    for (bool with_wanips : {true, false}) {
        PCreateChannelAndGetAddrs_v5 req;
        huro_init_typed_obj(&PCreateChannelAndGetAddrs_v5_struct_type, &req);
        _fill_request(ch, service, predef->area_code_name_, with_wanips, &req);
        sent = transport_send_typed_data(client->trans_, ap, ZELK_SERVER_TYPE, ZELK_URI_CREATE_CHANNEL_AND_GET_ADDRS_V5,
                                         &PCreateChannelAndGetAddrs_v5_struct_type, "PCreateChannelAndGetAddrs", &req, 0);
        huro_fini_typed_obj(&PCreateChannelAndGetAddrs_v5_struct_type, &req);
        // Stops after a successful send, or when there are no client addresses, because a second
        // pass would build the same request.
        if (sent >= 0 || service->client_wanips.count == 0) break;
        RTC_LOGW(LM_MIN, "[%s] [zelk] request with %u client addresses not sent, again without them\n", ch->name_id,
                 service->client_wanips.count);
    }
    // send_failed_ counts both a failed transport_follow and requests that could not be sent.
    if (sent < 0) {
        client->send_failed_++;
        RTC_LOGE(LM_MIN, "[%s] [zelk] request could not be encoded or sent, %u failed so far\n", ch->name_id,
                 client->send_failed_);
        return -1;
    }
    return 0;
}

void __zelk_client_on_data(rtc_transport_t *trans, const uint8_t *data, size_t len, const huro_sk_addr_t *addr)
{
    zelk_client_t *client = _client_of(trans);
    rtc_channel_t *ch = _channel_of(client);
    // Without a channel or service the datagram is dropped silently.
    if (ch == nullptr || ch->service == nullptr) return;
    const huro_ts_t now = huro_tick_now();

    const int bad_frame = netc_check_frame(data, len, nullptr);
    if (bad_frame == NETC_FRAME_TOO_SHORT) {
        RTC_LOGE(LM_MIN, "[zelk] data_len %u should not be less than a header length\n", (unsigned)len);
        return;
    }
    if (bad_frame != 0) {
        // The logged packet length is the first two bytes read little-endian: bytes 0x34 0x12 give
        // 4660.
        RTC_LOGE(LM_MIN, "[zelk] Data_len %u should be the same as pkt_len %d\n", (unsigned)len,
                 (int)(data[0] | (data[1] << 8)));
        return;
    }
    huro_psb_t *psb = trans->m_recv_psb;
    // The datagram is attached to the receive buffer and marked full; the 2-byte length field is
    // skipped so the header read starts at the server type.
    huro_psb_attach_buf(psb, const_cast<uint8_t *>(data), len);
    huro_psb_put(psb, len);
    huro_psb_get(psb, sizeof(uint16_t));
    i16_i16_pair_t header{};
    // i16_1 is the server type and i16_2 the URI; each check below logs and drops a frame that
    // fails it.
    if (huro_unmarshal(&i16_i16_pair_t_type, &header, psb) < 0) {
        RTC_LOGE(LM_MIN, "[zelk] Failed to unmarshal quon_header_struct, err: %d\n", errno);
    } else if (header.i16_1 != ZELK_SERVER_TYPE) {
        RTC_LOGE(LM_MIN, "[zelk] Unsupported ServerType/URI %d/%d, len=%u\n", (int)header.i16_1, (int)header.i16_2,
                 (unsigned)len);
    } else if (header.i16_2 < ZELK_URI_MIN || header.i16_2 > ZELK_URI_MAX) {
        RTC_LOGW(LM_MIN, "[zelk] invalid uri=%u\n", (unsigned)header.i16_2);
    } else if (header.i16_2 != ZELK_URI_CREATE_CHANNEL_AND_GET_ADDRS_RES_V5) {
        RTC_LOGW(LM_MIN, "[zelk] No handler for AP URI %d(len=%u)\n", (int)header.i16_2, (unsigned)len);
    } else if (_answer_expected(ch, ch->service, addr)) {
        _handle_answer(client, ch, ch->service, psb, now);
    }
    // The handler may have destroyed the transport; its memory lasts until this callback returns.
    huro_psb_detach_buf(psb);
}

void __zelk_client_on_error(rtc_transport_t *trans, TransportErrorType error)
{
    RTC_LOGW(LM_MIN, "[zelk] on_error: %d\n", (int)error);
    // While the network is down no reconnect is tried.
    if (!service_is_network_available()) {
        RTC_LOGW(LM_MIN, "[zelk] network is down\n");
        return;
    }
    // Every other error reconnects the same transport, except a proxy interruption.
    if (error != kProxyInterrupted) transport_connect(trans);
}

void __zelk_client_on_connect(rtc_transport_t *trans, int connected)
{
    RTC_LOGN(LM_MIN, "[zelk] on_connect: %d\n", connected);
    rtc_channel_t *ch = _channel_of(_client_of(trans));
    // A disconnect notice or a missing channel changes nothing.
    if (!connected || ch == nullptr) return;
    // A reconnect while waiting for the answer or for the drem login sends the channel back to the
    // create-channel step and runs the join again.
    if (ch->state == cst_call || ch->state == cst_w_zelk_ccga_res || ch->state == cst_w_drem_login_res) {
        channel_switch_to_next_state(ch, cst_w_zelk_ccga_res);
        channel_join(ch, "zelk connected");
    }
}

void _resolve_drem_server_callback(void *context, huro_sk_addrinfo_t *addr, huro_dynamic_string_t *)
{
    rtc_channel_t *ch = _channel_of(static_cast<zelk_client_t *>(context));
    // Only IPv4 results are used, matching _add_drem_servers, which starts checks for IPv4 servers
    // only.
    if (ch == nullptr || addr == nullptr || addr->sk_af != AF_INET) return;
    struct list_head *pos;
    list_for_each(pos, &ch->drem_servers.head)
    {
        drem_server *s = list_entry(pos, drem_server, node);
        // The first server with the same IPv4 address is marked; ports are not compared.
        if (s->sk_addr.in.sin_family == AF_INET && s->sk_addr.in.sin_addr.s_addr == addr->sk_addr.in.sin_addr.s_addr) {
            s->type = DREM_SERVER_RESOLVED;
            s->last_resolve_ts = huro_tick_now();
            break;
        }
    }
    // When a drem server is already in use, the result only marks the server.
    if (ch->used_drem != nullptr) return;
    _select_drem_and_login(ch);
}
