// Domain-limit name resolution: the requester registry's ids, the edge domain names, and answers delivered,
// filtered or dropped. A stub resolver stands in for DNS through netc_resolve_host_async; the test answers
// its requests on the queue they name, as the platform resolver does.
// test-labels: tsan
#include "quon_domain_manager.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "huro_mm.h"
#include "net_common.h"
#include "service_fixture.h"

namespace {

using velmo_test::on_service;
using velmo_test::quiet_options;

// Zero-initialised handlers: these tests watch only resolver requests and owner callbacks, so the
// service needs no event callbacks.
const velmo_rtc_event_handler_t kNoCallbacks{};

// ---- Stub resolver: records each request for the test to answer later ----

struct dns_request {
    std::string host;
    uint16_t port = 0;
    size_t addr_count = 0;
    // True when the caller passed no result buffer, so the array is left to the answer.
    bool addrs_null = false;
    // The queue the answer must be posted to, so that f runs on the service thread.
    huro_mpq_t q = HURO_HANDLE_NONE;
    huro_mpq_func_argv_t f = nullptr;
    // The argc trailing words, replayed after the name, count and array when the request is
    // answered.
    std::vector<uintptr_t> words;
};

// Guards g_requests, which is filled on the service thread and drained on the test thread.
std::mutex g_mu;
std::vector<dns_request> g_requests;
// When set, stub_resolve fails with EAGAIN instead of recording, so a start that cannot begin can
// be tested.
bool g_refuse_requests = false;

// Has the signature of netc_resolve_host_async. It only records the request and returns 0, and the
// test answers later.
int stub_resolve(const char *hostname, uint16_t port, huro_sk_addrinfo_t *addrs, size_t addr_count, huro_mpq_t q,
                 huro_mpq_func_argv_t f, uintptr_t argc, ...)
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_refuse_requests) {
        errno = EAGAIN;
        return -1;
    }
    dns_request r;
    r.host = hostname;
    r.port = port;
    r.addr_count = addr_count;
    r.addrs_null = addrs == nullptr;
    r.q = q;
    r.f = f;
    va_list ap;
    va_start(ap, argc);
    // Each variadic argument is read as one uintptr_t word, the same form in which answer() passes
    // them back.
    for (uintptr_t i = 0; i < argc; ++i) r.words.push_back(va_arg(ap, uintptr_t));
    va_end(ap);
    g_requests.push_back(r);
    return 0;
}

// Drains every recorded request under the lock, so the next check sees only new ones.
std::vector<dns_request> take_requests()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return std::exchange(g_requests, {});
}

// Builds a UDP IPv4 result with the port in network byte order. v6 below is the IPv6 counterpart.
huro_sk_addrinfo_t v4(const char *ip, uint16_t port)
{
    huro_sk_addrinfo_t a{};
    a.sk_af = AF_INET;
    a.sk_type = SOCK_DGRAM;
    a.sk_addr.in.sin_family = AF_INET;
    a.sk_addr.in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sk_addr.in.sin_addr);
    a.sk_addr_len = sizeof(struct sockaddr_in);
    return a;
}

huro_sk_addrinfo_t v6(const char *ip, uint16_t port)
{
    huro_sk_addrinfo_t a{};
    a.sk_af = AF_INET6;
    a.sk_type = SOCK_DGRAM;
    a.sk_addr.in6.sin6_family = AF_INET6;
    a.sk_addr.in6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sk_addr.in6.sin6_addr);
    a.sk_addr_len = sizeof(struct sockaddr_in6);
    return a;
}

