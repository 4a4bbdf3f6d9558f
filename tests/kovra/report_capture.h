// A channel on a service that exists only as a record, whose report service hands every report to the test
// instead of a socket, and the independent decoding of what it sent: Debian's python3-protobuf with the test
// tree's own schema (tests/kovra/oracle), through schema_oracle.py.
#ifndef TESTS_KOVRA_REPORT_CAPTURE_H
#define TESTS_KOVRA_REPORT_CAPTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "huro_mm.h"
#include "kovra/kovra_server.h"
#include "kovra_service.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"

namespace report_capture {

// Lets a test build a channel on a bare service record whose reports land in g_sent instead of a
// socket, then check them with python3-protobuf rather than the code's own decoder. fake_channel
// installs capture as the send hook in its constructor and removes it in its destructor; capture
// marshals each report and keeps its name and bytes. decode_all writes each envelope, tagged with
// the message type inner_type picks for its id, to a temporary file, runs the checker script over
// it and splits the output into decoded records. parse_group then reads a CounterCompact's text
// into sid, peer and items. Both paths are built from the VELMO_TEST_DATA_DIR macro.
inline const std::string kOracleDir = std::string(VELMO_TEST_DATA_DIR) + "/../kovra/oracle";
inline const std::string kOracleScript = std::string(VELMO_TEST_DATA_DIR) + "/../kovra/schema_oracle.py";

// One report as it left: the envelope bytes (after the 20-byte report header) and the report name.
struct sent {
    std::string name;
    std::vector<uint8_t> datagram;
    // Expects a datagram of at least 20 bytes.
    std::vector<uint8_t> envelope() const { return {datagram.begin() + 20, datagram.end()}; }
};
inline std::vector<sent> g_sent;

inline void capture(kovra_server *, const kovra_report *report)
{
    std::vector<uint8_t> buf(4096);
    huro_psb_t *psb = huro_alloc_user_psb(buf.data(), buf.size());
    const ssize_t n = marshal_kovra_marshal(psb, report);
    // A marshal result of 0 or less drops the report here, which the count check in decode_all
    // then catches.
    if (n > 0) g_sent.push_back({report->report_name, std::vector<uint8_t>(huro_psb_data(psb), huro_psb_data(psb) + n)});
    huro_free_psb_list(psb);
}

inline std::string hex(const std::vector<uint8_t> &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        // High nibble first, e.g. 0xAB gives "ab".
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The inner message type of an envelope id.
inline std::string inner_type(int id)
{
    static const std::map<int, std::string> types = {
        {1, "io.velmo.pb.CounterCompact"},
        {2, "io.velmo.pb.MirtaInfo"},
        {3, "io.velmo.pb.dremsdk.Session"},
        {4, "io.velmo.pb.dremsdk.Quit"},
        {5, "io.velmo.pb.dremsdk.Zelk"},
        {6, "io.velmo.pb.dremsdk.Drem"},
        {7, "io.velmo.pb.dremsdk.FirstAudioPacketSent"},
        {8, "io.velmo.pb.dremsdk.FirstAudioPacketReceived"},
        {9, "io.velmo.pb.dremsdk.AudioSendingStopped"},
        {12, "io.velmo.pb.dremsdk.FirstVideoPacketSent"},
        {13, "io.velmo.pb.dremsdk.FirstVideoPacketReceived"},
        {14, "io.velmo.pb.dremsdk.VideoSendingStopped"},
        {17, "io.velmo.pb.dremsdk.PeerOnlineStatus"},
        {18, "io.velmo.pb.dremsdk.PeerOfflineStatus"},
        {19, "io.velmo.pb.dremsdk.AudioMutePeerStatus"},
        {20, "io.velmo.pb.dremsdk.VideoMutePeerStatus"},
        {21, "io.velmo.pb.dremsdk.AudioMuteAllStatus"},
        {22, "io.velmo.pb.dremsdk.VideoMuteAllStatus"},
        {23, "io.velmo.pb.dremsdk.RenewToken"},
        {24, "io.velmo.pb.dremsdk.RenewTokenRes"},
        {114, "io.velmo.pb.Event"},
        {136, "io.velmo.pb.dremsdk.FirstVideoFrameDecoded"},
        {137, "io.velmo.pb.dremsdk.FirstVideoFrameDrawed"},
    };
    auto it = types.find(id);
    // An id missing from the table yields "", which is still passed to the checker as the type.
    return it == types.end() ? "" : it->second;
}

// The envelope id, read by hand: field 1, a varint, first in the packed envelope.
inline int envelope_id(const std::vector<uint8_t> &env)
{
    // 0x08 is the protobuf key for field 1 with varint wire type.
    if (env.size() < 2 || env[0] != 0x08) return -1;
    int v = 0, shift = 0;
    for (size_t i = 1; i < env.size() && shift < 35; ++i, shift += 7) {
        // Seven bits per byte, lowest first: 0x72 gives 114, and 0x88 0x01 gives 8 + 128 = 136.
        v |= (env[i] & 0x7f) << shift;
        if ((env[i] & 0x80) == 0) return v;
    }
    // No terminating byte within the envelope or the first five varint bytes.
    return -1;
}

inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // A failed popen yields empty output; the exit status is never looked at.
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A decoded report: the envelope id from the checker and the inner message's text.
struct decoded {
    int id = -1;
    std::string text;
    // The first top-level "key: value" of the text ("" when absent); strings keep their quotes.
    std::string field(const std::string &key) const
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
        return "";
    }
    bool has(const std::string &key) const { return text.find("\n" + key + ": ") != std::string::npos ||
                                                   text.rfind(key + ": ", 0) == 0; }
};

// Every captured report through python3-protobuf, in order.
inline std::vector<decoded> decode_all(const std::vector<sent> &reports)
{
    char pattern[] = "/tmp/kovra_report_XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the directory.
    const std::string dir = mkdtemp(pattern);
    const std::string in = dir + "/requests.txt";
    {
        std::ofstream f(in);
        for (const sent &s : reports) {
            const std::vector<uint8_t> env = s.envelope();
            f << "ENVELOPE " << inner_type(envelope_id(env)) << " " << hex(env) << "\n";
        }
    }
    // stderr is merged in, so a checker failure appears in the count assertion's message.
    const std::string out = run("/usr/bin/python3 " + kOracleScript + " " + kOracleDir + " " + dir + " < " + in +
                                " 2>&1");
    (void)!system(("rm -rf '" + dir + "'").c_str());
    std::vector<decoded> result;
    decoded cur;
    bool first = true;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The checker ends each record with "----"; output after the last one is dropped.
        if (line == "----") {
            result.push_back(cur);
            cur = decoded{};
            first = true;
        } else if (first && line.rfind("id: ", 0) == 0) {
            cur.id = atoi(line.c_str() + 4);
            first = false;
        } else {
            cur.text += line + "\n";
            first = false;
        }
    }
    EXPECT_EQ(reports.size(), result.size()) << out;
    return result;
}

