// loopnet: the project's loopback test network. Plays the access point with zelk (UDP 8004), a report
// sink (UDP 8000 on the access point's address) and one or more drem media servers, each on its own
// 127.0.0.x address; reads control commands from standard input and writes one line per datagram and
// event to standard output. It ends on "quit", on the end of its input, or on SIGTERM/SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report_servers.h"
#include "servers.h"
#include "zyn_server.h"

namespace {

// Written only by the signal handler and read by the main loop; sig_atomic_t makes that store and
// load atomic with respect to the handler.
volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// Monotonic milliseconds, unaffected by wall-clock changes; this one clock feeds the flush calls
// and datagram handling.
loopnet::clock_ms now_ms()
{
    using namespace std::chrono;
    return static_cast<loopnet::clock_ms>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void print_line(const std::string &line)
{
    fprintf(stdout, "%s\n", line.c_str());
    // Flushed on every line so that a reading process sees events as they happen, even through a
    // pipe.
    fflush(stdout);
}

void usage(FILE *to)
{
    fprintf(to,
            "usage: loopnet [options]\n"
            "  --ap IP            access point and zelk on IP:8004, report sink on IP:8000 (default 127.0.0.2);\n"
            "                     repeated, IP or IP:PORT: more access points, \"ap2\", \"ap3\", ...\n"
            "  --ap-port PORT     access point port (default 8004)\n"
            "  --no-report        no report server on the access point's IP\n"
            "  --report IP        a further report server on IP:8000 (report1, report2, ...); repeat for more\n"
            "  --report-capture F append every report as a JSON line to F\n"
            "  --drem IP:PORT     a drem server; repeat for more (default 127.0.0.3:9000)\n"
            "  --app-id TEXT      the app id zelk accepts (default: any key is accepted)\n"
            "  --mask N           the drem scrambling mask byte (default: the build's)\n"
            "  --zyn IP:PORT      the address the in-call address answer lists (default the access point, port 0)\n"
            "  --zyn2 IP:PORT     a second address in that answer\n"
            "  --zyn-server IP:PORT  a TLS messaging server; repeat for more (needs --zyn-cert and --zyn-key)\n"
            "  --zyn-cert FILE, --zyn-key FILE  the messaging servers' certificate chain and key (PEM)\n"
            "  --expiry MS        drem sessions end after this much silence (default 10000)\n"
            "  --seed N           the impairment layer's seed (default 1)\n"
            "  --impair \"to|from URI|all key=value ...\"  an impairment rule, as the impair command; repeatable\n"
            "  --bottleneck \"to|from KBPS [QUEUE_BYTES]\"  a bottleneck, as the bottleneck command\n"
            "  --drop-repair-requests  retransmission requests (26, 107) from sessions are dropped\n"
            "  --help\n"
            "Control commands are read from standard input, one a line; see README.md.\n");
}

// Base 0 accepts decimal, 0x hex and leading-0 octal; `end != s` rejects an empty string and
// `!*end` rejects trailing text. `v` is written even on failure.
bool to_number(const char *s, unsigned long max, unsigned long &v)
{
    char *end = nullptr;
    errno = 0;
    v = strtoul(s, &end, 0);
    return !errno && end != s && !*end && v <= max;
}

}  // namespace

int main(int argc, char **argv)
{
    loopnet::options opts;
    std::string ap_ip = "127.0.0.2";
    uint16_t ap_port = 8004;
    bool report = true;
    std::vector<std::string> drems;
    std::vector<std::string> more_aps;
    int ap_seen = 0;
    std::vector<std::string> reports;
    std::vector<std::string> zyn_servers;
    std::string zyn_cert, zyn_key;
    std::vector<std::string> impair_commands;  // run once the servers exist, in the order given

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value; a missing value ends the program with
        // status 2.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "loopnet: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        unsigned long n = 0;
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--ap") {
            // The first names "ap"; more make more access points, IP or IP:PORT (default port --ap-port).
            if (ap_seen++ == 0)
                ap_ip = value();
            else
                more_aps.push_back(value());
        } else if (a == "--ap-port" && to_number(value(), 0xFFFF, n) && n) {
            ap_port = static_cast<uint16_t>(n);
        } else if (a == "--no-report") {
            report = false;
        } else if (a == "--report") {
            reports.push_back(value());
        } else if (a == "--report-capture") {
            loopnet::set_report_capture(value());
        } else if (a == "--drem") {
            drems.push_back(value());
        } else if (a == "--app-id") {
            opts.app_id = value();
        } else if (a == "--mask" && to_number(value(), 0xFF, n)) {
            loopnet::set_drem_mask(static_cast<uint8_t>(n));
        } else if (a == "--zyn") {
            std::string ip;
            uint16_t port = 0;
            if (!loopnet::parse_addr(value(), ip, port)) {
                fprintf(stderr, "loopnet: --zyn wants IP:PORT\n");
                return 2;
            }
            opts.zyn_ip = ip;
            opts.zyn_port = port;
        } else if (a == "--zyn2") {
            std::string ip;
            uint16_t port = 0;
            if (!loopnet::parse_addr(value(), ip, port)) {
                fprintf(stderr, "loopnet: --zyn2 wants IP:PORT\n");
                return 2;
            }
            opts.zyn2_ip = ip;
            opts.zyn2_port = port;
        } else if (a == "--zyn-server") {
            zyn_servers.push_back(value());
        } else if (a == "--zyn-cert") {
            zyn_cert = value();
        } else if (a == "--zyn-key") {
            zyn_key = value();
        } else if (a == "--seed") {
            // Seed, rules, bottlenecks and the repair switch become control-command strings,
            // queued in command-line order.
            impair_commands.push_back(std::string("impair-seed ") + value());
        } else if (a == "--impair") {
            impair_commands.push_back(std::string("impair ") + value());
        } else if (a == "--bottleneck") {
            impair_commands.push_back(std::string("bottleneck ") + value());
        } else if (a == "--drop-repair-requests") {
            impair_commands.push_back("drop-repair-requests on");
        } else if (a == "--expiry" && to_number(value(), 3600000, n)) {
            opts.session_expiry_ms = static_cast<uint32_t>(n);
        } else {
            fprintf(stderr, "loopnet: bad option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (drems.empty()) drems.push_back("127.0.0.3:9000");

    // Writes to a closed peer then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // sa_flags holds no SA_RESTART, so a signal interrupts poll with EINTR and the loop sees
    // g_stop promptly.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    loopnet::servers net(opts, print_line);
    bool ok = net.add_endpoint("ap", loopnet::role_kind::ap, ap_ip, ap_port);
    // The report sink shares the first access point's IP and always uses port 8000.
    if (ok && report) ok = net.add_endpoint("report", loopnet::role_kind::report, ap_ip, 8000);
    for (size_t i = 0; ok && i < more_aps.size(); i++) {
        std::string ip = more_aps[i];
        uint16_t port = ap_port;
        // A bare IP keeps --ap-port; only an entry with a colon is parsed as IP:PORT.
        if (ip.find(':') != std::string::npos && !loopnet::parse_addr(more_aps[i], ip, port)) {
            fprintf(stderr, "loopnet: --ap wants IP or IP:PORT, got %s\n", more_aps[i].c_str());
            return 2;
        }
        ok = net.add_access_point(ip, port);
    }
    for (size_t i = 0; ok && i < reports.size(); i++)
        ok = net.add_endpoint("report" + std::to_string(i + 1), loopnet::role_kind::report, reports[i], 8000);
    for (size_t i = 0; ok && i < drems.size(); i++) {
        std::string ip;
        uint16_t port = 0;
        if (!loopnet::parse_addr(drems[i], ip, port)) {
            fprintf(stderr, "loopnet: --drem wants IP:PORT, got %s\n", drems[i].c_str());
            return 2;
        }
        ok = net.add_endpoint("drem" + std::to_string(i + 1), loopnet::role_kind::drem, ip, port);
    }
    loopnet::zyn_servers zyn(print_line);
    // The certificate is loaded only when messaging servers were requested.
    if (ok && !zyn_servers.empty()) ok = zyn.set_certificate(zyn_cert, zyn_key);
    for (size_t i = 0; ok && i < zyn_servers.size(); i++) {
        std::string ip;
        uint16_t port = 0;
        if (!loopnet::parse_addr(zyn_servers[i], ip, port)) {
            fprintf(stderr, "loopnet: --zyn-server wants IP:PORT, got %s\n", zyn_servers[i].c_str());
            return 2;
        }
        ok = zyn.add_listener(ip, port);
    }
    // The `ok &&` guards skip every step after the first failed one, and this exits with status 1.
    if (!ok) return 1;
    for (const auto &command : impair_commands) {
        // The options are the control commands of the same names; a bad one stops loopnet before it runs.
        std::vector<std::string> words;
        // Splits on single spaces and skips empty pieces; words[0] always exists because each
        // queued command starts with its name.
        for (size_t at = 0; at < command.size();) {
            const size_t sp = command.find(' ', at);
            const size_t end = sp == std::string::npos ? command.size() : sp;
            if (end > at) words.push_back(command.substr(at, end - at));
            at = end + 1;
        }
        auto &layer = net.impairment_layer();
        const std::vector<std::string> rest(words.begin() + 1, words.end());
        std::string why;
        if (words[0] == "impair") {
            why = layer.parse_rule_command(rest);
        } else if (words[0] == "bottleneck") {
            why = layer.parse_bottleneck_command(rest);
        } else if (words[0] == "drop-repair-requests") {
            // Only "drop-repair-requests on" is ever queued, so this branch takes no argument.
            layer.set_drop_repair_requests(true);
        } else {
            // The one remaining queued kind is impair-seed; base 0 lets it take hex.
            unsigned long long seed = 0;
            char *end = nullptr;
            errno = 0;
            seed = rest.size() == 1 ? strtoull(rest[0].c_str(), &end, 0) : 0;
            if (rest.size() != 1 || errno || *end || rest[0].empty()) why = "want a number";
            else layer.reseed(seed);
        }
        if (!why.empty()) {
            fprintf(stderr, "loopnet: %s: %s\n", command.c_str(), why.c_str());
            return 2;
        }
    }
    char mask[8];
    snprintf(mask, sizeof(mask), "0x%02x", loopnet::drem_mask());
    print_line(std::string("ready mask=") + mask);

    std::string input;
    uint8_t buf[65536];
    while (!g_stop) {
        // Both flushes run at the current time, and the smaller of their results becomes poll's
        // timeout.
        int timeout = std::min(net.flush(now_ms()), zyn.flush(now_ms()));
        // Rebuilt each turn: stdin in slot 0, then one slot per endpoint in endpoints() order,
        // then the messaging servers' descriptors from zyn_from on.
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (auto &ep : net.endpoints()) fds.push_back({ep->fd, POLLIN, 0});
        const size_t zyn_from = fds.size();
        zyn.poll_fds(fds);
        int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            perror("loopnet: poll");
            return 1;
        }
        // Endpoints may be added by a command below, so the sockets are read first, by index.
        zyn.on_poll(fds.data() + zyn_from, fds.size() - zyn_from, now_ms());
        // fds[i] maps to endpoints()[i - 1] because stdin holds slot 0; an endpoint added by a
        // command later in this turn gets a slot on the next turn.
        for (size_t i = 1; i < zyn_from; i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            auto &ep = *net.endpoints()[i - 1];
            // A bounded batch per turn keeps commands and due sends moving under a flood.
            for (int k = 0; k < 64; k++) {
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                // The 64 KiB buffer holds any UDP datagram; the batch ends at the first failed
                // read.
                ssize_t n = recvfrom(ep.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n < 0) break;
                net.on_datagram(ep, buf, static_cast<size_t>(n), from, now_ms());
            }
        }
        // POLLHUP counts as well, so a closed input shows up as a read of 0.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char chunk[4096];
            ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (n <= 0) {
                // Whoever started loopnet is gone: nobody is left to stop it.
                print_line("bye end of input");
                return 0;
            }
            // Input is buffered across reads, and only complete lines are handled; a partial line
            // waits for the rest.
            input.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = input.find('\n')) != std::string::npos) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                // A trailing CR is stripped, so CRLF input works.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::vector<std::string> words;
                for (size_t at = 0; at < line.size();) {
                    const size_t sp = line.find(' ', at);
                    const size_t end = sp == std::string::npos ? line.size() : sp;
                    if (end > at) words.push_back(line.substr(at, end - at));
                    at = end + 1;
                }
                // The messaging servers see each line first. Otherwise the whole line goes to the
                // servers, and a false result ends the program, as on quit.
                if (zyn.on_command(words, now_ms())) continue;
                if (!net.on_command(line, now_ms())) {
                    print_line("bye");
                    return 0;
                }
            }
        }
    }
    // Reached only after a signal set g_stop.
    print_line("bye signal");
    return 0;
}
