// velmo_client: one SDK client in one process, driven line by line on standard input; every call's
// result and every callback is one line on standard output, so that a test can wait for lines.
// See tools/loopnet/README.md for the commands and the lines.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mbedtls/md5.h"
#include "velmo_rtc_api.h"

#ifdef VELMO_TESTING
#include "huro_mm.h"
#include "huro_time.h"
#include "kovra/compiled/dremsdk_report_items.pb-c.h"
#include "kovra/kovra_envelope.h"
#include "rtc_ap.h"
#include "rtc_service.h"
#include "rtc_service_transport.h"
#include "transport/trans_tls.h"
#endif

namespace {

std::mutex g_out_lock;

void out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char *fmt, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> guard(g_out_lock);
    fputs(line, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// SDK log lines, when asked for, go to standard output as "log <line>".
int log_to_stdout(const char *fmt, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    size_t len = strnlen(line, sizeof(line));
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    out("log %s", line);
    return n;
}

void on_join_channel_success(connection_id_t conn, uint32_t uid, int elapsed)
{
    out("event join_success conn=%u uid=%u elapsed=%d", conn, uid, elapsed);
}
void on_reconnecting(connection_id_t conn)
{
    out("event reconnecting conn=%u", conn);
}
void on_connection_lost(connection_id_t conn)
{
    out("event connection_lost conn=%u", conn);
}
void on_rejoin_channel_success(connection_id_t conn, uint32_t uid, int elapsed)
{
    out("event rejoin_success conn=%u uid=%u elapsed=%d", conn, uid, elapsed);
}
std::atomic<bool> g_timing{false};
unsigned long long mono_us();
// With "timing on" the time comes last, so that a run can tell when an error stopped.
void on_error(connection_id_t conn, int code, const char *msg)
{
    if (g_timing)
        out("event error conn=%u code=%d msg=%s at_us=%llu", conn, code, msg ? msg : "", mono_us());
    else
        out("event error conn=%u code=%d msg=%s", conn, code, msg ? msg : "");
}
unsigned long long mono_us();
// The last target each connection reported (bit/s, the media share): "send-ladder" follows it. The lock is
// held across each store or read and its output line, so that the lines come in the order the target changed
// and was read ("ladder-switch target=" is the target printed last before it).
std::mutex g_targets_lock;
std::map<connection_id_t, uint32_t> g_targets;

// With its time, so that a run can plot the sender's rate against the network it met.
void on_target_bitrate_changed(connection_id_t conn, uint32_t target_bps)
{
    std::lock_guard<std::mutex> guard(g_targets_lock);
    g_targets[conn] = target_bps;
    out("event target_bitrate conn=%u bps=%u at_us=%llu", conn, target_bps, mono_us());
}
void on_user_joined(connection_id_t conn, uint32_t uid, int elapsed)
{
    out("event user_joined conn=%u uid=%u elapsed=%d", conn, uid, elapsed);
}
void on_user_offline(connection_id_t conn, uint32_t uid, int reason)
{
    out("event user_offline conn=%u uid=%u reason=%d", conn, uid, reason);
}
void on_user_mute_audio(connection_id_t conn, uint32_t uid, bool muted)
{
    out("event user_mute_audio conn=%u uid=%u muted=%d", conn, uid, muted ? 1 : 0);
}
void on_user_mute_video(connection_id_t conn, uint32_t uid, bool muted)
{
    out("event user_mute_video conn=%u uid=%u muted=%d", conn, uid, muted ? 1 : 0);
}
void on_token_privilege_will_expire(connection_id_t conn, const char *token)
{
    out("event token_will_expire conn=%u token_len=%zu", conn, token ? strlen(token) : 0);
}
void on_media_ctrl_msg(connection_id_t conn, uint32_t uid, const void *, size_t length)
{
    out("event media_ctrl_msg conn=%u uid=%u len=%zu", conn, uid, length);
}

std::vector<uint8_t> read_file(const std::string &path, bool *ok);

// Reliable data received: data messages appended to the file "rdt-recv-file" names, commands checked against
// the numbering "rdt-cmds" gives them; "rdt-stats" prints the counts.
struct rdt_receiver {
    std::mutex lock;
    FILE *file = nullptr;
    uint64_t data_msgs = 0, data_bytes = 0;
    uint32_t cmds = 0, cmds_out_of_order = 0;
} g_rdt;

void on_rdt_state(connection_id_t conn, uint32_t uid, rdt_state_e state)
{
    out("event rdt_state conn=%u uid=%u state=%d", conn, uid, (int)state);
}

void on_rdt_msg(connection_id_t, uint32_t, rdt_stream_type_e type, const void *msg, size_t length)
{
    std::lock_guard<std::mutex> guard(g_rdt.lock);
    if (type == RDT_STREAM_DATA) {
        g_rdt.data_msgs++;
        g_rdt.data_bytes += length;
        if (g_rdt.file != nullptr && length != 0) fwrite(msg, 1, length, g_rdt.file);
        return;
    }
    const std::string text(static_cast<const char *>(msg), length);
    if (text != "cmd " + std::to_string(g_rdt.cmds)) g_rdt.cmds_out_of_order++;
    g_rdt.cmds++;
}

// The results a sender waits out: a session still opening (-9), a full data queue (-10), the command rate
// (-11). Anything else, or `deadline`, ends the sending with that result.
int rdt_send_retrying(connection_id_t conn, uint32_t uid, rdt_stream_type_e type, const void *msg, size_t len,
                      std::chrono::steady_clock::time_point deadline, uint32_t *waits)
{
    for (;;) {
        const int rc = velmo_rtc_send_rdt_msg(conn, uid, type, msg, len);
        if (rc != RTC_ERR_RDT_USER_NOT_READY && rc != RTC_ERR_RDT_DATA_BLOCKED && rc != RTC_ERR_RDT_CMD_EXCEED_LIMIT)
            return rc;
        if (std::chrono::steady_clock::now() > deadline) return rc;
        (*waits)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// "rdt-send CONN UID FILE CHUNK SECONDS": the file as data messages of CHUNK bytes (the last one shorter).
int rdt_send_file(connection_id_t conn, uint32_t uid, const std::string &path, size_t chunk, unsigned seconds)
{
    bool ok = false;
    const std::vector<uint8_t> data = read_file(path, &ok);
    if (!ok || chunk == 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint32_t msgs = 0, waits = 0;
    int rc = 0;
    for (size_t off = 0; off < data.size() && rc == 0; off += chunk, msgs++)
        rc = rdt_send_retrying(conn, uid, RDT_STREAM_DATA, data.data() + off, std::min(chunk, data.size() - off),
                               deadline, &waits);
    out("rdt-sent msgs=%u bytes=%zu waits=%u rc=%d", rc == 0 ? msgs : msgs - 1, data.size(), waits, rc);
    return rc;
}

// "rdt-cmds CONN UID N SECONDS": N commands "cmd 0", "cmd 1", ...
int rdt_send_cmds(connection_id_t conn, uint32_t uid, uint32_t n, unsigned seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint32_t sent = 0, waits = 0;
    int rc = 0;
    for (; sent < n && rc == 0; sent++) {
        const std::string text = "cmd " + std::to_string(sent);
        rc = rdt_send_retrying(conn, uid, RDT_STREAM_CMD, text.data(), text.size(), deadline, &waits);
    }
    out("rdt-cmds-sent n=%u waits=%u rc=%d", rc == 0 ? sent : sent - 1, waits, rc);
    return rc;
}

std::string md5_hex(const void *data, size_t len)
{
    unsigned char digest[16];
    mbedtls_md5_ret(static_cast<const unsigned char *>(data), len, digest);
    char text[33];
    for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// "timing on": every frame sent and received also prints its CLOCK_MONOTONIC time in µs, so that a latency
// measurement can pair them across processes of one host (g_timing, above).

unsigned long long mono_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
}

// The largest absolute sample of s16le PCM.
int pcm_peak(const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    int peak = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        const int v = static_cast<int16_t>(p[i] | p[i + 1] << 8);
        peak = std::max(peak, v < 0 ? -v : v);
    }
    return peak;
}

// What arrives from peers, written into a directory ("record DIR") for tests to compare with what was sent:
//   <uid>_video<stream>.h264|.h265   the frames' bytes as delivered (Annex-B), one after the other
//   <uid>_video<stream>.md5          one "<md5> <len>" line per frame of any video type
//   <uid>_audio.pcm|.pcma|.pcmu      decoded PCM (s16le) or G.711 bytes as delivered
//   <uid>_audio<type>.frames         other encoded audio: u16 big-endian length, then the frame
//   mixed.pcm                        the mixed audio
// Callbacks come from the service thread; commands from the main one.
class recorder {
public:
    bool start(const std::string &dir)
    {
        std::lock_guard<std::mutex> guard(lock_);
        close_all();
        dir_ = dir;
        FILE *probe = fopen((dir_ + "/.velmo_client_probe").c_str(), "wb");
        if (probe == nullptr) {
            dir_.clear();
            return false;
        }
        fclose(probe);
        remove((dir_ + "/.velmo_client_probe").c_str());
        return true;
    }
    void stop()
    {
        std::lock_guard<std::mutex> guard(lock_);
        close_all();
        dir_.clear();
    }
    void video(uint32_t uid, uint16_t sent_ts, const void *data, size_t len, const video_frame_info_t *info)
    {
        const int type = info ? static_cast<int>(info->data_type) : -1;
        const int stream = info ? static_cast<int>(info->stream_type) : 0;
        const int frame = info ? static_cast<int>(info->frame_type) : 0;
        const std::string md5 = md5_hex(data, len);
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto &c = counts_[uid];
            c.video_frames++;
            c.video_bytes += len;
            if (!dir_.empty()) {
                const std::string base = std::to_string(uid) + "_video" + std::to_string(stream);
                if (type == VIDEO_DATA_TYPE_H264 || type == VIDEO_DATA_TYPE_H265)
                    write(base + (type == VIDEO_DATA_TYPE_H264 ? ".h264" : ".h265"), data, len);
                const std::string line = md5 + " " + std::to_string(len) + "\n";
                write(base + ".md5", line.data(), line.size());
            }
        }
        if (g_timing)
            out("rx-video uid=%u stream=%d type=%d frame=%d ts=%u len=%zu md5=%s at_us=%llu", uid, stream, type,
                frame, (unsigned)sent_ts, len, md5.c_str(), mono_us());
        else
            out("rx-video uid=%u stream=%d type=%d frame=%d ts=%u len=%zu md5=%s", uid, stream, type, frame,
                (unsigned)sent_ts, len, md5.c_str());
    }
    void audio(uint32_t uid, const void *data, size_t len, const audio_frame_info_t *info)
    {
        const int type = info ? static_cast<int>(info->data_type) : -1;
        if (g_timing)
            out("rx-audio uid=%u type=%d len=%zu peak=%d at_us=%llu", uid, type, len,
                type == AUDIO_DATA_TYPE_PCM ? pcm_peak(data, len) : -1, mono_us());
        std::lock_guard<std::mutex> guard(lock_);
        auto &c = counts_[uid];
        c.audio_frames++;
        c.audio_bytes += len;
        if (dir_.empty()) return;
        const std::string base = std::to_string(uid) + "_audio";
        if (type == AUDIO_DATA_TYPE_PCM) {
            write(base + ".pcm", data, len);
        } else if (type == AUDIO_DATA_TYPE_PCMA || type == AUDIO_DATA_TYPE_PCMU) {
            write(base + (type == AUDIO_DATA_TYPE_PCMA ? ".pcma" : ".pcmu"), data, len);
        } else if (len <= 0xFFFF) {
            const uint8_t head[2] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
            const std::string name = base + std::to_string(type) + ".frames";
            write(name, head, 2);
            write(name, data, len);
        }
    }
    void mixed(const void *data, size_t len)
    {
        std::lock_guard<std::mutex> guard(lock_);
        mixed_frames_++;
        mixed_bytes_ += len;
        if (!dir_.empty()) write("mixed.pcm", data, len);
    }
    // "received": one line per uid heard from, and one for the mixed audio.
    void report()
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto &[uid, c] : counts_)
            out("received uid=%u video_frames=%llu video_bytes=%llu audio_frames=%llu audio_bytes=%llu", uid,
                (unsigned long long)c.video_frames, (unsigned long long)c.video_bytes,
                (unsigned long long)c.audio_frames, (unsigned long long)c.audio_bytes);
        out("received mixed frames=%llu bytes=%llu", (unsigned long long)mixed_frames_,
            (unsigned long long)mixed_bytes_);
    }

private:
    struct counts {
        uint64_t video_frames = 0, video_bytes = 0, audio_frames = 0, audio_bytes = 0;
    };
    void write(const std::string &name, const void *data, size_t len)
    {
        FILE *&f = files_[name];
        if (f == nullptr) f = fopen((dir_ + "/" + name).c_str(), "wb");
        if (f != nullptr && len > 0 && fwrite(data, 1, len, f) != len) out("record-error file=%s", name.c_str());
    }
    void close_all()
    {
        for (auto &[name, f] : files_)
            if (f != nullptr) fclose(f);
        files_.clear();
    }

    std::mutex lock_;
    std::string dir_;
    std::map<std::string, FILE *> files_;
    std::map<uint32_t, counts> counts_;
    uint64_t mixed_frames_ = 0, mixed_bytes_ = 0;
};

recorder g_recorder;

void on_audio_data(connection_id_t, uint32_t uid, uint16_t, const void *data, size_t len,
                   const audio_frame_info_t *info)
{
    g_recorder.audio(uid, data, len, info);
}
void on_mixed_audio_data(connection_id_t, const void *data, size_t len, const audio_frame_info_t *)
{
    g_recorder.mixed(data, len);
}
void on_video_data(connection_id_t, uint32_t uid, uint16_t sent_ts, const void *data, size_t len,
                   const video_frame_info_t *info)
{
    g_recorder.video(uid, sent_ts, data, len, info);
}
void on_key_frame_gen_req(connection_id_t conn, uint32_t uid, video_stream_type_e stream)
{
    out("event key_frame_req conn=%u uid=%u stream=%d", conn, uid, (int)stream);
}

#ifdef VELMO_TESTING
// The in-call address request (URI 69) has no public call: the messaging manager sends it. The test
// builds reach it on the service thread so that a test can see the access point's answer applied.
struct ap_request {
    std::string name;
    std::string token;
};

void send_ap_request(rtc_service_t *service, void *arg)
{
    auto *req = static_cast<ap_request *>(arg);
    huro_ts_t now = huro_tick_now();
    // The service timer creates the access-point transport once an access point is configured; the
    // request may come before its first tick.
    if (service && service->ap_common_trans == nullptr) __service_create_sockets_according_to_def_rts(service);
    if (service) ap_require_in_call_address_request(service, req->name.c_str(),
                                                    req->token.empty() ? nullptr : req->token.c_str(), 128, &now);
    delete req;
}
#endif

#ifdef VELMO_TESTING
// Quality reports before the event reports exist: `n` Quit envelopes with dnsParsedTime 1..n, straight into
// the report service.
void push_reports(rtc_service_t *service, void *arg)
{
    const unsigned n = *static_cast<unsigned *>(arg);
    for (unsigned i = 0; service != nullptr && i < n; i++) {
        Io__Velmo__Pb__Dremsdk__Quit quit = IO__VELMO__PB__DREMSDK__QUIT__INIT;
        quit.sid = const_cast<char *>("velmo_client");
        quit.dnsparsedtime = (int32_t)(i + 1);
        uint8_t buf[64];
        const size_t len = io__velmo__pb__dremsdk__quit__pack(&quit, buf);
        kovra_envelope_send(service, 0, KovraMessageId_Quit, "Event", buf, len);
    }
}
#endif

struct settings {
    std::string log_dir;
    int log_level = RTC_LOG_INFO;
    bool log_stdout = false;
    bool domain_limit = false;
    bool unwatched_network = false;
};

std::vector<std::string> split(const std::string &line, size_t max_words)
{
    // The last word takes the rest of the line (JSON parameters contain spaces).
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size() && w.size() + 1 < max_words) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = line.find(' ', i);
        if (i >= line.size()) break;
        if (j == std::string::npos) j = line.size();
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    while (i < line.size() && line[i] == ' ') i++;
    if (i < line.size()) w.push_back(line.substr(i));
    return w;
}

