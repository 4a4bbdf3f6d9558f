// NAL units of Annex-B H.264/H.265 streams and GStreamer's RTP depayloaders as the oracle: what the media tests
// compare a capture against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace nal_oracle {

using nal = std::vector<uint8_t>;
using nal_list = std::vector<nal>;

// NAL units of an Annex-B stream, trailing zero bytes stripped (a real NAL never ends in 0x00).
inline nal_list nal_units(const std::vector<uint8_t> &b)
{
    nal_list out;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0) --end;
        out.emplace_back(b.begin() + long(starts[k]), b.begin() + long(end));
    }
    return out;
}

inline bool is_aud(const nal &n, bool h265)
{
    if (n.empty()) return false;
    return h265 ? ((n[0] >> 1) & 0x3F) == 35 : (n[0] & 0x1F) == 9;
}

// The depayloaders drop access-unit delimiters, so comparisons leave them out.
inline nal_list without_aud(nal_list l, bool h265)
{
    l.erase(std::remove_if(l.begin(), l.end(), [&](const nal &n) { return is_aud(n, h265); }), l.end());
    return l;
}

// Access units of a stream that has an access-unit delimiter before each: each unit from its delimiter on,
// with or without the delimiter.
inline std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t> &b, bool h265, bool keep_aud)
{
    std::vector<std::vector<uint8_t>> units;
    for (const auto &n : nal_units(b)) {
        if (is_aud(n, h265)) {
            units.emplace_back();
            if (!keep_aud) continue;
        }
        if (units.empty()) units.emplace_back();
        units.back().insert(units.back().end(), {0, 0, 0, 1});
        units.back().insert(units.back().end(), n.begin(), n.end());
    }
    return units;
}

// The shell command that depayloads a pcap of RTP (PT 107 H.264, 109 H.265) into a byte stream.
inline std::string gst_depayload_command(const std::string &pcap, bool h265, const std::string &out)
{
    const std::string caps = h265 ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265,payload=109"
                                  : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=107";
    return "gst-launch-1.0 -q filesrc location=" + pcap + " ! pcapparse ! \"" + caps + "\" ! " +
           (h265 ? "rtph265depay ! video/x-h265," : "rtph264depay ! video/x-h264,") +
           "stream-format=byte-stream ! filesink location=" + out;
}

// The ffmpeg command that encodes `seconds` of a test pattern at 25 fps without B-frames.
inline std::string ffmpeg_clip_command(bool h265, bool aud, double seconds, const std::string &out)
{
    const std::string encoder =
        h265 ? std::string("-c:v libx265 -x265-params bframes=0:keyint=10:log-level=error") + (aud ? ":aud=1" : "")
             : std::string("-c:v libx264 -bf 0 -g 10") + (aud ? " -x264-params aud=1" : "");
    return "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " + std::to_string(seconds) +
           " -pix_fmt yuv420p " + encoder + (h265 ? " -f hevc " : " -f h264 ") + out;
}

}  // namespace nal_oracle
