// Report servers: each checks a report datagram (length, type 4, qos 21), appends it to the capture file and
// acknowledges it from the socket it arrived on, the way its mode says. Also how the access point answers
// report address requests (URI 63). Kept apart from the other roles; servers.cpp calls in here.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace loopnet {

enum class report_mode { ack, drop, ack_after, bad_type2, bad_type5, bad_len, ack_type3 };

// How the access point treats URI 63.
struct report_ap_behaviour {
    bool silent = false;
    uint32_t flag = 32;  // the answer's flag (32: report servers)
};

report_ap_behaviour &report_ap();

// Appends one JSON line per report to `path` (empty: no capture).
void set_report_capture(const std::string &path);

// One datagram to report server `name` at `now`: the lines to print, and the acknowledgement to send back
// (none when the mode says so or the datagram is malformed).
struct report_outcome {
    std::vector<std::string> lines;
    std::optional<bytes> ack;
};
report_outcome on_report_datagram(const std::string &name, const uint8_t *p, size_t n, const sockaddr_in &from,
                                  uint64_t now);

// "report-mode NAME MODE [N]" and "report-ap answer|silent|flag F": an error text, empty when applied;
// nullopt for any other command.
std::optional<std::string> on_report_command(const std::vector<std::string> &words);

}  // namespace loopnet
