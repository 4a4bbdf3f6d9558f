/*
 * Keeps a process-wide list of requester ids so that an asynchronous DNS answer can tell whether
 * the domain manager that asked still exists before touching it. service_dns_manager_init must run
 * first, and domain_manager_create then registers an id. domain_manager_resolve_by_ip_async turns
 * an IPv4 text into an edge domain name (dots become dashes, then the build's suffix), copies the
 * caller's ticket and starts the resolver with the id, the handle and the copy. The answer looks
 * the id up before calling the owner back once per IPv4 result, and frees the name, the results
 * and the ticket copy.
 */
#include "quon_domain_manager.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "huro_mm.h"
#include "huro_mpq.h"
#include "net_common.h"
#include "rtc_log.h"
#include "rtc_service.h"

#ifndef VELMO_EDGE_DOMAIN_SUFFIX
#error "VELMO_EDGE_DOMAIN_SUFFIX is set by the build (CMake cache variable of the same name)"
#endif

namespace {

constexpr const char kSuffix[] = VELMO_EDGE_DOMAIN_SUFFIX;
constexpr size_t kSuffixLen = sizeof(kSuffix) - 1;
static_assert(kSuffix[0] == '.', "the edge-domain suffix begins with a dot");
// 7 is the length of the shortest dotted IPv4 text, such as 1.1.1.1.
static_assert(kSuffixLen + 7 <= QUON_EDGE_DOMAIN_MAX, "the shortest IPv4 text must fit with the suffix");

// One registry per process; only the service thread touches it.
service_dns_manager_t *s_dns_mgr = nullptr;

void _destroy_sessions(service_dns_manager_t *mgr)
{
    // Frees every registered session; ids still held by domain managers then read as not existing.
    while (!list_empty(&mgr->req_list.head)) {
        auto *s = list_first_entry(&mgr->req_list.head, dns_session_t, node);
        list_del(&s->node);
        mgr->req_list.count--;
        huro_free(s);
    }
}

dns_session_t *_find_session(uint32_t id)
{
    struct list_head *pos;
    list_for_each(pos, &s_dns_mgr->req_list.head)
    {
        auto *s = list_entry(pos, dns_session_t, node);
        if (s->requester_id == id) return s;
    }
    return nullptr;
}

// The edge domain name of `ip` into `out` (QUON_EDGE_DOMAIN_MAX + 1 bytes); false when it would not fit.
bool _edge_domain_of(const char *ip, char *out)
{
    const size_t ip_len = strlen(ip);
    // out has QUON_EDGE_DOMAIN_MAX + 1 bytes, so this bound leaves room for the NUL copied with
    // the suffix.
    if (ip_len + kSuffixLen > QUON_EDGE_DOMAIN_MAX) {
        RTC_LOGW(LM_NETWORK, "domain length %zu is less than ip length %zu + suffix length %zu\n",
                 (size_t)QUON_EDGE_DOMAIN_MAX + 1, ip_len, kSuffixLen);
        return false;
    }
    for (size_t i = 0; i < ip_len; ++i) out[i] = ip[i] == '.' ? '-' : ip[i];
    memcpy(out + ip_len, kSuffix, kSuffixLen + 1);
    return true;
}

// A log copy of an edge domain name whose address part is masked like an IP text.
void _mask_domain(const char *name, char *out, size_t size)
{
    snprintf(out, size, "%s", name);
    const size_t name_len = strlen(out);
    // Names without the suffix are masked as a whole; otherwise the suffix is cut off, the address
    // part is masked and the suffix is appended again.
    if (name_len < kSuffixLen || strcmp(out + name_len - kSuffixLen, kSuffix) != 0) {
        rtc_log_mask_ip(out);
        return;
    }
    out[name_len - kSuffixLen] = '\0';
    rtc_log_mask_ip(out);
    snprintf(out + strlen(out), size - strlen(out), "%s", kSuffix);
}

void _free_ticket(huro_dynamic_string_t *ticket)
{
    if (ticket == nullptr) return;
    huro_fini_typed_obj(&huro_dynamic_string_type, ticket);
    huro_free(ticket);
}

// The answer of one resolution: argv = {name copy, results, result array, requester id, manager, ticket
// copy}. The manager pointer is read only once its id was found registered, which holds exactly while it
// lives.
void _resolve_domain_async_callback(const huro_ts_t *, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    // The layout set up by domain_manager_resolve_by_ip_async is the resolver's name, count and
    // array followed by the three extra values passed there, six in all.
    if (argc < 6) return;
    auto *name = reinterpret_cast<char *>(argv[0]);
    // The resolver fills at most what was asked for; anything else is not trusted.
    const size_t count = argv[1] <= QUON_DOMAIN_RESOLVE_MAX ? argv[1] : 0;
    auto *addrs = reinterpret_cast<huro_sk_addrinfo_t *>(argv[2]);
    const auto req_id = (uint32_t)argv[3];
    auto *handle = reinterpret_cast<domain_manager_t *>(argv[4]);
    auto *ticket = reinterpret_cast<huro_dynamic_string_t *>(argv[5]);

    if (robj == HURO_REFOBJ_GONE) {
        // the service queue is gone: only free what the request owns
    } else if (service_current() == nullptr) {
        RTC_LOGN(LM_NETWORK, "No active service\n");
    } else if (!service_dns_manager_exist(req_id)) {
        RTC_LOGN(LM_NETWORK, "dns_req_id=%u is not exist now!\n", req_id);
    } else {
        char masked[QUON_EDGE_DOMAIN_MAX + 64];
        _mask_domain(name != nullptr ? name : "", masked, sizeof masked);
        RTC_LOGC(LM_NETWORK, "resolve callback host_name %s, count %zu\n", masked, count);
        for (size_t i = 0; addrs != nullptr && i < count; ++i) {
            huro_sk_addrinfo_t *addr = &addrs[i];
            // Only IPv4 results reach the owner's callback; other families are skipped without
            // ending the loop.
            if (addr->sk_af != AF_INET) {
                RTC_LOGD(LM_NETWORK, "domina limit can not support ipv6\n");
                continue;
            }
            RTC_LOGC(LM_NETWORK, "dns resolve addrs[%zu] is %s\n", i, netc_get_addr_info(&addr->sk_addr));
            // The owner's callback may have destroyed its manager: look it up again before each use.
            if (i > 0 && !service_dns_manager_exist(req_id)) {
                RTC_LOGN(LM_NETWORK, "dns_req_id=%u ended during its answer\n", req_id);
                break;
            }
            // The ticket is the request's own copy and is freed below once the loop ends, so a
            // callback that needs it later has to copy it.
            if (handle->callback != nullptr) handle->callback(handle->context, addr, ticket);
        }
    }
    // Every branch after the argument check reaches this point, so the name, result array and
    // ticket copy are freed whether or not the owner was called.
    huro_free(addrs);
    huro_free(name);
    _free_ticket(ticket);
}

}  // namespace

