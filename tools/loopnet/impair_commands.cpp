// The impairment layer's control commands (see README.md, "Impairment").
#include <cerrno>
#include <cstdlib>

#include "servers.h"

namespace loopnet {

// Returns nullopt for any command it does not own, so the caller can offer the line elsewhere; an
// empty string means success and other text gives the reason for refusal. `w` must hold at least
// one word. The seed is read with base 0, so 0x2a works too. impair-clear and impair-counters
// followed by extra words also give nullopt.
std::optional<std::string> servers::on_impair_command(const std::vector<std::string> &w)
{
    const std::string &cmd = w[0];
    const std::vector<std::string> rest(w.begin() + 1, w.end());
    if (cmd == "impair") return impair_.parse_rule_command(rest);
    if (cmd == "bottleneck") return impair_.parse_bottleneck_command(rest);
    if (cmd == "drop-repair-requests") {
        if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off")) return std::string("want on|off");
        impair_.set_drop_repair_requests(rest[0] == "on");
        return std::string();
    }
    if (cmd == "impair-seed") {
        char *end = nullptr;
        errno = 0;
        const unsigned long long seed = rest.size() == 1 ? strtoull(rest[0].c_str(), &end, 0) : 0;
        if (rest.size() != 1 || errno || *end || rest[0].empty()) return std::string("want a seed");
        impair_.reseed(seed);
        return std::string();
    }
    if (cmd == "impair-clear" && rest.empty()) {
        impair_.clear_rules();
        impair_.reset_counters();
        return std::string();
    }
    if (cmd == "impair-counters" && rest.empty()) {
        for (const auto &line : impair_.counter_lines()) out_(line);
        out_("impair seed=" + std::to_string(impair_.seed()));
        return std::string();
    }
    return std::nullopt;
}

}  // namespace loopnet