void on_zyn_data(const char *peer, const void *data, size_t len)
{
    // The payload as text up to its first zero byte (the kit adds one after the data).
    out("zyn-data peer=%s len=%zu text=%s", peer, len, static_cast<const char *>(data));
}

void on_zyn_event(const char *peer, zyn_event_type_e type, zyn_err_code_e code)
{
    out("zyn-event peer=%s type=%d code=%d", peer, (int)type, (int)code);
}

void on_zyn_result(const char *peer, uint32_t msg_id, zyn_msg_state_e state)
{
    out("zyn-result peer=%s msg_id=%u state=%d", peer, msg_id, (int)state);
}

uint32_t number(const std::string &s)
{
    return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 0));
}

// Join options for the following "join" commands ("join-opts"); unset, join passes NULL.
rtc_channel_options_t g_join_opts = {};
bool g_join_opts_set = false;

// "join-opts audio_codec=N audio_rate=HZ crypto=MODE key=KEY": the audio codec and the packet encryption.
int set_join_opts(const std::string &args)
{
    rtc_channel_options_t o = {};
    o.auto_subscribe_audio = true;
    o.auto_subscribe_video = true;
    std::istringstream in(args);
    std::string kv;
    while (in >> kv) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) return -1;
        const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "audio_codec") {
            o.audio_codec_opt.audio_codec_type = static_cast<audio_codec_type_e>(atoi(v.c_str()));
            o.audio_codec_opt.pcm_channel_num = 1;
            o.audio_codec_opt.pcm_duration = 20;
        } else if (k == "audio_rate") {
            o.audio_codec_opt.pcm_sample_rate = atoi(v.c_str());
        } else if (k == "crypto") {
            o.crypto_opt.enable = true;
            o.crypto_opt.mode = static_cast<crypto_mode_e>(atoi(v.c_str()));
        } else if (k == "rdt") {
            o.auto_connect_rdt = atoi(v.c_str()) != 0;
        } else if (k == "key" && v.size() < sizeof(o.crypto_opt.key)) {
            memcpy(o.crypto_opt.key, v.c_str(), v.size() + 1);
        } else {
            return -1;
        }
    }
    g_join_opts = o;
    g_join_opts_set = true;
    return 0;
}

