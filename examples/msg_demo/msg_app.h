// What msg_demo and msg_file_demo share around their own work: the login options' usage lines, the config
// print-out's head and the checks of the login and rate options.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "velmo_rtc_api.h"

namespace msg_demo {

// The usage lines of -h, -i, -t, -L, -u and -p, after the "Usage:" line.
void print_login_usage();

// The usage line of --local-ap.
void print_local_ap_usage();

// The config print-out's lines from "appid" to "peer_id", after its first line.
void print_login_config(const std::string &app_id, const char *token, const std::string &log_dir,
                        const std::string &self_uid, const std::string &peer_uid);

// The options checked after the program's own ones: both user ids, the send size and rate (set to what is
// used, with the pacing interval) and the --local-ap value (into params). 0, or -1 after logging why.
int check_peer_and_rate(const std::string &self_uid, const std::string &peer_uid, uint32_t *send_size,
                        uint32_t *send_kbps, uint32_t *interval_us, const std::string &local_ap, char *params,
                        size_t params_size);

// The library started (logging into log_dir), the --local-ap parameters set when given, and the login to zyn
// with zyn_handler. 0, or what failed (the library stopped again after a failed start) after logging why.
int init_and_login(const std::string &app_id, const std::string &log_dir, const char *local_ap_params,
                   const std::string &local_ap, const std::string &self_uid, const char *token,
                   const velmo_zyn_handler_t *zyn_handler);

// Whether a received message comes from the peer the program talks to (-p); anything else is logged and
// dropped, so a third user can neither inject records nor make the program reset.
bool from_peer(const char *peer_id, const std::string &peer_uid);

}  // namespace msg_demo
