// The configuration record: empty before the first start, defaults at start and stop, what a stop
// releases, and the accessors that application threads use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/rtc_crypt_mgr.h"
#include "huro_mm.h"
#include "rtc_service_cfg.h"

namespace {

// Checks each field the defaults give the record. A network type of -1, an MTU of 1400, FEC
// enabled with ratio -1, empty lists with null values and no crypto config. The start, the stop
// and set_default_if_needed all use this, so a change to the defaults must be mirrored here.
void expect_defaults(const rtc_service_cfg_t &cfg)
{
    EXPECT_TRUE(cfg.is_seted);
    EXPECT_EQ(-1, cfg.network_type);
    EXPECT_EQ(0, cfg.bwe_set_bps);
    EXPECT_EQ(0, cfg.bwe_min_bps);
    EXPECT_EQ(0, cfg.bwe_max_bps);
    EXPECT_EQ(0, cfg.bwe_start_bps);
    EXPECT_EQ(1, cfg.velmo_cc_ver);
    EXPECT_EQ(1400, cfg.velmo_net_mtu);
    EXPECT_EQ(0, cfg.drem_list.count);
    EXPECT_EQ(nullptr, cfg.drem_list.values);
    EXPECT_FALSE(cfg.local_ap.is_set);
    EXPECT_EQ(0, cfg.local_ap.port);
    EXPECT_EQ(0, cfg.local_ap.ip_list_size);
    EXPECT_EQ(0, cfg.local_ap.domain_list_size);
    // Every slot is checked, not only the counted ones, because a stop must null each pointer it
    // released.
    for (int i = 0; i < LOCAL_AP_LIST_MAX; ++i) {
        EXPECT_EQ(nullptr, cfg.local_ap.ip_list[i]);
        EXPECT_EQ(nullptr, cfg.local_ap.domain_list[i]);
    }
    EXPECT_EQ(ConnectivityFirst, cfg.local_ap.mode);
    EXPECT_TRUE(cfg.fec_config.enable);
    EXPECT_EQ(-1, cfg.fec_config.ratio);
    EXPECT_EQ(nullptr, cfg.crypto_config);
    EXPECT_TRUE(cfg.enable_jorv_encryption);
    EXPECT_FALSE(cfg.interop_webchat);
}

// Runs first in this program: nothing has started the configuration yet.
TEST(ServiceCfg, EmptyBeforeTheFirstStartAndFilledOnDemand)
{
    // The record is reachable before any start. It is still zero-filled, so is_seted is false and
    // the MTU field reads 0.
    rtc_service_cfg_t *cfg = service_cfg_current();
    ASSERT_NE(nullptr, cfg);
    EXPECT_FALSE(cfg->is_seted);
    EXPECT_EQ(0, cfg->velmo_net_mtu);
    // Packet sizes derive from the MTU by subtraction, so readers get the default meanwhile.
    EXPECT_EQ(RTC_NET_MTU_DEFAULT, service_cfg_net_mtu());
    // This fills the record only because is_seted is still false; the
    // DefaultsAreNotReappliedOnceSet test shows it does nothing once set.
    service_cfg_set_default_if_needed();
    expect_defaults(*cfg);
    // Stopping here leaves the record stopped for the tests that follow.
    service_cfg_fini();
}

TEST(ServiceCfg, StartGivesDefaults)
{
    service_cfg_init();
    expect_defaults(*service_cfg_current());
    service_cfg_fini();
}

// Whatever the record owns when the service stops is released (the leak checker sees the rest)
// and the defaults are back.
TEST(ServiceCfg, StopReleasesListsAndEncryptionAndRestoresDefaults)
{
    service_cfg_init();
    rtc_service_cfg_t *cfg = service_cfg_current();
    // A single 16-byte element, so that the stop has an allocated array to release.
    const char addr[16] = {2};
    ASSERT_EQ(0, huro_dynamic_array_add_elems(&cfg->drem_list, addr, sizeof addr, 1));
    // The config and both strings come from the huro allocator and are handed to the record. The
    // stop must free all three, or the leak checker reports them.
    auto *crypto = static_cast<crypt_mgr_config_t *>(huro_calloc(1, sizeof(crypt_mgr_config_t)));
    crypto->mode = huro_strdup("AES-128-GCM");
    crypto->master_key = huro_strdup("master-key-text");
    cfg->crypto_config = crypto;
    // The record keeps its own copies of these texts (LocalApTextsAreCopiedAndReplaced shows it),
    // so the stop frees copies and not this buffer.
    char ip[] = "127.0.0.1";
    local_ap_config_t ap{};
    ap.is_set = true;
    ap.port = LOCAL_AP_PORT;
    ap.ip_list[0] = ip;
    ap.ip_list_size = 1;
    service_cfg_set_local_ap(&ap);
    // Plain values changed besides the owned ones; 576 is the lowest MTU the setter accepts. After
    // the stop, expect_defaults shows these come back too.
    cfg->velmo_cc_ver = 2;
    cfg->bwe_set_bps = 1;
    service_cfg_set_net_mtu(576);
    service_cfg_set_fec_config({false, 3});

    service_cfg_fini();
    // The pointer taken before the stop still reads the record, which outlives the stop.
    expect_defaults(*cfg);
}

TEST(ServiceCfg, DefaultsAreNotReappliedOnceSet)
{
    service_cfg_init();
    // 900 lies inside the accepted 576..1500 range, so it is stored and marks the record as set.
    service_cfg_set_net_mtu(900);
    service_cfg_set_default_if_needed();
    EXPECT_EQ(900, service_cfg_net_mtu());
    service_cfg_fini();
}

TEST(ServiceCfg, RepeatedStartDoesNotLeak)
{
    service_cfg_init();
    const char addr[16] = {2};
    ASSERT_EQ(0, huro_dynamic_array_add_elems(&service_cfg_current()->drem_list, addr, sizeof addr, 1));
    // A second start without a stop releases the list added after the first start and restores the
    // defaults.
    service_cfg_init();
    expect_defaults(*service_cfg_current());
    service_cfg_fini();
}

TEST(ServiceCfg, MtuOutsideItsRangeIsIgnored)
{
    service_cfg_init();
    // 575 and 1501 are one step outside the accepted 576..1500 range; 0 and -1 are outside too.
    // Each is ignored, so the MTU read back stays the default.
    for (int mtu : {575, 1501, 0, -1}) {
        service_cfg_set_net_mtu(mtu);
        EXPECT_EQ(RTC_NET_MTU_DEFAULT, service_cfg_net_mtu()) << mtu;
    }
    service_cfg_set_net_mtu(576);
    EXPECT_EQ(576, service_cfg_net_mtu());
    service_cfg_set_net_mtu(1500);
    EXPECT_EQ(1500, service_cfg_net_mtu());
    service_cfg_fini();
}

TEST(ServiceCfg, FecSettingReadsBackWhatWasStored)
{
    service_cfg_init();
    // The braces give enable first, then ratio.
    service_cfg_set_fec_config({false, 4});
    fec_user_config_t fec = service_cfg_fec_config();
    EXPECT_FALSE(fec.enable);
    EXPECT_EQ(4, fec.ratio);
    EXPECT_EQ(4, service_cfg_current()->fec_config.ratio);
    service_cfg_fini();
    // After the stop, the getter returns the default again: enabled, with ratio -1.
    EXPECT_TRUE(service_cfg_fec_config().enable);
    EXPECT_EQ(-1, service_cfg_fec_config().ratio);
}

TEST(ServiceCfg, LocalApTextsAreCopiedAndReplaced)
{
    service_cfg_init();
    char ip[] = "127.0.0.1", domain[] = "ap.example.test";
    local_ap_config_t ap{};
    ap.is_set = true;
    ap.port = LOCAL_AP_PORT;
    ap.ip_list[0] = ip;
    ap.ip_list_size = 1;
    ap.domain_list[0] = domain;
    ap.domain_list_size = 1;
    ap.mode = LocalOnly;
    service_cfg_set_local_ap(&ap);
    // The caller's buffers are overwritten after the set; the held texts stay intact, which proves
    // they were copied.
    memset(ip, 'x', sizeof ip - 1);
    memset(domain, 'x', sizeof domain - 1);
    const local_ap_config_t &held = service_cfg_current()->local_ap;
    EXPECT_STREQ("127.0.0.1", held.ip_list[0]);
    EXPECT_STREQ("ap.example.test", held.domain_list[0]);
    EXPECT_EQ(LocalOnly, held.mode);

    // A config with is_set false and empty lists replaces the stored one. The old copies are freed
    // and their pointers nulled, and held sees this because it refers into the record.
    local_ap_config_t cleared{};
    cleared.port = LOCAL_AP_PORT;
    service_cfg_set_local_ap(&cleared);
    EXPECT_FALSE(held.is_set);
    EXPECT_EQ(nullptr, held.ip_list[0]);
    EXPECT_EQ(nullptr, held.domain_list[0]);
    service_cfg_fini();
}

}  // namespace