std::vector<uint8_t> read_file(const std::string &path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Access units of an Annex-B H.264 or H.265 stream: a unit starts at an access-unit delimiter, or at a
// parameter set, SEI or the first slice of a picture that follows a slice of the unit before.
std::vector<std::pair<size_t, size_t>> access_units(const std::vector<uint8_t> &b, bool h265)
{
    std::vector<std::pair<size_t, size_t>> units;  // offset, length
    size_t unit_start = std::string::npos;
    bool unit_has_slice = false;
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)) continue;
        const size_t code = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
        const size_t hdr = i + 3;
        bool starts = false, slice = false;
        if (h265) {
            const int t = (b[hdr] >> 1) & 0x3F;
            slice = t < 32;
            const bool first_slice = slice && hdr + 2 < b.size() && (b[hdr + 2] & 0x80);
            starts = t == 35 || ((t == 32 || t == 33 || t == 34 || t == 39) && unit_has_slice) || (first_slice && unit_has_slice);
        } else {
            const int t = b[hdr] & 0x1F;
            slice = t == 1 || t == 5;
            const bool first_slice = slice && hdr + 1 < b.size() && (b[hdr + 1] & 0x80);
            starts = t == 9 || ((t == 6 || t == 7 || t == 8) && unit_has_slice) || (first_slice && unit_has_slice);
        }
        if (unit_start == std::string::npos) {
            unit_start = code;
        } else if (starts) {
            units.emplace_back(unit_start, code - unit_start);
            unit_start = code;
            unit_has_slice = false;
        }
        unit_has_slice |= slice;
        i += 2;
    }
    if (unit_start != std::string::npos) units.emplace_back(unit_start, b.size() - unit_start);
    return units;
}

