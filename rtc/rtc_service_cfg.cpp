#include "rtc_service_cfg.h"

#include <algorithm>
#include <atomic>

#include "crypto/rtc_crypt_mgr.h"
#include "huro_mm.h"

namespace {

constexpr rtc_service_cfg_t s_service_cfg_default = {
    .is_seted = true,
    .network_type = -1,
    .bwe_set_bps = 0,
    .bwe_min_bps = 0,
    .bwe_max_bps = 0,
    .bwe_start_bps = 0,
    .velmo_cc_ver = 1,
    .velmo_net_mtu = RTC_NET_MTU_DEFAULT,
    .drem_list = {0, 0, nullptr},
    .local_ap = {},
    .fec_config = {.enable = true, .ratio = -1},
    .crypto_config = nullptr,
    .enable_jorv_encryption = true,
    .interop_webchat = false,
};

// All zero until the first service start.
rtc_service_cfg_t s_service_cfg;

// The MTU and the FEC setting are read on application threads while the service thread writes them.
template <typename T>
T _load(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <typename T>
void _store(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

void _store_fec(const fec_user_config_t &config)
{
    _store(s_service_cfg.fec_config.enable, config.enable);
    _store(s_service_cfg.fec_config.ratio, config.ratio);
}

void _free_local_ap(local_ap_config_t *ap)
{
    for (char *&ip : ap->ip_list) {
        huro_free(ip);
        ip = nullptr;
    }
    for (char *&domain : ap->domain_list) {
        huro_free(domain);
        domain = nullptr;
    }
}

void _release_owned(rtc_service_cfg_t *cfg)
{
    // The addresses own nothing; the block is all there is to release.
    if (cfg->drem_list.allocated) huro_free(cfg->drem_list.values);
    huro_dynamic_array_init(&cfg->drem_list);
    crypt_mgr_config_free(cfg->crypto_config);
    cfg->crypto_config = nullptr;
    _free_local_ap(&cfg->local_ap);
}

// Field by field, so that the lock-free readers of the MTU and the FEC setting never see a torn copy.
void _assign_defaults(void)
{
    const rtc_service_cfg_t &d = s_service_cfg_default;
    rtc_service_cfg_t &cfg = s_service_cfg;
    cfg.is_seted = d.is_seted;
    cfg.network_type = d.network_type;
    cfg.bwe_set_bps = d.bwe_set_bps;
    cfg.bwe_min_bps = d.bwe_min_bps;
    cfg.bwe_max_bps = d.bwe_max_bps;
    cfg.bwe_start_bps = d.bwe_start_bps;
    cfg.velmo_cc_ver = d.velmo_cc_ver;
    _store(cfg.velmo_net_mtu, d.velmo_net_mtu);
    huro_dynamic_array_init(&cfg.drem_list);
    cfg.local_ap = d.local_ap;
    _store_fec(d.fec_config);
    cfg.crypto_config = d.crypto_config;
    cfg.enable_jorv_encryption = d.enable_jorv_encryption;
    cfg.interop_webchat = d.interop_webchat;
}

}  // namespace

extern "C" {

void service_cfg_init(void)
{
    // Nothing is owned after a stop; releasing first keeps a repeated start from leaking.
    _release_owned(&s_service_cfg);
    _assign_defaults();
}

rtc_service_cfg_t *service_cfg_current(void) { return &s_service_cfg; }

void service_cfg_set_default_if_needed(void)
{
    if (!s_service_cfg.is_seted) _assign_defaults();
}

void service_cfg_fini(void)
{
    _release_owned(&s_service_cfg);
    _assign_defaults();
}

int service_cfg_net_mtu(void)
{
    // Sizes derive from the MTU by subtraction; a record never filled must not yield 0.
    const int mtu = _load(s_service_cfg.velmo_net_mtu);
    return mtu != 0 ? mtu : RTC_NET_MTU_DEFAULT;
}

void service_cfg_set_net_mtu(int mtu)
{
    if (mtu >= RTC_NET_MTU_MIN && mtu <= RTC_NET_MTU_MAX) _store(s_service_cfg.velmo_net_mtu, mtu);
}

fec_user_config_t service_cfg_fec_config(void)
{
    return fec_user_config_t{_load(s_service_cfg.fec_config.enable), _load(s_service_cfg.fec_config.ratio)};
}

void service_cfg_set_fec_config(fec_user_config_t config) { _store_fec(config); }

void service_cfg_set_local_ap(const local_ap_config_t *config)
{
    local_ap_config_t copy = *config;
    copy.ip_list_size = std::clamp(config->ip_list_size, 0, LOCAL_AP_LIST_MAX);
    copy.domain_list_size = std::clamp(config->domain_list_size, 0, LOCAL_AP_LIST_MAX);
    for (int i = 0; i < LOCAL_AP_LIST_MAX; ++i) {
        copy.ip_list[i] = i < copy.ip_list_size ? huro_strdup(config->ip_list[i]) : nullptr;
        copy.domain_list[i] = i < copy.domain_list_size ? huro_strdup(config->domain_list[i]) : nullptr;
    }
    _free_local_ap(&s_service_cfg.local_ap);
    s_service_cfg.local_ap = copy;
}

}  // extern "C"
