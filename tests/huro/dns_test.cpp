// Asynchronous resolution, inside network and mount namespaces with a private /etc/hosts, compared with
// Python's getaddrinfo over the same files.
// test-labels: tsan
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "huro_dns.h"
#include "huro_mm.h"
#include "huro_mpq_internal.h"
#include "huro_mpqp.h"
#include "netns.h"
#include "queue_helpers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmo_test::shell_output;
using velmo_test::test_queue;
using velmo_test::waitable;

// multi.test has five entries of both families, interleaved, and the tests compare the resolver's
// order against Python's getaddrinfo over these same files rather than against the order written
// here.
const char *kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "192.0.2.10 multi.test\n"
    "192.0.2.11 multi.test\n"
    "2001:db8::10 multi.test\n"
    "192.0.2.12 multi.test\n"
    "2001:db8::11 multi.test\n";

// Lookups need configured addresses of both families (AI_ADDRCONFIG), and only the hosts file answers.
const velmo_test::netns_setup kResolverNs = {
    {"ip link add d0 type veth peer name d0p", "ip link set d0p up", "ip link set d0 up",
     "ip addr add 192.0.2.2/24 dev d0", "ip -6 addr add 2001:db8::2/64 dev d0 nodad"},
    {{"/etc/hosts", kHosts}, {"/etc/nsswitch.conf", "hosts: files\n"}},
};

// One reply's contents copied out of the callback, because the callback frees the resolver's
// buffers before the test thread reads anything; done tells the waiter the copy is complete.
struct answer {
    bool done = false;
    std::string host;
    size_t count = 0;
    std::vector<std::string> addrs;
    std::vector<uint16_t> ports;
    std::vector<int> types;
    std::vector<socklen_t> lens;
    // The requester's own words, starting with the sink pointer: with the sink, 7 and 9 passed,
    // this holds exactly those three.
    std::vector<uintptr_t> words;
    huro_refobj_t robj = nullptr;
    huro_mpq_t ran_on = HURO_HANDLE_NONE;
};

// The reply owns the name copy and the results: it records them and frees both.
void on_answer(const huro_ts_t *, huro_refobj_t robj, uintptr_t argc, uintptr_t *argv)
{
    // The layout as used here: argv[0] is the name copy, argv[1] the result count, argv[2] the
    // result array, and argv[3] onward the words the requester passed, the first being the sink.
    auto *name = reinterpret_cast<char *>(argv[0]);
    size_t count = argv[1];
    auto *addrs = reinterpret_cast<huro_sk_addrinfo_t *>(argv[2]);
    auto *sink = reinterpret_cast<waitable<answer> *>(argv[3]);
    answer a;
    a.done = true;
    a.host = name;
    a.count = count;
    for (size_t i = 0; i < count; i++) {
        // 64 bytes holds any textual IPv4 or IPv6 address with its NUL.
        char buf[64];
        a.addrs.push_back(huro_ip_sk_addr_str(&addrs[i].sk_addr, buf, sizeof(buf)));
        a.ports.push_back(huro_ip_sk_addr_port(&addrs[i].sk_addr));
        a.types.push_back(addrs[i].sk_type);
        a.lens.push_back(addrs[i].sk_addr_len);
        // Each record's family must agree with the family inside its socket address.
        EXPECT_EQ(addrs[i].sk_af, addrs[i].sk_addr.sa.sa_family);
    }
    // argc counts the resolver's three leading words as well, so argv + 3 up to argv + argc is
    // just the requester's words: three words passed give argc 6 and three entries here.
    a.words.assign(argv + 3, argv + argc);
    a.robj = robj;
    // Recorded so tests can tell whether the answer ran on the requester's queue or elsewhere.
    a.ran_on = huro_mpq_this();
    // The reply owns both blocks and must free them; after this the answer holds only std::string
    // and vector copies.
    huro_free(name);
    huro_free(addrs);
    // The copy is published under the waitable's update, so wait_answer never sees a half-filled
    // answer.
    sink->update([&](answer &out) { out = a; });
}

answer wait_answer(waitable<answer> &sink)
{
    // On a timeout the test fails and gets an answer with count 0, so the following ASSERT on
    // count stops it before any vector is indexed.
    EXPECT_TRUE(sink.wait_for([](const answer &a) { return a.done; }, 10s)) << "no answer";
    return sink.get();
}

