// ccsim: runs the closed-loop congestion-control scenarios on simulated time and writes their traces.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccsim.h"

namespace {

// Prints the help text to the given stream: standard output for --help, standard error when the
// arguments are wrong.
void _usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ccsim [--scenario NAME|all] [--out DIR] [--seed N] [--cc 1|2] [--png] [--list]\n"
                 "  Runs congestion-control scenarios on simulated time (the library's real paced sender,\n"
                 "  congestion controller, estimators and receiver feedback generator over a simulated link).\n"
                 "  --scenario NAME  one scenario, or 'all' (default)\n"
                 "  --out DIR        write DIR/NAME.csv (time_s, target_kbps, fec_level, mode, queue_ms,\n"
                 "                   queue_bytes, pacer_pkts, sent_kbps, recv_kbps, link_kbps, rtt_ms,\n"
                 "                   loss_pct, delay_ms) and DIR/NAME.gp\n"
                 "  --png            also render DIR/NAME.png with gnuplot (needs gnuplot; --out required)\n"
                 "  --seed N         random-loss seed (default: the scenario's)\n"
                 "  --cc 1|2         congestion-control version instead of the scenario's\n"
                 "  --list           list the scenarios\n"
                 "A summary line per scenario goes to standard output.\n");
}

}  // namespace

int main(int argc, char **argv)
{
    // An empty out_dir means no files are written, only the summary lines.
    std::string which = "all", out_dir;
    bool png = false;
    // Seed -1 and cc 0 mean "keep the scenario's value". strtol yields 0 for text without digits,
    // so "--seed x" sets seed 0, while a --cc other than 1 or 2 is ignored.
    long seed = -1, cc = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the option's argument; an option given last without one ends the program with the
        // usage text and status 2.
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                _usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        // Options are handled in order, and --help and --list return at once, so arguments after
        // them are never checked.
        if (a == "--help" || a == "-h") {
            _usage(stdout);
            return 0;
        } else if (a == "--scenario") {
            which = next();
        } else if (a == "--out") {
            out_dir = next();
        } else if (a == "--png") {
            png = true;
        } else if (a == "--seed") {
            seed = std::strtol(next(), nullptr, 10);
        } else if (a == "--cc") {
            cc = std::strtol(next(), nullptr, 10);
        } else if (a == "--list") {
            for (const ccsim::Scenario &s : ccsim::scenarios())
                std::printf("%-20s %s\n", s.name.c_str(), s.description.c_str());
            return 0;
        } else {
            _usage(stderr);
            return 2;
        }
    }
    // Checked after the loop, so --png and --out may come in either order.
    if (png && out_dir.empty()) {
        std::fprintf(stderr, "ccsim: --png needs --out\n");
        return 2;
    }

    // The scenarios are copied, so the --seed and --cc overrides below change only these copies.
    std::vector<ccsim::Scenario> todo;
    if (which == "all") {
        todo = ccsim::scenarios();
    } else if (const ccsim::Scenario *s = ccsim::find_scenario(which)) {
        todo.push_back(*s);
    } else {
        std::fprintf(stderr, "ccsim: no scenario '%s' (see --list)\n", which.c_str());
        return 2;
    }

    // Scenarios run one after another, since only one simulation may run at a time in a process.
    for (ccsim::Scenario &sc : todo) {
        if (seed >= 0) sc.seed = static_cast<uint64_t>(seed);
        if (cc == 1 || cc == 2) sc.cc_version = static_cast<int>(cc);
        const ccsim::Result r = ccsim::run(sc);
        ccsim::write_summary(sc, r.summary, stdout);
        if (out_dir.empty()) continue;
        // The directory must already exist. A file that cannot be opened ends the whole run with
        // status 1, and the scenarios after it are not run.
        const std::string base = out_dir + "/" + sc.name;
        FILE *csv = std::fopen((base + ".csv").c_str(), "w");
        if (csv == nullptr) {
            std::perror(base.c_str());
            return 1;
        }
        ccsim::write_csv(r, csv);
        std::fclose(csv);
        const std::string script = ccsim::gnuplot_script(sc, base + ".csv", base + ".png");
        FILE *gp = std::fopen((base + ".gp").c_str(), "w");
        if (gp == nullptr) {
            std::perror(base.c_str());
            return 1;
        }
        std::fputs(script.c_str(), gp);
        std::fclose(gp);
        // gnuplot runs through the shell; a non-zero status stops the remaining scenarios with
        // status 1.
        if (png) {
            const std::string cmd = "gnuplot '" + base + ".gp'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "ccsim: gnuplot failed for %s\n", sc.name.c_str());
                return 1;
            }
        }
    }
    return 0;
}
