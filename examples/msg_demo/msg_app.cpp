/*
 * Implements the login-side helpers that msg_demo and msg_file_demo share: usage and config
 * printing, the checks of user ids and send rate, the library start with the zyn login, and the
 * filter that keeps only the peer's messages. check_peer_and_rate fills the parameter string that
 * init_and_login later reads, so it runs first. On every failure path, the helpers log the reason
 * before returning.
 */
#include "msg_app.h"

#include <stdio.h>
#include <string.h>

#include "local_ap.h"
#include "msg_core.h"
#include "test_ca.h"
#include "utility.h"

namespace msg_demo {

void print_login_usage()
{
    printf(" -h, --help                : show help info\n");
    printf(" -i, --appId               : application id, required\n");
    printf(" -t, --token               : token for authentication\n");
    printf(" -L, --log                 : log directory, default is 'io.velmo.rtc_sdk'\n");
    printf(" -u, --zynUid              : own zyn user id, required\n");
    printf(" -p, --peerUid             : peer zyn user id, required\n");
}

void print_local_ap_usage()
{
    printf("     --local-ap            : JSON value of \"rtc.local_ap_list\", e.g. "
           "{\"ipList\": [\"ip1\"], \"mode\": 1}\n");
}

void print_login_config(const std::string &app_id, const char *token, const std::string &log_dir,
                        const std::string &self_uid, const std::string &peer_uid)
{
    printf("appid         =   %s\n", app_id.c_str());
    // The token is a credential: only whether one is set.
    if (token != nullptr)
        printf("token         =   (set, %zu chars)\n", strlen(token));
    else
        printf("token         =   (none)\n");
    printf("logdir        =   %s\n", log_dir.c_str());
    printf("self_id       =   %s\n", self_uid.c_str());
    printf("peer_id       =   %s\n", peer_uid.c_str());
}

// The outputs are written only after every check passes, so a failed check leaves send_size,
// send_kbps and interval_us as the caller gave them. The warnings are logged first so that they
// show the requested values. Example with send_size 1024 and an out-of-range kbps: the range is
// [1024>>7, 1024*480>>10] = [8, 480], so kbps becomes 1024*80>>10 = 80. The rate is
// 80*1000/(1024*8) = 9 messages a second, which gives an interval of 111111 µs.
int check_peer_and_rate(const std::string &self_uid, const std::string &peer_uid, uint32_t *send_size,
                        uint32_t *send_kbps, uint32_t *interval_us, const std::string &local_ap, char *params,
                        size_t params_size)
{
    if (self_uid.empty()) {
        util_log(UTIL_LOG_ERR, "%s invalid zyn uid\n", "[app]");
        return -1;
    }
    if (peer_uid.empty()) {
        util_log(UTIL_LOG_ERR, "%s invalid peer uid\n", "[app]");
        return -1;
    }
    const rate_check rc = check_rate(*send_size, *send_kbps);
    if (rc.size_defaulted)
        util_log(UTIL_LOG_WRN, "ZYN send size should between 1 and 31kb, set to default %d\n", (int)rc.send_size);
    if (rc.size_capped)
        util_log(UTIL_LOG_WRN, "ZYN send size %u leaves no room for the %zu-byte record header, set to %u\n",
                 *send_size, kRecordOverhead, rc.send_size);
    if (rc.kbps_defaulted)
        util_log(UTIL_LOG_DBG, "kbps=%u should in [%u, %u] when send_size=%u, set default %u\n", *send_kbps,
                 rc.kbps_low, rc.kbps_high, rc.send_size, rc.kbps);
    if (rc.zero_rate) {
        util_log(UTIL_LOG_ERR, "%s kbps=%u with send_size=%u gives less than one message a second\n", "[app]",
                 rc.kbps, rc.send_size);
        return -1;
    }
    *send_size = rc.send_size;
    *send_kbps = rc.kbps;
    *interval_us = rc.interval_us;
    // With no --local-ap, params is left untouched, so the caller must pass it as an empty string:
    // init_and_login sets parameters whenever its first byte is not zero. Any nonzero result from
    // the helper is reported as a value that is too long.
    if (!local_ap.empty() && demo_local_ap_params(local_ap.c_str(), params, params_size) != 0) {
        util_log(UTIL_LOG_ERR, "%s --local-ap value longer than %d characters\n", "[app]",
                 DEMO_LOCAL_AP_VALUE_MAX);
        return -1;
    }
    return 0;
}

// The event table stays all null because messages arrive through zyn_handler instead. Every
// failure after velmo_rtc_init calls velmo_rtc_fini itself, so on a nonzero return the caller has
// nothing to stop.
int init_and_login(const std::string &app_id, const std::string &log_dir, const char *local_ap_params,
                   const std::string &local_ap, const std::string &self_uid, const char *token,
                   const velmo_zyn_handler_t *zyn_handler)
{
    // The library copies both tables and the options: none need outlive the calls.
    velmo_rtc_event_handler_t handler;
    memset(&handler, 0, sizeof(handler));
    rtc_service_option_t option;
    memset(&option, 0, sizeof(option));
    option.area_code = (uint32_t)AREA_CODE_GLOB;
    option.log_cfg.log_level = RTC_LOG_INFO;
    option.log_cfg.log_path = log_dir.c_str();
    // An empty app id is passed as nullptr, not as an empty string.
    int rval = velmo_rtc_init(app_id.empty() ? nullptr : app_id.c_str(), &handler, &option);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "%s velmo sdk init failed, rval=%d error=%s\n", "[api]", rval,
                 velmo_rtc_err_2_str(rval));
        return rval;
    }
    if (local_ap_params[0] != '\0') {
        rval = velmo_rtc_set_params(local_ap_params);
        if (rval != 0) {
            util_log(UTIL_LOG_ERR, "set local_ap_list %s failed, reason: %s\n", local_ap.c_str(),
                     velmo_rtc_err_2_str(rval));
            velmo_rtc_fini();
            return -1;
        }
    }
    demo_trust_test_ca();
    rval = velmo_rtc_login_zyn(self_uid.c_str(), token, zyn_handler);
    if (rval < 0) {
        util_log(UTIL_LOG_ERR, "login zyn failed\n");
        velmo_rtc_fini();
        return rval;
    }
    return 0;
}

bool from_peer(const char *peer_id, const std::string &peer_uid)
{
    // A null peer_id never matches, so it is treated as a stranger.
    if (peer_id != nullptr && peer_uid == peer_id) return true;
    // A stranger decides how often this happens: one line a second at most, with the count of those not logged.
    static log_limiter limiter(1000);
    uint64_t held_back = 0;
    if (limiter.allow((uint64_t)util_get_time_ms(), &held_back))
        util_log(UTIL_LOG_WRN, "[peer-%s] message from a user other than the peer %s dropped (%llu more not logged)\n",
                 peer_id != nullptr ? peer_id : "", peer_uid.c_str(), (unsigned long long)held_back);
    return false;
}

}  // namespace msg_demo