std::vector<std::string> python_addresses(const char *host)
{
    // Python runs in the same namespaces, so it reads the same private hosts file and
    // nsswitch.conf; port, SOCK_DGRAM, IPPROTO_UDP and AI_ADDRCONFIG match the UDP request so both
    // filter and order alike. Only the address field of each result is printed.
    std::string out = shell_output(std::string("python3 -c \"import socket\n"
                                               "for a in socket.getaddrinfo('") +
                                   host +
                                   "', 5000, 0, socket.SOCK_DGRAM, socket.IPPROTO_UDP, socket.AI_ADDRCONFIG):"
                                   " print(a[4][0])\"");
    std::vector<std::string> lines;
    // Each newline ends one address; print always ends its output with one, so no address is lost.
    size_t start = 0, nl;
    while ((nl = out.find('\n', start)) != std::string::npos) {
        lines.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

TEST(Dns, NumericHostWithThePort)
{
    VELMO_NETNS_TEST(kResolverNs);
    test_queue q("dns-numeric");
    waitable<answer> sink;
    // A numeric host comes back unchanged with the port set, UDP type and a 16-byte IPv4 address
    // length; the maximum of 4 is not reached.
    ASSERT_EQ(huro_udp_resolve_host_async("192.0.2.7", 8000, nullptr, 4, q.id(), on_answer, 1, (uintptr_t)&sink), 0);
    answer a = wait_answer(sink);
    EXPECT_EQ(a.host, "192.0.2.7");
    ASSERT_EQ(a.count, 1u);
    EXPECT_EQ(a.addrs[0], "192.0.2.7");
    EXPECT_EQ(a.ports[0], 8000);
    EXPECT_EQ(a.types[0], SOCK_DGRAM);
    EXPECT_EQ(a.lens[0], 16u);
    // No reference object was given and the requester's queue still exists, so robj is null,
    // unlike HURO_REFOBJ_GONE in RequesterGoneBeforeItsAnswer.
    EXPECT_EQ(a.robj, nullptr);
    EXPECT_EQ(a.ran_on, q.id());
}

TEST(Dns, SeveralAddressesInResolverOrderUpToTheCount)
{
    VELMO_NETNS_TEST(kResolverNs);
    std::vector<std::string> want = python_addresses("multi.test");
    // All five entries survive AI_ADDRCONFIG because the namespace configures an address of each
    // family.
    ASSERT_EQ(want.size(), 5u);
    test_queue q("dns-multi");
    waitable<answer> four, all;
    // A maximum of 4 keeps the first four results in the resolver's order; the second request's
    // maximum of 8 exceeds the five entries, so it gets them all.
    ASSERT_EQ(huro_udp_resolve_host_async("multi.test", 5000, nullptr, 4, q.id(), on_answer, 1, (uintptr_t)&four), 0);
    ASSERT_EQ(huro_udp_resolve_host_async("multi.test", 5000, nullptr, 8, q.id(), on_answer, 3, (uintptr_t)&all, (uintptr_t)7, (uintptr_t)9),
              0);
    answer a4 = wait_answer(four), a8 = wait_answer(all);
    EXPECT_EQ(a4.addrs, std::vector<std::string>(want.begin(), want.begin() + 4));
    EXPECT_EQ(a8.addrs, want);
    EXPECT_EQ(a8.words, (std::vector<uintptr_t>{(uintptr_t)&all, 7, 9}));
    for (size_t i = 0; i < a8.count; i++) {
        EXPECT_EQ(a8.ports[i], 5000);
        // 28 bytes is an IPv6 socket address and 16 an IPv4 one; a colon in the text marks IPv6.
        EXPECT_EQ(a8.lens[i], a8.addrs[i].find(':') != std::string::npos ? 28u : 16u);
    }
    waitable<answer> tcp;
    // The TCP variant gives the same five addresses with SOCK_STREAM type and its own port.
    ASSERT_EQ(huro_tcp_resolve_host_async("multi.test", 443, nullptr, 8, q.id(), on_answer, 1, (uintptr_t)&tcp), 0);
    answer at = wait_answer(tcp);
    EXPECT_EQ(at.count, 5u);
    EXPECT_EQ(at.types[0], SOCK_STREAM);
    EXPECT_EQ(at.ports[0], 443);
}

TEST(Dns, UnknownNameAnswersWithNoAddress)
{
    VELMO_NETNS_TEST(kResolverNs);
    test_queue q("dns-unknown");
    waitable<answer> sink;
    ASSERT_EQ(huro_udp_resolve_host_async("unknown.test", 5000, nullptr, 4, q.id(), on_answer, 1, (uintptr_t)&sink), 0);
    answer a = wait_answer(sink);
    EXPECT_EQ(a.host, "unknown.test");
    // An unknown name is not a failure: the callback still runs on the requester's queue with
    // count 0 and still frees the name copy.
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.ran_on, q.id());
}

TEST(Dns, RefusedRequests)
{
    huro_sk_addrinfo_t room[2];
    errno = 0;
    // 65 extra words are refused at once with EPERM, so no callback is ever queued.
    EXPECT_EQ(huro_udp_resolve_host_async("localhost", 1, nullptr, 2, HURO_HANDLE_NONE, on_answer, 65, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0),
              -1);
    EXPECT_EQ(errno, EPERM);
    // A non-null room is refused with EINVAL in the asynchronous call.
    EXPECT_EQ(huro_udp_resolve_host_async("localhost", 1, room, 2, HURO_HANDLE_NONE, on_answer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(huro_udp_resolve_host_async(nullptr, 1, nullptr, 2, HURO_HANDLE_NONE, on_answer, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Once the queue life id passes 0x7FFF every queue handle has bit 31 set; a request queued on such a
// pool queue is still queued (not freed and reported as failed while the pool thread resolves it).
TEST(Dns, PoolQueueHandleWithBit31Set)
{
    VELMO_NETNS_TEST(kResolverNs);
    // Leaves the pool with one queue, so the queue read back at index 0 below is the pool's only
    // one.
    ASSERT_EQ(huro_mpqp_shrink_all(huro_ltwp(), 1), 0);
    // Must precede test_queue and the request, so both the requester's queue and the pool's queue
    // are created with life ids of 0x8000 or more.
    __mpq_test_set_life_id(0x8000);
    test_queue q("dns-bit31");
    waitable<answer> sink;
    ASSERT_EQ(huro_udp_resolve_host_async("multi.test", 5000, nullptr, 8, q.id(), on_answer, 1, (uintptr_t)&sink), 0);
    answer a = wait_answer(sink);
    ASSERT_GE(mpqp_test_queue_count(huro_ltwp()), 1);
    huro_mpq_t pool_q = mpqp_test_queue(huro_ltwp(), 0);
    EXPECT_FALSE(huro_handle_is_none(pool_q));
    EXPECT_GE(huro_handle_life(pool_q), 0x8000u) << "the resolver's queue has bit 31 set";
    EXPECT_EQ(a.host, "multi.test");
    EXPECT_EQ(a.count, 5u);
    EXPECT_EQ(a.ran_on, q.id());
}

// The requester's name goes away at once and its queue before the answer: the resolver touches none of
// the requester's memory, and the answer runs on the pool thread, marked, with the results it owns.
TEST(Dns, RequesterGoneBeforeItsAnswer)
{
    VELMO_NETNS_TEST(kResolverNs);
    // A handle whose queue is destroyed before the request is made, so the reply has nowhere to
    // return to.
    huro_mpq_t gone;
    {
        test_queue q("dns-gone");
        gone = q.id();
    }
    waitable<answer> sink;
    // A heap copy that is overwritten and freed right after the call; a.host still reading
    // multi.test shows the resolver works on its own copy.
    char *name = huro_strdup("multi.test");
    ASSERT_EQ(huro_udp_resolve_host_async(name, 5000, nullptr, 2, gone, on_answer, 1, (uintptr_t)&sink), 0);
    memset(name, 'x', strlen(name));
    huro_free(name);
    answer a = wait_answer(sink);
    // With the requester's queue gone the callback still runs, marked with HURO_REFOBJ_GONE and on
    // another queue, and frees the results; the maximum of 2 cuts the five entries down to two.
    EXPECT_EQ(a.robj, HURO_REFOBJ_GONE);
    EXPECT_EQ(a.host, "multi.test");
    EXPECT_EQ(a.count, 2u);
    EXPECT_NE(a.ran_on, gone);
}

}  // namespace