// What a sending loop did: frames the kit took, frames it refused, and its first refusal (the command's result).
struct send_tally {
    unsigned sent = 0, failed = 0;
    int first_rc = 0;
    bool count(int rc)
    {
        if (rc == 0) {
            ++sent;
            return true;
        }
        ++failed;
        if (first_rc == 0) first_rc = rc;
        return false;
    }
};

// One frame to the kit; with "timing on" its MD5 and send time, so that a run can pair it with its delivery.
int send_one_frame(connection_id_t conn, const uint8_t *data, size_t len, video_frame_info_t *info)
{
    const unsigned long long at = mono_us();
    const int rc = velmo_rtc_send_video_data(conn, data, len, info);
    if (g_timing) out("tx-video len=%zu md5=%s at_us=%llu rc=%d", len, md5_hex(data, len).c_str(), at, rc);
    return rc;
}

bool video_type_ok(const std::string &type, int fps)
{
    return (type == "h264" || type == "h265") && fps > 0 && fps <= 60;
}

video_frame_info_t video_info(const std::string &type, int fps)
{
    video_frame_info_t info = {};
    info.data_type = type == "h265" ? VIDEO_DATA_TYPE_H265 : VIDEO_DATA_TYPE_H264;
    info.stream_type = VIDEO_STREAM_HIGH;
    info.frame_type = VIDEO_FRAME_AUTO_DETECT;
    info.frame_rate = static_cast<video_frame_rate_e>(fps);
    return info;
}

// "send-video CONN FILE h264|h265 FPS": every access unit of the file, one frame each 1/FPS s.
int send_video(connection_id_t conn, const std::string &path, const std::string &type, int fps)
{
    if (!video_type_ok(type, fps)) return -1;
    bool ok = false;
    const std::vector<uint8_t> b = read_file(path, &ok);
    if (!ok) return -1;
    video_frame_info_t info = video_info(type, fps);
    send_tally tally;
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (const auto &u : access_units(b, type == "h265")) {
        tally.count(send_one_frame(conn, b.data() + u.first, u.second, &info));
        next += period;
        std::this_thread::sleep_until(next);
    }
    out("sent-video frames=%u failed=%u", tally.sent, tally.failed);
    return tally.first_rc;
}

