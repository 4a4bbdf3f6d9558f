// The control commands of the media recording: "media CID UID" and "capture DIR".
#include <cstdlib>

#include "servers.h"

namespace loopnet {

namespace {

// Parses a decimal uint32. Strings over 10 characters (the digit count of 4294967295) are rejected
// before parsing, and any trailing character fails. The range check catches values such as
// 4294967296 where unsigned long is wider than 32 bits.
bool number(const std::string &s, uint32_t &v)
{
    if (s.empty() || s.size() > 10) return false;
    char *end = nullptr;
    const unsigned long n = strtoul(s.c_str(), &end, 10);
    if (*end != '\0' || n > 0xFFFFFFFFul) return false;
    v = uint32_t(n);
    return true;
}

}  // namespace

// Returns nullopt when the words are not a media or capture command, an empty string when the
// command was handled, and otherwise the text to report (the usage line or the write failure).
std::optional<std::string> servers::on_media_command(const std::vector<std::string> &w)
{
    if (w.empty()) return std::nullopt;
    if (w[0] == "media") {
        uint32_t cid = 0, uid = 0;
        if (w.size() != 3 || !number(w[1], cid) || !number(w[2], uid)) return std::string("usage: media CID UID");
        // An unknown cid/uid pair prints all zeros rather than an error.
        const media_counters c = media_.counters(cid, uid);
        out_("media cid=" + std::to_string(cid) + " uid=" + std::to_string(uid) + " audio=" +
             std::to_string(c.audio_msgs) + " audio_bytes=" + std::to_string(c.audio_bytes) + " video=" +
             std::to_string(c.video_pkts) + " video_bytes=" + std::to_string(c.video_bytes) + " fec=" +
             std::to_string(c.video_fec_pkts) + " encrypted=" + std::to_string(c.encrypted) + " malformed=" +
             std::to_string(c.malformed));
        return std::string();
    }
    if (w[0] == "capture") {
        if (w.size() != 2) return std::string("usage: capture DIR");
        std::string why;
        auto names = media_.write(w[1], &why);
        if (!names) return why;
        // One line per file, in the order write produced them.
        for (const std::string &n : *names) out_("capture file=" + n);
        return std::string();
    }
    return std::nullopt;
}

}  // namespace loopnet