extern "C" {

service_dns_manager_t *service_dns_manager_create(void)
{
    // A calloc'd registry starts with an empty list and requester_id_inc 0, so the first id handed
    // out is 1.
    auto *mgr = static_cast<service_dns_manager_t *>(huro_calloc(1, sizeof(service_dns_manager_t)));
    if (mgr == nullptr) {
        RTC_LOGW(LM_NETWORK, "malloc for service_dns_manager_t failed\n");
        return nullptr;
    }
    INIT_LIST_HEAD(&mgr->req_list.head);
    mgr->req_list.count = 0;
    mgr->requester_id_inc = 0;
    return mgr;
}

void service_dns_manager_destroy(service_dns_manager_t *mgr)
{
    if (mgr == nullptr) return;
    _destroy_sessions(mgr);
    huro_free(mgr);
}

void service_dns_manager_init(void)
{
    // On failure s_dns_mgr stays null, so every later register returns 0 and domain_manager_create
    // fails.
    s_dns_mgr = service_dns_manager_create();
    if (s_dns_mgr == nullptr) RTC_LOGW(LM_NETWORK, "service_dns_manager_create failed\n");
}

void service_dns_manager_fini(void)
{
    if (s_dns_mgr == nullptr) return;
    service_dns_manager_destroy(s_dns_mgr);
    s_dns_mgr = nullptr;
}

uint32_t service_dns_manager_register(void)
{
    if (s_dns_mgr == nullptr) return 0;
    auto *s = static_cast<dns_session_t *>(huro_calloc(1, sizeof(dns_session_t)));
    if (s == nullptr) {
        RTC_LOGW(LM_NETWORK, "malloc for dns_session_t failed\n");
        RTC_LOGW(LM_NETWORK, "dns_session_create failed\n");
        return 0;
    }
    // 0 means "no requester", so the count skips it when it wraps.
    const uint32_t id = s_dns_mgr->requester_id_inc == UINT32_MAX ? 1 : s_dns_mgr->requester_id_inc + 1;
    s->requester_id = id;
    s_dns_mgr->requester_id_inc = id;
    list_add_tail(&s->node, &s_dns_mgr->req_list.head);
    s_dns_mgr->req_list.count++;
    RTC_LOGI(LM_NETWORK, "register dns requester_id %u\n", id);
    return id;
}

void service_dns_manager_unregister(uint32_t id)
{
    // Ids that are not registered, including ones already removed, only produce the log line.
    if (id == 0 || s_dns_mgr == nullptr) return;
    if (dns_session_t *s = _find_session(id)) {
        list_del(&s->node);
        s_dns_mgr->req_list.count--;
        huro_free(s);
    }
    RTC_LOGI(LM_NETWORK, "unregister dns requester_id %u\n", id);
}

bool service_dns_manager_exist(uint32_t id)
{
    if (id == 0 || s_dns_mgr == nullptr) return false;
    return _find_session(id) != nullptr;
}

const char *domain_manager_edge_domain_suffix(void)
{
    return kSuffix;
}

domain_manager_t *domain_manager_create(void *context, domain_manager_callback callback)
{
    auto *handle = static_cast<domain_manager_t *>(huro_calloc(1, sizeof(domain_manager_t)));
    if (handle == nullptr) {
        RTC_LOGW(LM_NETWORK, "malloc domain manager failed\n");
        return nullptr;
    }
    handle->context = context;
    handle->callback = callback;
    // The id, not the pointer, is what an answer later checks, so each manager needs a
    // registration before it can resolve.
    handle->dns_req_id = service_dns_manager_register();
    if (handle->dns_req_id == 0) {
        RTC_LOGW(LM_NETWORK, "service_dns_manager_register failed\n");
        // dns_req_id is 0 here, so destroy only frees the handle.
        domain_manager_destroy(handle);
        return nullptr;
    }
    RTC_LOGI(LM_NETWORK, "register object=%p dns_req_id=%u\n", (void *)handle, handle->dns_req_id);
    return handle;
}

void domain_manager_destroy(domain_manager_t *handle)
{
    if (handle == nullptr) return;
    // Unregistering first makes any answer still in flight for this id skip the handle once its
    // memory is freed.
    if (handle->dns_req_id != 0) {
        RTC_LOGI(LM_NETWORK, "unregister object=%p dns_req_id=%u\n", (void *)handle, handle->dns_req_id);
        service_dns_manager_unregister(handle->dns_req_id);
        handle->dns_req_id = 0;
    }
    huro_free(handle);
}

// Returns -1 only for a null handle or ip. A name that is too long, a failed allocation or a
// failed start all return 0 with no answer pending.
int domain_manager_resolve_by_ip_async(domain_manager_t *handle, const char *ip, uint16_t port,
                                       huro_dynamic_string_t *ticket)
{
    if (handle == nullptr || ip == nullptr) {
        RTC_LOGW(LM_NETWORK, "invalid input args, domain manager: %p, ip: %p\n", (void *)handle, (const void *)ip);
        return -1;
    }
    char name[QUON_EDGE_DOMAIN_MAX + 1];
    if (!_edge_domain_of(ip, name)) return 0;
    // The masked copies are built only when debug lines for LM_NETWORK would be written.
    if (RTC_LOG_PASSES(LM_NETWORK, RTC_LOG_DEBUG)) {
        char masked_name[QUON_EDGE_DOMAIN_MAX + 64];
        char masked_ip[64];
        _mask_domain(name, masked_name, sizeof masked_name);
        snprintf(masked_ip, sizeof masked_ip, "%s", ip);
        rtc_log_mask_ip(masked_ip);
        RTC_LOGD(LM_NETWORK, "get domain %s from ip %s\n", masked_name, masked_ip);
    }

    // The copy belongs to the request: it is freed here on every failure path and otherwise by the
    // answer.
    auto *ticket_copy = static_cast<huro_dynamic_string_t *>(huro_calloc(1, sizeof(huro_dynamic_string_t)));
    if (ticket_copy == nullptr) {
        RTC_LOGW(LM_NETWORK, "malloc failed\n");
        return 0;
    }
    huro_init_typed_obj(&huro_dynamic_string_type, ticket_copy);
    // A null ticket leaves the copy as the freshly initialised empty string, so the owner's
    // callback always receives a ticket.
    if (ticket != nullptr && huro_dynamic_bytes_copy(ticket_copy, ticket) < 0) {
        RTC_LOGW(LM_NETWORK, "malloc failed\n");
        _free_ticket(ticket_copy);
        return 0;
    }

    // The resolver copies the name and allocates the result array itself; the answer frees both.
    // The service start-up has set the resolver.
    const huro_resolve_host_async resolve = netc_resolve_host_async;
    // Asks for at most QUON_DOMAIN_RESOLVE_MAX results, the same cap the answer applies to its
    // count, with the current queue from huro_mpq_this() and the three extra values: id, handle
    // and ticket copy.
    const int rc =
        resolve == nullptr
            ? (errno = ENOSYS, -1)
            : resolve(name, port, nullptr, QUON_DOMAIN_RESOLVE_MAX, huro_mpq_this(), _resolve_domain_async_callback, 3,
                      (uintptr_t)handle->dns_req_id, (uintptr_t)handle, (uintptr_t)ticket_copy);
    if (rc < 0) {
        RTC_LOGW(LM_NETWORK, "resolve domain failed, err %d\n", errno);
        _free_ticket(ticket_copy);
    }
    return 0;
}

#ifdef VELMO_TESTING
service_dns_manager_t *service_dns_manager_test_current(void)
{
    return s_dns_mgr;
}
#endif

}  // extern "C"