// True when the access unit holds an IDR picture (H.264 type 5) or an IRAP one (H.265 types 16-21).
bool is_key_unit(const uint8_t *p, size_t len, bool h265)
{
    for (size_t i = 0; i + 3 < len; ++i) {
        if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) continue;
        const int t = h265 ? (p[i + 3] >> 1) & 0x3F : p[i + 3] & 0x1F;
        if (h265 ? (t >= 16 && t <= 21) : t == 5) return true;
        i += 2;
    }
    return false;
}

// One encoding of the clip in a ladder: its nominal rate, bytes, access units and which of them are key frames.
struct ladder_rung {
    uint32_t kbps = 0;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> units;
    std::vector<bool> key;
};

// The ladder file: one "KBPS PATH" line per encoding of the same clip. Every encoding must have the same
// number of frames and its key frames at the same places, or a switch would break the reference chain.
// Sorted by rate, lowest first; empty on any fault (said on a "ladder-error" line).
std::vector<ladder_rung> load_ladder(const std::string &list, bool h265)
{
    std::ifstream in(list);
    std::vector<ladder_rung> rungs;
    std::string line;
    unsigned line_no = 0;
    while (in && std::getline(in, line)) {
        ++line_no;
        std::istringstream words(line);
        ladder_rung r;
        std::string rate, path, extra;
        if (!(words >> rate)) continue;  // a blank line
        // The rate whole, digits only (a stream would read "-5" as a wrapped rate and "fast" as no line at all).
        const char *end = rate.data() + rate.size();
        const auto parsed = std::from_chars(rate.data(), end, r.kbps);
        if (parsed.ec != std::errc() || parsed.ptr != end || !(words >> path) || (words >> extra)) {
            out("ladder-error line=%u (not \"KBPS FILE\"): %s", line_no, line.c_str());
            return {};
        }
        bool ok = false;
        r.bytes = read_file(path, &ok);
        if (!ok || r.kbps == 0) {
            out("ladder-error file=%s", path.c_str());
            return {};
        }
        r.units = access_units(r.bytes, h265);
        for (const auto &u : r.units) r.key.push_back(is_key_unit(r.bytes.data() + u.first, u.second, h265));
        rungs.push_back(std::move(r));
    }
    if (rungs.empty()) {
        out("ladder-error list=%s", list.c_str());
        return {};
    }
    for (const auto &r : rungs) {
        if (r.units.empty() || r.key != rungs[0].key || !r.key[0]) {
            out("ladder-error kbps=%u frames=%zu (the rungs differ in frames or key frames, or start without one)",
                r.kbps, r.units.size());
            return {};
        }
    }
    std::sort(rungs.begin(), rungs.end(), [](const auto &x, const auto &y) { return x.kbps < y.kbps; });
    return rungs;
}

// The rung a device encoder would be set to: the highest at or below the target less `headroom_pct` (packet
// headers and the encoder's own overshoot; the target the kit reports already leaves out FEC), else the lowest.
size_t pick_rung(const std::vector<ladder_rung> &rungs, uint64_t target_bps, uint32_t headroom_pct)
{
    const uint64_t room = target_bps * (100 - std::min<uint32_t>(headroom_pct, 100)) / 100;
    size_t pick = 0;
    for (size_t i = 0; i < rungs.size(); ++i)
        if (uint64_t(rungs[i].kbps) * 1000 <= room) pick = i;
    return pick;
}

// "send-ladder CONN LADDER h264|h265 FPS START_KBPS HEADROOM_PCT": the clip of the ladder file (see
// load_ladder), one frame each 1/FPS s, from the rung that follows the connection's target as
// on_target_bitrate_changed reports it (START_KBPS until the first report); the rung changes at key frames
// only, as a device encoder's new rate takes effect there. Each change prints "ladder-switch".
int send_ladder(connection_id_t conn, const std::string &list, const std::string &type, int fps, uint32_t start_kbps,
                uint32_t headroom_pct)
{
    if (!video_type_ok(type, fps) || headroom_pct >= 100) return -1;
    const std::vector<ladder_rung> rungs = load_ladder(list, type == "h265");
    if (rungs.empty()) return -1;
    video_frame_info_t info = video_info(type, fps);
    send_tally tally;
    unsigned switches = 0;
    size_t at = rungs.size();  // none yet
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rungs[0].units.size(); ++i) {
        if (rungs[0].key[i]) {
            uint64_t target = uint64_t(start_kbps) * 1000;
            std::lock_guard<std::mutex> guard(g_targets_lock);
            auto t = g_targets.find(conn);
            if (t != g_targets.end()) target = t->second;
            const size_t pick = pick_rung(rungs, target, headroom_pct);
            if (pick != at) {
                out("ladder-switch kbps=%u from=%u target=%llu frame=%zu at_us=%llu", rungs[pick].kbps,
                    at < rungs.size() ? rungs[at].kbps : 0, (unsigned long long)target, i, mono_us());
                switches += at < rungs.size() ? 1 : 0;
                at = pick;
            }
        }
        const ladder_rung &r = rungs[at];
        tally.count(send_one_frame(conn, r.bytes.data() + r.units[i].first, r.units[i].second, &info));
        next += period;
        std::this_thread::sleep_until(next);
    }
    out("sent-ladder frames=%u failed=%u switches=%u", tally.sent, tally.failed, switches);
    return tally.first_rc;
}