// The reply the platform would queue: a heap name copy and a heap result array that the answer owns.
enum class reply { queued, here, here_gone };
// Allocates with huro_ allocators because the answer owns the name and the array. Arguments go in
// the order the callback reads them: name, result count, array, then the request's own words.
void answer(const dns_request &r, const std::vector<huro_sk_addrinfo_t> &results, reply how = reply::queued)
{
    auto *name = huro_strdup(r.host.c_str());
    // The array has the addr_count slots that were asked for. calloc zeroes those beyond the given
    // results.
    auto *arr = static_cast<huro_sk_addrinfo_t *>(huro_calloc(r.addr_count, sizeof(huro_sk_addrinfo_t)));
    ASSERT_LE(results.size(), r.addr_count);
    for (size_t i = 0; i < results.size(); ++i) arr[i] = results[i];
    std::vector<uintptr_t> argv = {(uintptr_t)name, results.size(), (uintptr_t)arr};
    argv.insert(argv.end(), r.words.begin(), r.words.end());
    if (how != reply::queued) {
        // Run where it is: as when the reply could not be queued (gone), or with no service queue left.
        r.f(nullptr, how == reply::here_gone ? HURO_REFOBJ_GONE : nullptr, argv.size(), argv.data());
        return;
    }
    // Posting to the request's queue runs the callback on the service thread, as the platform
    // resolver does. delivered() then reads results on that same thread.
    ASSERT_EQ(0, huro_mpq_call_argv(r.q, HURO_HANDLE_NONE, "answer", r.f, argv.size(), argv.data()));
}

// ---- What the owner's callback saw ----

struct delivery {
    void *context;
    std::string ip;
    uint16_t port;
    std::string ticket;
};
std::vector<delivery> g_delivered;

// Formats each address as IPv4 text, the only family the tests expect owners to receive. A ticket
// with no buffer is recorded as an empty string.
void on_resolved(void *context, huro_sk_addrinfo_t *addr, huro_dynamic_string_t *ticket)
{
    char buf[64] = {0};
    inet_ntop(AF_INET, &addr->sk_addr.in.sin_addr, buf, sizeof buf);
    g_delivered.push_back(
        {context, buf, ntohs(addr->sk_addr.in.sin_port),
         std::string(reinterpret_cast<const char *>(ticket->values ? ticket->values : ""), ticket->count)});
}

std::string edge_name(const std::string &ip)
{
    std::string name = ip;
    for (char &c : name)
        if (c == '.') c = '-';
    return name + domain_manager_edge_domain_suffix();
}

// ---- Registry without a service ----

class Registry : public ::testing::Test {
   protected:
    // Tests may init the registry, so fini here frees it and no records are carried into the next
    // test.
    void TearDown() override { service_dns_manager_fini(); }
};

TEST_F(Registry, WithoutARegistryNothingRegisters)
{
    // Before init, register returns 0, which is never an id, and create refuses to build a
    // manager.
    EXPECT_EQ(0u, service_dns_manager_register());
    EXPECT_FALSE(service_dns_manager_exist(1));
    service_dns_manager_unregister(1);
    int owner = 0;
    EXPECT_EQ(nullptr, domain_manager_create(&owner, on_resolved));
}

TEST_F(Registry, IdsCountFromOneAndRecordsGoAway)
{
    service_dns_manager_init();
    ASSERT_NE(nullptr, service_dns_manager_test_current());
    EXPECT_EQ(1u, service_dns_manager_register());
    EXPECT_EQ(2u, service_dns_manager_register());
    EXPECT_EQ(3u, service_dns_manager_register());
    EXPECT_EQ(3u, service_dns_manager_test_current()->req_list.count);
    service_dns_manager_unregister(2);
    EXPECT_TRUE(service_dns_manager_exist(1));
    EXPECT_FALSE(service_dns_manager_exist(2));
    EXPECT_TRUE(service_dns_manager_exist(3));
    service_dns_manager_unregister(2);  // none matches: nothing changes
    EXPECT_EQ(2u, service_dns_manager_test_current()->req_list.count);
    // 0 is never an id, though no record has it.
    EXPECT_FALSE(service_dns_manager_exist(0));
    service_dns_manager_unregister(0);
    EXPECT_EQ(2u, service_dns_manager_test_current()->req_list.count);
    // Ids keep counting; freed ones are not reused.
    EXPECT_EQ(4u, service_dns_manager_register());
}

