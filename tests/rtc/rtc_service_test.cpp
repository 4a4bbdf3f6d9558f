// Service start and stop: the service and callback threads, repeated cycles, failed starts and the
// start-up's identity fields.
// test-labels: tsan
#include "rtc_service.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helper.h"
#include "net_common.h"
#include "quon/quon_base.h"
#include "rsfec/rsfec.h"
#include "rtc_channel.h"
#include "service_fixture.h"
#include "velmo_rtc_api.h"

namespace {

using velmo_test::eventually;
using velmo_test::on_service;
using velmo_test::quiet_options;
using velmo_test::threads_named;

// A zero-filled handler table means no callbacks. Init accepts a pointer to it but refuses a null
// one (see RefusedInitLetsALaterOneStart).
const velmo_rtc_event_handler_t kNoCallbacks{};

// Counts threads by the names the service and callback threads carry.
bool no_service_threads()
{
    return threads_named("VelmoRTC") == 0 && threads_named("RTCCB") == 0;
}

TEST(ServiceLifecycle, InitStartsBothThreadsAndFiniEndsThem)
{
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    EXPECT_NE(nullptr, service_current());
    EXPECT_EQ(1, threads_named("VelmoRTC"));
    EXPECT_EQ(1, threads_named("RTCCB"));
    ASSERT_EQ(0, velmo_rtc_fini());
    EXPECT_EQ(nullptr, service_current());
    // The threads are polled with eventually rather than checked once; service_current is already
    // null right after fini.
    EXPECT_TRUE(eventually(no_service_threads));
}

// One H.264 media packet through the process-wide FEC encoder at ratio 1: 0 with one FEC packet appended, or -1
// when there is no encoder.
int encode_one_packet(uint32_t *count)
{
    // A header marked as H.264 whose payload starts right after the fixed RTP header.
    RtpPacketHdr_t hdr{};
    hdr.payload_type_ = RTP_PT_H264;
    hdr.payload_offset_ = kRtpFixedHeaderSize;
    // The packet array is passed by address and its count by pointer, because FecEncode appends
    // its FEC packet (count goes from 1 to 2). The free below uses the updated count.
    auto *pkts = static_cast<quon_bytes_t *>(huro_calloc(1, sizeof(quon_bytes_t)));
    pkts[0].values = huro_calloc(1, 14);
    pkts[0].count = pkts[0].allocated = 14;
    *count = 1;
    fec_info_t info{};
    // Returns 0 with one FEC packet appended while the process-wide encoder exists; returns -1
    // once fini has removed it.
    const int r = FecEncode(&hdr, 1, &pkts, count, &info);
    helper_free_bytes_array(pkts, *count);
    return r;
}

TEST(ServiceLifecycle, FecCodersLiveFromStartToShutDown)
{
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    // Starts at -2, so a callback that never ran matches neither outcome.
    int result = -2;
    uint32_t count = 0;
    // The encoder is used on the service thread, where it lives while the service runs.
    ASSERT_EQ(0, on_service([&](rtc_service_t *) { result = encode_one_packet(&count); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(0, velmo_rtc_fini());
    EXPECT_EQ(encode_one_packet(&count), -1);
}

TEST(ServiceLifecycle, SecondInitIsANoOpSuccess)
{
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    rtc_service_t *first = service_current();
    // The queue handle is kept to show the second init does not replace it.
    const huro_mpq_t q = service_queue();
    // Whatever the arguments, even ones the first call would refuse.
    EXPECT_EQ(0, velmo_rtc_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(first, service_current());
    EXPECT_EQ(q, service_queue());
    EXPECT_EQ(0, velmo_rtc_fini());
}

TEST(ServiceLifecycle, FiniWithoutInitAndTwiceIsRefused)
{
    errno = 0;
    // With no service running, fini returns -33 and sets errno to EINVAL; a second fini after a
    // successful one behaves the same.
    EXPECT_EQ(-33, velmo_rtc_fini());
    EXPECT_EQ(EINVAL, errno);
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    EXPECT_EQ(0, velmo_rtc_fini());
    errno = 0;
    EXPECT_EQ(-33, velmo_rtc_fini());
    EXPECT_EQ(EINVAL, errno);
}

TEST(ServiceLifecycle, RefusedInitLetsALaterOneStart)
{
    rtc_service_option_t opt = quiet_options();
    errno = 0;
    // A null app name is refused with -33 and null handlers with -1 and EINVAL. Neither leaves a
    // queue behind, so the third call starts normally.
    EXPECT_EQ(-33, velmo_rtc_init(nullptr, &kNoCallbacks, &opt));
    errno = 0;
    EXPECT_EQ(-1, velmo_rtc_init("app", nullptr, &opt));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(huro_handle_is_none(service_queue()));
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    EXPECT_NE(nullptr, service_current());
    EXPECT_EQ(0, velmo_rtc_fini());
}

struct failed_step {
    int step;
    const char *what;
};

class ServiceFailedStart : public ::testing::TestWithParam<failed_step> {
   protected:
    // Clears the injected failure even when an assertion ends the test early; otherwise the
    // following tests' init would fail too.
    void TearDown() override { service_test_fail_step(SERVICE_TEST_FAIL_NONE); }
};

TEST_P(ServiceFailedStart, FailsLeavesNothingAndALaterInitStarts)
{
    rtc_service_option_t opt = quiet_options();
    // Makes the next init fail at the chosen start-up step.
    service_test_fail_step(GetParam().step);
    EXPECT_EQ(-1, velmo_rtc_init("app", &kNoCallbacks, &opt)) << GetParam().what;
    EXPECT_EQ(nullptr, service_current());
    EXPECT_TRUE(huro_handle_is_none(service_queue()));
    EXPECT_TRUE(eventually(no_service_threads));
    // With no service running, parameters are refused with -5, so the failed start left nothing
    // half-started.
    EXPECT_EQ(-5, velmo_rtc_set_params("{\"rtc.net_mtu\":1200}"));

    service_test_fail_step(SERVICE_TEST_FAIL_NONE);
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    EXPECT_NE(nullptr, service_current());
    EXPECT_EQ(0, velmo_rtc_fini());
}

// Each instance is named after its step text.
INSTANTIATE_TEST_SUITE_P(Steps, ServiceFailedStart,
                         ::testing::Values(failed_step{SERVICE_TEST_FAIL_CBQ, "callback_queue"},
                                           failed_step{SERVICE_TEST_FAIL_TIMER, "service_timer"}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(ServiceLifecycle, HundredCyclesLeaveNoThreadBehind)
{
    rtc_service_option_t opt = quiet_options();
    // Each cycle leaves a live connection for fini to destroy.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt)) << "cycle " << i;
        connection_id_t id = 0;
        ASSERT_EQ(0, velmo_rtc_create_connection(&id));
        ASSERT_EQ(0, velmo_rtc_fini()) << "cycle " << i;
    }
    EXPECT_TRUE(eventually(no_service_threads));
}

struct identity_case {
    const char *name;
    bool with_options;
    uint32_t area_code;
    const char *product_id;
    uint32_t want_area;
    const char *want_device_id;  // NULL: the operating system's version text
};

class ServiceIdentity : public ::testing::TestWithParam<identity_case> {};

// Runs the test inside a fresh temporary directory, removed afterwards.
struct scratch_dir {
    // path is empty when the directory could not be made or entered; the destructor then does
    // nothing.
    std::string old_cwd, path;
    scratch_dir()
    {
        char cwd[4096];
        // If getcwd fails, the old directory falls back to ".".
        old_cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
        char tmpl[] = "/tmp/velmo_service_XXXXXX";
        // mkdtemp rewrites the trailing X's of tmpl in place.
        path = mkdtemp(tmpl) != nullptr ? tmpl : "";
        if (!path.empty() && chdir(path.c_str()) != 0) path.clear();
    }
    ~scratch_dir()
    {
        if (path.empty()) return;
        // The directory is removed only after returning to the old one; if that fails, it is left
        // in place.
        if (chdir(old_cwd.c_str()) != 0) return;
        std::filesystem::remove_all(path);
    }
};

TEST_P(ServiceIdentity, AreaAndDeviceId)
{
    const identity_case &c = GetParam();
    rtc_service_option_t opt = quiet_options();
    opt.area_code = c.area_code;
    // The field is zero-filled first, and strnlen caps the copy at its size. So a 64-character id
    // fills it without a terminator, and the long_id case expects 63 characters kept.
    memset(opt.product_id, 0, sizeof opt.product_id);
    memcpy(opt.product_id, c.product_id, strnlen(c.product_id, sizeof opt.product_id));
    // Without options the log file goes to the working directory: keep it out of the tree.
    scratch_dir scratch;
    // The no_options case passes null options, so the service's own defaults apply.
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, c.with_options ? &opt : nullptr));
    uint32_t area = 0;
    std::string device_id, uuid;
    // The service fields are read on the service thread and copied out.
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  area = s->area;
                  device_id = s->device_id;
                  uuid = s->service_uuid;
              }));
    EXPECT_EQ(c.want_area, area);
    if (c.want_device_id != nullptr) {
        EXPECT_EQ(c.want_device_id, device_id);
    } else {
        EXPECT_FALSE(device_id.empty());
    }
    EXPECT_EQ(32u, uuid.size());
    EXPECT_EQ(1, service_is_uuid_valid(uuid.c_str()));
    // A well-formed 32-character hex text is still refused: only the running service's own uuid is
    // valid, and that one too stops being valid after fini.
    EXPECT_EQ(0, service_is_uuid_valid("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(0, velmo_rtc_fini());
    EXPECT_EQ(0, service_is_uuid_valid(uuid.c_str()));
}

// These sit at namespace scope so that the c_str pointers stored in the test parameters stay valid
// while the suite runs.
const std::string k64(64, 'd');
const std::string k63(63, 'd');

// An area of 0, or no options at all, gives area 0xFFFFFFFF. An empty product id leaves the device
// id to the operating system's version text.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceIdentity,
                         ::testing::Values(identity_case{"no_options", false, 0, "", 0xFFFFFFFFu, nullptr},
                                           identity_case{"area_0", true, 0, "", 0xFFFFFFFFu, nullptr},
                                           identity_case{"area_na_eu", true, 0x6, "cam-7", 0x6, "cam-7"},
                                           identity_case{"long_id", true, 0x1, k64.c_str(), 0x1, k63.c_str()}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceCore, PendingListHoldsAChannelOnceAtTheEnd)
{
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    connection_id_t a = 0, b = 0;
    ASSERT_EQ(0, velmo_rtc_create_connection(&a));
    ASSERT_EQ(0, velmo_rtc_create_connection(&b));
    std::vector<connection_id_t> order;
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                  rtc_channel_t *ca = service_find_channel_by_conn_id(s, a);
                  rtc_channel_t *cb = service_find_channel_by_conn_id(s, b);
                  service_add_pending_channel(ca);
                  service_add_pending_channel(cb);
                  // Adding a channel that is already pending moves it to the end. The order reads
                  // b, a and the count stays 2.
                  service_add_pending_channel(ca);
                  struct list_head *pos;
                  list_for_each(pos, &s->channels_need_to_join.head)
                      order.push_back(list_entry(pos, rtc_channel_t, node2)->conn_id);
                  EXPECT_EQ(2u, s->channels_need_to_join.count);
                  // Being added to the pending list puts the channel in the CALL state.
                  EXPECT_EQ(cst_call, ca->state);
                  EXPECT_STREQ("CALL", channel_state_name(ca));
              }));
    EXPECT_EQ((std::vector<connection_id_t>{b, a}), order);
    // Destroying a pending connection takes it off the list.
    EXPECT_EQ(0, velmo_rtc_destroy_connection(a));
    ASSERT_EQ(0, on_service([&](rtc_service_t *s) { EXPECT_EQ(1u, s->channels_need_to_join.count); }));
    EXPECT_EQ(0, velmo_rtc_fini());
}