// "send-audio CONN FILE DATA_TYPE RATE": 20 ms frames of s16le mono PCM (DATA_TYPE 100) or of 8-bit
// G.711 samples (3, 4), one each 20 ms.
int send_audio(connection_id_t conn, const std::string &path, int data_type, int rate)
{
    if (rate < 8000 || rate > 48000) return -1;
    size_t frame = static_cast<size_t>(rate / 50);
    if (data_type == AUDIO_DATA_TYPE_PCM) frame *= 2;
    else if (data_type != AUDIO_DATA_TYPE_PCMA && data_type != AUDIO_DATA_TYPE_PCMU) return -1;
    bool ok = false;
    const std::vector<uint8_t> b = read_file(path, &ok);
    if (!ok) return -1;
    audio_frame_info_t info = {};
    info.data_type = static_cast<audio_data_type_e>(data_type);
    send_tally tally;
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at + frame <= b.size(); at += frame) {
        const unsigned long long sent_at = mono_us();
        const int rc = velmo_rtc_send_audio_data(conn, b.data() + at, frame, &info);
        if (g_timing)
            out("tx-audio len=%zu peak=%d at_us=%llu rc=%d", frame,
                data_type == AUDIO_DATA_TYPE_PCM ? pcm_peak(b.data() + at, frame) : -1, sent_at, rc);
        tally.count(rc);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    out("sent-audio frames=%u failed=%u", tally.sent, tally.failed);
    return tally.first_rc;
}