TEST_F(Registry, IdsWrapFromTheLargestToOne)
{
    service_dns_manager_init();
    // With the counter at 0xFFFFFFFE the next id is 0xFFFFFFFF. The id after that wraps past 0,
    // which is never handed out, to 1.
    service_dns_manager_test_current()->requester_id_inc = 0xFFFFFFFEu;
    EXPECT_EQ(0xFFFFFFFFu, service_dns_manager_register());
    EXPECT_EQ(1u, service_dns_manager_register());
    EXPECT_EQ(2u, service_dns_manager_register());
    EXPECT_TRUE(service_dns_manager_exist(0xFFFFFFFFu));
}

TEST_F(Registry, ManagersRegisterAndUnregisterTheirIds)
{
    service_dns_manager_init();
    int owner = 0;
    domain_manager_t *a = domain_manager_create(&owner, on_resolved);
    // A manager may be created without a callback. Each manager registers its own id, in creation
    // order.
    domain_manager_t *b = domain_manager_create(&owner, nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(&owner, a->context);
    EXPECT_EQ(1u, a->dns_req_id);
    EXPECT_EQ(2u, b->dns_req_id);
    domain_manager_destroy(a);
    EXPECT_FALSE(service_dns_manager_exist(1));
    EXPECT_TRUE(service_dns_manager_exist(2));
    domain_manager_destroy(b);
    // Destroying null is accepted and changes nothing.
    domain_manager_destroy(nullptr);
    EXPECT_EQ(0u, service_dns_manager_test_current()->req_list.count);
}

TEST_F(Registry, FiniFreesRecordsStillRegistered)
{
    service_dns_manager_init();
    service_dns_manager_register();
    service_dns_manager_register();
    service_dns_manager_fini();  // the leak checker finds any record left behind
    EXPECT_EQ(nullptr, service_dns_manager_test_current());
    // After fini the registry is gone, so register returns 0 again.
    EXPECT_EQ(0u, service_dns_manager_register());
}

// ---- Resolutions through a running domain-limit service ----

class DomainResolve : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // Routes every resolution of the service to stub_resolve. TearDown restores nullptr once
        // the service has stopped.
        netc_resolve_host_async = stub_resolve;
        rtc_service_option_t opt = quiet_options();
        // Managers are created only when domain_limit is set, as
        // ManagerWithoutDomainLimitIsNotCreated shows.
        opt.domain_limit = true;
        ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
        // Drops any requests made while the service started, so each test sees only its own.
        take_requests();
        g_delivered.clear();
    }
    void TearDown() override
    {
        // Destroys the manager on the service thread, where it was created and where answers run,
        // before velmo_rtc_fini stops that thread.
        if (manager_ != nullptr) on_service([&](rtc_service_t *) { domain_manager_destroy(manager_); });
        velmo_rtc_fini();
        netc_resolve_host_async = nullptr;
        g_refuse_requests = false;
        // Discards unanswered requests so the next test starts empty.
        take_requests();
    }
    // Creates the manager on the service thread.
    void create()
    {
        on_service([&](rtc_service_t *) { manager_ = domain_manager_create(&owner_, on_resolved); });
        ASSERT_NE(nullptr, manager_);
    }
    int resolve(const char *ip, uint16_t port, huro_dynamic_string_t *ticket)
    {
        // -2 is neither of the values the call returns, so a call that never ran would show.
        int rc = -2;
        on_service([&](rtc_service_t *) { rc = domain_manager_resolve_by_ip_async(manager_, ip, port, ticket); });
        return rc;
    }
    std::vector<delivery> delivered()
    {
        std::vector<delivery> out;
        // on_resolved writes g_delivered on the service thread, so the copy is taken there too.
        on_service([&](rtc_service_t *) { out = g_delivered; });
        return out;
    }
    int owner_ = 0;
    domain_manager_t *manager_ = nullptr;
};

TEST_F(DomainResolve, ManagerWithoutDomainLimitIsNotCreated)
{
    // Restarts the service without domain_limit, so create must return null.
    velmo_rtc_fini();
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    on_service([&](rtc_service_t *) { manager_ = domain_manager_create(&owner_, on_resolved); });
    EXPECT_EQ(nullptr, manager_);
}