// One counter item as decoded.
struct item {
    long long lts = 0;
    int id = 0;
    long long value = 0;
    int tag = -1;
    int stream_id = -1;  // -1: absent
    // Ordering and equality leave out lts, so items compare by content whatever their timestamps.
    bool operator<(const item &o) const
    {
        return std::tie(id, value, stream_id, tag) < std::tie(o.id, o.value, o.stream_id, o.tag);
    }
    bool operator==(const item &o) const
    {
        return id == o.id && value == o.value && stream_id == o.stream_id && tag == o.tag;
    }
};

// A decoded CounterCompact: sid, peer (-1 when absent) and the items in order.
struct group {
    std::string sid;
    long long peer = -1;
    std::vector<item> items;
    size_t envelope_bytes = 0;
    std::vector<int> ids() const
    {
        std::vector<int> v;
        for (const item &i : items) v.push_back(i.id);
        return v;
    }
    // The default -1 matches only items without a streamId.
    const item *find(int id, int stream_id = -1) const
    {
        for (const item &i : items)
            if (i.id == id && i.stream_id == stream_id) return &i;
        return nullptr;
    }
};

inline group parse_group(const decoded &d)
{
    group g;
    std::istringstream lines(d.text);
    item *cur = nullptr;
    for (std::string line; std::getline(lines, line);) {
        // Parses the number right after the key, wherever it sits in the line.
        auto value = [&](const std::string &key) { return atoll(line.c_str() + line.find(key) + key.size()); };
        if (line.rfind("sid: ", 0) == 0)
            g.sid = line.substr(6, line.size() - 7);
        else if (line.rfind("peer: ", 0) == 0)
            g.peer = atoll(line.c_str() + 6);
        else if (line == "items {") {
            g.items.emplace_back();
            cur = &g.items.back();
        } else if (cur != nullptr && line.find("lts: ") != std::string::npos)
            cur->lts = value("lts: ");
        else if (cur != nullptr && line.find(" id: ") != std::string::npos)
            cur->id = static_cast<int>(value("id: "));
        else if (cur != nullptr && line.find("value: ") != std::string::npos)
            cur->value = value("value: ");
        else if (cur != nullptr && line.find("tagErrorCode: ") != std::string::npos)
            cur->tag = static_cast<int>(value("tagErrorCode: "));
        else if (cur != nullptr && line.find("streamId: ") != std::string::npos)
            cur->stream_id = static_cast<int>(value("streamId: "));
    }
    return g;
}