// "send-generic CONN COUNT FPS SEED LIST": COUNT generic video frames of 1 to 30 KiB of seeded random bytes,
// FPS a second, a key frame each second; "<md5> <len>" of each frame sent goes to the file LIST.
int send_generic(connection_id_t conn, uint32_t count, int fps, uint64_t seed, const std::string &list_path)
{
    if (fps <= 0 || fps > 60 || count == 0) return -1;
    FILE *list = fopen(list_path.c_str(), "wb");
    if (list == nullptr) return -1;
    auto next_random = [&seed] {
        seed += 0x9E3779B97F4A7C15ULL;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    video_frame_info_t info = {};
    info.data_type = VIDEO_DATA_TYPE_GENERIC;
    info.stream_type = VIDEO_STREAM_HIGH;
    info.frame_rate = static_cast<video_frame_rate_e>(fps);
    send_tally tally;
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto next = std::chrono::steady_clock::now();
    std::vector<uint8_t> frame;
    for (uint32_t i = 0; i < count; i++) {
        frame.resize(1024 + next_random() % (30 * 1024 - 1024 + 1));
        for (auto &b : frame) b = static_cast<uint8_t>(next_random());
        info.frame_type = i % static_cast<uint32_t>(fps) == 0 ? VIDEO_FRAME_KEY : VIDEO_FRAME_DELTA;
        if (tally.count(send_one_frame(conn, frame.data(), frame.size(), &info)))
            fprintf(list, "%s %zu\n", md5_hex(frame.data(), frame.size()).c_str(), frame.size());
        next += period;
        std::this_thread::sleep_until(next);
    }
    fclose(list);
    out("sent-generic frames=%u failed=%u", tally.sent, tally.failed);
    return tally.first_rc;
}

// Commands started with "bg", joined before the service stops.
std::vector<std::thread> g_background;

// One command; false on "quit".
bool run(const std::string &line, const settings &set)
{
    auto w = split(line, 5);
    if (w.empty()) return true;
    const std::string &cmd = w[0];
    int rc = 0;
    if (cmd == "bg" && w.size() >= 2 && w[1] != "bg" && w[1] != "quit") {
        // "bg COMMAND": COMMAND runs on a thread of its own (its "ret" line comes when it ends), so that
        // audio and video can be sent at the same time.
        const std::string inner = line.substr(line.find("bg") + 3);
        g_background.emplace_back([inner, &set] { run(inner, set); });
    } else if (cmd == "quit") {
        return false;
    } else if (cmd == "init" && w.size() >= 2) {
        static velmo_rtc_event_handler_t handler = {};
        handler.on_join_channel_success = on_join_channel_success;
        handler.on_reconnecting = on_reconnecting;
        handler.on_connection_lost = on_connection_lost;
        handler.on_rejoin_channel_success = on_rejoin_channel_success;
        handler.on_error = on_error;
        handler.on_target_bitrate_changed = on_target_bitrate_changed;
        handler.on_user_joined = on_user_joined;
        handler.on_user_offline = on_user_offline;
        handler.on_user_mute_audio = on_user_mute_audio;
        handler.on_user_mute_video = on_user_mute_video;
        handler.on_token_privilege_will_expire = on_token_privilege_will_expire;
        handler.on_media_ctrl_msg = on_media_ctrl_msg;
        handler.on_rdt_state = on_rdt_state;
        handler.on_rdt_msg = on_rdt_msg;
        handler.on_audio_data = on_audio_data;
        handler.on_mixed_audio_data = on_mixed_audio_data;
        handler.on_video_data = on_video_data;
        handler.on_key_frame_gen_req = on_key_frame_gen_req;
        rtc_service_option_t opt = {};
        opt.area_code = w.size() >= 3 ? number(w[2]) : 0;
        opt.log_cfg.log_level = static_cast<rtc_log_level_e>(set.log_level);
        opt.log_cfg.log_path = set.log_dir.empty() ? nullptr : set.log_dir.c_str();
        if (set.log_stdout) opt.log_cfg.log_printf = log_to_stdout;
        opt.domain_limit = set.domain_limit;
#ifdef VELMO_TESTING
        // The service then takes the network events from the application ("net" commands).
        if (set.unwatched_network) service_test_fail_step(SERVICE_TEST_FAIL_NET_SUBSCRIBE);
#endif
        rc = velmo_rtc_init(w[1].c_str(), &handler, &opt);
    } else if (cmd == "params" && w.size() >= 2) {
        std::string json = line.substr(line.find("params") + 6);
        rc = velmo_rtc_set_params(json.c_str());
    } else if (cmd == "create") {
        connection_id_t conn = 0;
        rc = velmo_rtc_create_connection(&conn);
        if (rc == 0) out("conn %u", conn);
    } else if (cmd == "join" && w.size() >= 4) {
        const char *token = w.size() >= 5 ? w[4].c_str() : nullptr;
        rc = velmo_rtc_join_channel(number(w[1]), w[2].c_str(), number(w[3]), token,
                                    g_join_opts_set ? &g_join_opts : nullptr);
    } else if (cmd == "join-opts") {
        rc = set_join_opts(line.size() > 9 ? line.substr(9) : "");
    } else if (cmd == "bwe" && w.size() == 5) {
        rc = velmo_rtc_set_bwe_param(number(w[1]), number(w[2]), number(w[3]), number(w[4]));
    } else if (cmd == "fec" && w.size() == 4) {
        rc = velmo_rtc_set_fec_config(number(w[1]), w[2] == "on", atoi(w[3].c_str()));
    } else if (cmd == "send-video" && w.size() == 5) {
        rc = send_video(number(w[1]), w[2], w[3], atoi(w[4].c_str()));
    } else if (cmd == "send-ladder" && split(line, 8).size() == 7) {
        const auto l = split(line, 8);
        rc = send_ladder(number(l[1]), l[2], l[3], atoi(l[4].c_str()), number(l[5]), number(l[6]));
    } else if (cmd == "send-audio" && w.size() == 5) {
        rc = send_audio(number(w[1]), w[2], atoi(w[3].c_str()), atoi(w[4].c_str()));
    } else if (cmd == "send-generic" && split(line, 8).size() == 6) {
        const auto g = split(line, 8);
        rc = send_generic(number(g[1]), number(g[2]), atoi(g[3].c_str()), strtoull(g[4].c_str(), nullptr, 0), g[5]);
    } else if (cmd == "record" && w.size() == 2) {
        if (w[1] == "off")
            g_recorder.stop();
        else
            rc = g_recorder.start(w[1]) ? 0 : -1;
    } else if (cmd == "timing" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        g_timing = w[1] == "on";
    } else if (cmd == "received" && w.size() == 1) {
        g_recorder.report();
    } else if (cmd == "leave" && w.size() == 2) {
        rc = velmo_rtc_leave_channel(number(w[1]));
    } else if (cmd == "renew" && w.size() == 3) {
        rc = velmo_rtc_renew_token(number(w[1]), w[2].c_str());
    } else if (cmd == "info" && w.size() == 2) {
        connection_info_t info = {};
        rc = velmo_rtc_get_connection_info(number(w[1]), &info);
        if (rc == 0) out("info conn=%u uid=%u channel=%s", info.conn_id, info.uid, info.channel_name);
    } else if (cmd == "destroy" && w.size() == 2) {
        rc = velmo_rtc_destroy_connection(number(w[1]));
    } else if (cmd == "net" && w.size() == 2) {
        rc = velmo_rtc_notify_network_event(w[1] == "down"     ? NETWORK_EVENT_DOWN
                                            : w[1] == "up"     ? NETWORK_EVENT_UP
                                            : w[1] == "change" ? NETWORK_EVENT_CHANGE
                                                               : (network_event_type_e)atoi(w[1].c_str()));
#ifdef VELMO_TESTING
    } else if (cmd == "ap-request" && w.size() >= 2) {
        auto *req = new ap_request{w[1], w.size() >= 3 ? w[2] : ""};
        rc = service_test_run(send_ap_request, req);
        if (rc != 0) delete req;
    } else if (cmd == "report" && w.size() == 2) {
        unsigned n = number(w[1]);
        rc = service_test_run(push_reports, &n);
    } else if (cmd == "heap") {
        size_t live = 0, peak = 0;
        huro_mm_test_usage(&live, &peak);
        out("heap live=%zu peak=%zu", live, peak);
#endif
    } else if (cmd == "mute" && w.size() == 5) {
        // mute local-audio|local-video|remote-audio|remote-video CONN UID 0|1 (UID is ignored for local)
        const connection_id_t conn = number(w[2]);
        const uint32_t uid = number(w[3]);
        const bool m = number(w[4]) != 0;
        rc = w[1] == "local-audio"    ? velmo_rtc_mute_local_audio(conn, m)
             : w[1] == "local-video"  ? velmo_rtc_mute_local_video(conn, m)
             : w[1] == "remote-audio" ? velmo_rtc_mute_remote_audio(conn, uid, m)
             : w[1] == "remote-video" ? velmo_rtc_mute_remote_video(conn, uid, m)
                                      : -2;
    } else if (cmd == "ctrl" && w.size() == 4) {
        const std::string payload(number(w[3]), 'm');
        rc = velmo_rtc_send_media_ctrl_msg(number(w[1]), number(w[2]), payload.data(), payload.size());
    } else if (cmd == "zyn-login" && w.size() >= 2) {
        static const velmo_zyn_handler_t zyn_handler = {on_zyn_data, on_zyn_event, on_zyn_result};
        rc = velmo_rtc_login_zyn(w[1].c_str(), w.size() >= 3 ? w[2].c_str() : nullptr, &zyn_handler);
    } else if (cmd == "zyn-logout") {
        rc = velmo_rtc_logout_zyn();
    } else if (cmd == "zyn-send" && w.size() >= 4) {
        // zyn-send PEER MSG_ID TEXT (the rest of the line); "zyn-send PEER MSG_ID @N" sends N bytes of 'a',
        // "zyn-send PEER MSG_ID x:HEX" the bytes the hex digits spell.
        std::string text = split(line, 4)[3];
        if (text.size() > 1 && text[0] == '@') {
            text = std::string(number(text.substr(1)), 'a');
        } else if (text.size() > 2 && text.compare(0, 2, "x:") == 0) {
            std::string bytes;
            for (size_t i = 2; i + 1 < text.size(); i += 2)
                bytes.push_back((char)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
            text = bytes;
        }
        rc = velmo_rtc_send_zyn_data(w[1].c_str(), text.data(), text.size(), number(w[2]));
#ifdef VELMO_TESTING
    } else if (cmd == "tls-ca" && w.size() == 2) {
        // Test builds: trust this CA (PEM file) for the TLS connections made from now on.
        FILE *f = fopen(w[1].c_str(), "rb");
        std::string pem;
        char chunk[4096];
        size_t n;
        while (f != nullptr && (n = fread(chunk, 1, sizeof chunk, f)) > 0) pem.append(chunk, n);
        if (f != nullptr) fclose(f);
        trans_tls_test_set_extra_ca(pem.empty() ? nullptr : pem.c_str());
        rc = pem.empty() ? -1 : 0;
#endif
    } else if (cmd == "rdt-send" && w.size() == 5) {
        auto args = split(line, 6);
        rc = args.size() == 6 ? rdt_send_file(number(args[1]), number(args[2]), args[3], number(args[4]),
                                              number(args[5]))
                              : -1;
    } else if (cmd == "rdt-cmds" && w.size() == 5) {
        rc = rdt_send_cmds(number(w[1]), number(w[2]), number(w[3]), number(w[4]));
    } else if (cmd == "rdt-recv-file" && w.size() == 2) {
        std::lock_guard<std::mutex> guard(g_rdt.lock);
        if (g_rdt.file != nullptr) fclose(g_rdt.file);
        g_rdt.file = fopen(w[1].c_str(), "wb");
        rc = g_rdt.file != nullptr ? 0 : -1;
    } else if (cmd == "rdt-stats") {
        std::lock_guard<std::mutex> guard(g_rdt.lock);
        if (g_rdt.file != nullptr) fflush(g_rdt.file);
        out("rdt-stats data_msgs=%llu data_bytes=%llu cmds=%u cmds_out_of_order=%u",
            (unsigned long long)g_rdt.data_msgs, (unsigned long long)g_rdt.data_bytes, g_rdt.cmds,
            g_rdt.cmds_out_of_order);
    } else if (cmd == "rdt-status" && w.size() == 3) {
        rdt_status_info_t info = {};
        rc = velmo_rtc_get_rdt_status_info(number(w[1]), number(w[2]), &info);
        if (rc == 0)
            out("rdt-status uid=%u state=%d send=%d,%d recv=%d,%d", info.peer_uid, (int)info.state,
                info.send_queue_size[0], info.send_queue_size[1], info.recv_queue_size[0], info.recv_queue_size[1]);
    } else if (cmd == "fini") {
        rc = velmo_rtc_fini();
    } else if (cmd == "sleep" && w.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(number(w[1])));
    } else {
        out("ret %s unknown", cmd.c_str());
        return true;
    }
    out("ret %s %d", cmd.c_str(), rc);
    return true;
}

void usage(FILE *to)
{
    fprintf(to,
            "usage: velmo_client [--log-dir DIR] [--log-level 1..8] [--log-stdout] [--domain-limit]\n"
            "                    [--unwatched-network (test builds: network events come from \"net N\")]\n"
            "Reads commands on standard input: init APP_ID [AREA], params JSON, create, join CONN CHANNEL UID "
            "[TOKEN],\njoin-opts [audio_codec=N] [audio_rate=HZ] [crypto=MODE key=KEY] (options of later joins),\n"
            "send-video CONN FILE h264|h265 FPS (the file's access units), send-audio CONN FILE DATA_TYPE RATE (20 ms "
            "frames),\nsend-ladder CONN LADDER h264|h265 FPS START_KBPS HEADROOM_PCT (a clip encoded at several rates, "
            "\"KBPS FILE\" a line;\n  the rung follows the target at key frames),\nsend-generic CONN COUNT FPS SEED LIST (seeded generic frames of 1-30 KiB, their MD5s to LIST),\n"
            "record DIR|off (received media into files), received (counts per peer), timing on|off (per-frame tx/rx times),\n"
            "bg COMMAND (COMMAND on a thread of its own, e.g. audio and video sent together),\nfec CONN on|off RATIO, "
            "bwe CONN MIN MAX START (bit/s; CONN 0: every connection and later ones), leave CONN, renew CONN TOKEN, info CONN, destroy CONN, net up|down|change|N, "
            "zyn-login UID [TOKEN], zyn-logout,\nzyn-send PEER MSG_ID TEXT|@N|x:HEX, mute local-audio|local-video|remote-audio|remote-video CONN UID 0|1,\n"
            "ctrl CONN UID LEN (a media control message of LEN bytes, UID 0: to every peer), fini, sleep MS, quit;\n"
            "join-opts rdt=1 (reliable data with every peer), rdt-send CONN UID FILE CHUNK SECONDS, rdt-cmds CONN UID N "
            "SECONDS,\nrdt-recv-file PATH, rdt-stats, rdt-status CONN UID;\n"
            "test builds also: ap-request NAME [TOKEN] (the in-call address request), report N (N quality reports),\nheap (live and peak "
            "bytes of the platform allocator), tls-ca PEM_FILE.\nAt the end of its input it stops the service and exits.\n");
}

}  // namespace

int main(int argc, char **argv)
{
    settings set;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--log-dir" && i + 1 < argc) {
            set.log_dir = argv[++i];
        } else if (a == "--log-level" && i + 1 < argc) {
            set.log_level = atoi(argv[++i]);
        } else if (a == "--log-stdout") {
            set.log_stdout = true;
        } else if (a == "--domain-limit") {
            set.domain_limit = true;
        } else if (a == "--unwatched-network") {
            set.unwatched_network = true;
        } else {
            usage(stderr);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    out("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!run(line, set)) break;
    }
    for (auto &t : g_background) t.join();
    velmo_rtc_fini();
    if (g_rdt.file != nullptr) fclose(g_rdt.file);
    g_recorder.stop();
    out("bye");
    return 0;
}