TEST_F(DomainResolve, AsksForTheEdgeNameOnTheServiceQueue)
{
    create();
    EXPECT_EQ(0, resolve("192.0.2.10", 4001, nullptr));
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(edge_name("192.0.2.10"), reqs[0].host);
    EXPECT_EQ("192-0-2-10" + std::string(domain_manager_edge_domain_suffix()), reqs[0].host);
    EXPECT_EQ(4001, reqs[0].port);
    // Asks for at most 8 results and passes no result buffer.
    EXPECT_EQ(8u, reqs[0].addr_count);
    EXPECT_TRUE(reqs[0].addrs_null);
    EXPECT_EQ(service_queue(), reqs[0].q);
    // The first of the three words is the manager's registry id. An answer whose id no longer
    // exists is dropped, as ManagerDestroyedBeforeTheAnswerGetsNothing shows.
    ASSERT_EQ(3u, reqs[0].words.size());
    EXPECT_EQ(manager_->dns_req_id, reqs[0].words[0]);
    // Answering with no results lets the callback free the name and array, so nothing is left
    // allocated at teardown.
    answer(reqs[0], {});
}

TEST_F(DomainResolve, TwoIpv4AndOneIpv6GiveTwoCallbacksInOrder)
{
    create();
    huro_dynamic_string_t ticket;
    huro_init_typed_obj(&huro_dynamic_string_type, &ticket);
    ASSERT_EQ(0, huro_dynamic_string_strcpy(&ticket, "tk-1"));
    EXPECT_EQ(0, resolve("192.0.2.10", 4001, &ticket));
    huro_fini_typed_obj(&huro_dynamic_string_type, &ticket);  // the resolution keeps its own copy
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    // The IPv6 result between the two IPv4 ones must be skipped. The IPv4 ones must arrive in the
    // answer's order, each with its own copy of the ticket.
    answer(reqs[0], {v4("192.0.2.10", 4001), v6("2001:db8::10", 4001), v4("192.0.2.11", 4001)});
    auto got = delivered();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("192.0.2.10", got[0].ip);
    EXPECT_EQ("192.0.2.11", got[1].ip);
    for (const auto &d : got) {
        EXPECT_EQ(&owner_, d.context);
        EXPECT_EQ(4001, d.port);
        EXPECT_EQ("tk-1", d.ticket);
    }
}

TEST_F(DomainResolve, WithoutTicketTheCallbackGetsAnEmptyOne)
{
    create();
    EXPECT_EQ(0, resolve("198.51.100.7", 9130, nullptr));
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    answer(reqs[0], {v4("198.51.100.7", 9130)});
    auto got = delivered();
    ASSERT_EQ(1u, got.size());
    // Without a ticket the callback still receives a ticket object, with count 0.
    EXPECT_EQ("", got[0].ticket);
}

TEST_F(DomainResolve, ManagerDestroyedBeforeTheAnswerGetsNothing)
{
    create();
    EXPECT_EQ(0, resolve("192.0.2.10", 4001, nullptr));
    // Saved before destroy, so the next manager's id can be compared with it.
    const uint32_t id = manager_->dns_req_id;
    on_service([&](rtc_service_t *) { domain_manager_destroy(manager_); });
    manager_ = nullptr;
    // A new manager must not receive its predecessor's answer either.
    create();
    // Ids are not reused, so the pending answer, which carries the old id, cannot reach the new
    // manager.
    EXPECT_NE(id, manager_->dns_req_id);
    auto reqs = take_requests();
    // Only the first manager's request is pending, because the new manager has not resolved
    // anything.
    ASSERT_EQ(1u, reqs.size());
    answer(reqs[0], {v4("192.0.2.10", 4001), v4("192.0.2.11", 4001)});
    EXPECT_TRUE(delivered().empty());
}

// An owner whose callback destroys its manager (as an owner that ends on the answer does) gets no further
// call for the other addresses of the same answer, and nothing reads the freed manager.
domain_manager_t *g_destroy_in_callback = nullptr;

// After the first delivery it destroys its manager and clears the pointer, so any further call for
// the same answer would show up as a second delivery.
void on_resolved_then_destroy(void *context, huro_sk_addrinfo_t *addr, huro_dynamic_string_t *ticket)
{
    on_resolved(context, addr, ticket);
    domain_manager_destroy(g_destroy_in_callback);
    g_destroy_in_callback = nullptr;
}