// A service record with a report service and one report server, and a channel on it. Reports go to g_sent.
class fake_channel {
   public:
    // The record and the channel are zeroed, and only what is set here is filled in; every list
    // head is made a valid empty list before use.
    fake_channel()
    {
        svc = static_cast<rtc_service_t *>(huro_calloc(1, sizeof(rtc_service_t)));
        ch = static_cast<rtc_channel_t *>(huro_calloc(1, sizeof(rtc_channel_t)));
        INIT_LIST_HEAD(&svc->kovra_servers.head);
        INIT_LIST_HEAD(&svc->channels.head);
        INIT_LIST_HEAD(&svc->to_drem_wanips.head);
        svc->cb_q = HURO_HANDLE_NONE;
        kovra_service_init(svc, &svc->kovra);
        huro_sk_addr_t a{};
        huro_ip_sk_addr_from_string(&a, "127.0.0.22", 8000);
        // The one report server, so sends have a target from the start.
        service_add_kovra_server_ip_unique(svc, &a, huro_sk_addr_len(&a), SERVER_TYPE_QUON);
        svc->app_id = app_id;
        snprintf(svc->device_id, sizeof svc->device_id, "dev-7");
        snprintf(svc->service_uuid, sizeof svc->service_uuid, "fedcba9876543210fedcba9876543210");
        svc->network_type = 1;
        list_add_tail(&ch->node, &svc->channels.head);
        svc->channels.count = 1;
        ch->service = svc;
        ch->cid = 321;
        ch->uid = 1001;
        // name, uname and app_id point into this object's own arrays, which is why copying is
        // deleted.
        ch->name = name;
        ch->uname = uname;
        ch->create_ts = 1000;
        ch->ch_role = 1;
        ch->ch_profile = 0;
        snprintf(ch->session_uuid, sizeof ch->session_uuid, "0123456789abcdef0123456789abcdef");
        INIT_LIST_HEAD(&ch->rtc_users.head);
        INIT_LIST_HEAD(&ch->rtc_users_offline.head);
        INIT_LIST_HEAD(&ch->video_stream_q.head);
        INIT_LIST_HEAD(&ch->stat.users.head);
        g_sent.clear();
        // The hook is installed last, after g_sent is cleared.
        kovra_service_test_set_send(capture);
    }
    ~fake_channel()
    {
        // Removed first, so nothing during teardown reaches capture.
        kovra_service_test_set_send(nullptr);
        kovra_service_fini(svc, &svc->kovra);
        service_cleanup_kovra_servers(svc);
        huro_free(ch);
        huro_free(svc);
        g_sent.clear();
    }
    fake_channel(const fake_channel &) = delete;
    fake_channel &operator=(const fake_channel &) = delete;

    rtc_service_t *svc;
    rtc_channel_t *ch;
    char app_id[16] = "app-1";
    char name[16] = "room-a";
    char uname[16] = "alice";
};

}  // namespace report_capture

#endif