TEST(ServiceCore, NoServiceMeansNetworkAvailableAndNoQueue)
{
    // With no service running, the network counts as available and there are no task queues.
    EXPECT_TRUE(service_is_network_available());
    EXPECT_EQ(0, service_task_queue_num());
    EXPECT_EQ(nullptr, service_current());
}

}  // namespace

namespace {

TEST(ServiceCore, AddressFamilyFollowsTheDefaultRoutes)
{
    // With no service running, the address family is AF_INET.
    EXPECT_EQ(AF_INET, service_get_af_by_def_rt());
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    struct family_case {
        bool v4, v6;
        int want;
    } cases[] = {{false, true, AF_INET6}, {true, true, AF_INET}, {true, false, AF_INET}, {false, false, AF_INET}};
    for (const family_case &c : cases) {
        int got = -1;
        ASSERT_EQ(0, on_service([&](rtc_service_t *s) {
                      // Each case starts from invalidated routes, so no route from an earlier case
                      // is left over.
                      huro_invalidate_def_rt(&s->def_rt);
                      if (c.v4) {
                          s->def_rt.IPv4.netif.if_index = 1;
                          s->def_rt.IPv4.gw.sa.sa_family = AF_INET;
                      }
                      if (c.v6) {
                          s->def_rt.IPv6.netif.if_index = 1;
                          s->def_rt.IPv6.gw.sa.sa_family = AF_INET6;
                      }
                      got = service_get_af_by_def_rt();
                  }));
        EXPECT_EQ(c.want, got) << c.v4 << c.v6;
    }
    EXPECT_EQ(0, velmo_rtc_fini());
}

TEST(ServiceCore, UnmonitoredServiceCountsTheNetworkAsAvailable)
{
    // The network subscription fails, yet init succeeds: the service runs unmonitored and takes
    // the network as up.
    service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    ASSERT_EQ(0, on_service([](rtc_service_t *s) {
                  EXPECT_FALSE(s->net_monitored);
                  EXPECT_TRUE(s->net_available);
                  EXPECT_TRUE(service_is_network_available());
              }));
    EXPECT_EQ(0, velmo_rtc_fini());
    service_test_fail_step(SERVICE_TEST_FAIL_NONE);
}

// The start-up wires what the lower layers reach the service through: the protocol layer's network type
// (login detail 2) and the name resolver.
TEST(ServiceLifecycle, StartUpWiresTheNetworkTypeAndTheResolver)
{
    // The resolver is nulled so that the check below proves init set it; the saved value is
    // restored at the end.
    huro_resolve_host_async kept = netc_resolve_host_async;
    netc_resolve_host_async = nullptr;
    rtc_service_option_t opt = quiet_options();
    ASSERT_EQ(0, velmo_rtc_init("app", &kNoCallbacks, &opt));
    EXPECT_EQ(huro_udp_resolve_host_async, netc_resolve_host_async);
    ASSERT_EQ(0, on_service([](rtc_service_t *s) {
        s->network_type = NETWORK_TYPE_WIFI;
        EXPECT_STREQ("WIFI", quon_network_type_2_str(s));
        quon_set_network_type(s, NETWORK_TYPE_LAN);
        EXPECT_EQ((int)NETWORK_TYPE_LAN, s->network_type);
        EXPECT_FALSE(service_proxy_enabled(s));
    }));
    // The resolver follows the socket type: TCP and UDP each select their own resolve function.
    service_set_dns_resolve_func(kSockTcp);
    EXPECT_EQ(huro_tcp_resolve_host_async, netc_resolve_host_async);
    service_set_dns_resolve_func(kSockUdp);
    EXPECT_EQ(huro_udp_resolve_host_async, netc_resolve_host_async);
    EXPECT_EQ(0, velmo_rtc_fini());
    netc_resolve_host_async = kept;
}

}  // namespace