TEST_F(DomainResolve, OwnerDestroyingItsManagerInTheCallbackEndsTheAnswer)
{
    on_service([&](rtc_service_t *) { g_destroy_in_callback = domain_manager_create(&owner_, on_resolved_then_destroy); });
    ASSERT_NE(nullptr, g_destroy_in_callback);
    int rc = -2;
    on_service([&](rtc_service_t *) { rc = domain_manager_resolve_by_ip_async(g_destroy_in_callback, "192.0.2.10", 4001, nullptr); });
    EXPECT_EQ(0, rc);
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    // Two IPv4 results, but only the first may be delivered, because the manager is gone before
    // the second.
    answer(reqs[0], {v4("192.0.2.10", 4001), v4("192.0.2.11", 4001)});
    auto got = delivered();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("192.0.2.10", got[0].ip);
}

TEST_F(DomainResolve, AnswerWhoseQueueIsGoneOnlyFrees)
{
    create();
    EXPECT_EQ(0, resolve("192.0.2.10", 4001, nullptr));
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    // The callback sees HURO_REFOBJ_GONE, so it must free the name and array without delivering
    // anything.
    answer(reqs[0], {v4("192.0.2.10", 4001)}, reply::here_gone);
    EXPECT_TRUE(delivered().empty());
}

TEST_F(DomainResolve, AnswerAfterTheServiceStoppedOnlyFrees)
{
    create();
    EXPECT_EQ(0, resolve("192.0.2.10", 4001, nullptr));
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    // Stops the service while the manager is alive and its request is pending.
    velmo_rtc_fini();
    // No service runs: the reply (here on the test thread) delivers nothing and frees what it owns.
    answer(reqs[0], {v4("192.0.2.10", 4001)}, reply::here);
    // Read directly, because no service thread is left to write g_delivered.
    EXPECT_TRUE(g_delivered.empty());
    // Destroyed on the test thread because no service queue is left. Clearing manager_ keeps
    // TearDown from destroying it again.
    domain_manager_destroy(manager_);
    manager_ = nullptr;
}

TEST_F(DomainResolve, NamesLongerThan62StartNothing)
{
    create();
    const std::string suffix = domain_manager_edge_domain_suffix();
    // An address text whose name is exactly 62 characters still goes out; one more does not.
    const std::string fits(62 - suffix.size(), '1');
    const std::string too_long(63 - suffix.size(), '1');
    // The too-long name still returns 0 but starts no request.
    EXPECT_EQ(0, resolve(too_long.c_str(), 4001, nullptr));
    EXPECT_TRUE(take_requests().empty());
    EXPECT_EQ(0, resolve(fits.c_str(), 4001, nullptr));
    auto reqs = take_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(62u, reqs[0].host.size());
    answer(reqs[0], {});
}

TEST_F(DomainResolve, RefusedStartFreesAndStillReturnsZero)
{
    create();
    g_refuse_requests = true;
    huro_dynamic_string_t ticket;
    huro_init_typed_obj(&huro_dynamic_string_type, &ticket);
    ASSERT_EQ(0, huro_dynamic_string_strcpy(&ticket, "tk"));
    // The stub refuses with EAGAIN. resolve still reports 0, and the caller's ticket can be
    // finalized right after.
    EXPECT_EQ(0, resolve("192.0.2.10", 4001, &ticket));
    huro_fini_typed_obj(&huro_dynamic_string_type, &ticket);
    EXPECT_TRUE(take_requests().empty());
}

TEST_F(DomainResolve, MissingManagerOrAddressIsRefused)
{
    create();
    int rc = 0;
    // A null manager or a null address returns -1 before any resolver request is made.
    on_service([&](rtc_service_t *) { rc = domain_manager_resolve_by_ip_async(nullptr, "192.0.2.1", 1, nullptr); });
    EXPECT_EQ(-1, rc);
    on_service([&](rtc_service_t *) { rc = domain_manager_resolve_by_ip_async(manager_, nullptr, 1, nullptr); });
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(take_requests().empty());
}

}  // namespace
