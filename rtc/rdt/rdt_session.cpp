/* Reliable-data session: handshake, the two engines, the timer, sending, statistics. */
#include "rdt/rdt_session.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "huro_mm.h"
#include "huro_time.h"
#include "rtc_log.h"
#include "rtc_service_cfg.h"

namespace {

constexpr const char *kStateNames[] = {"CLOSED", "OPENED", "BLOCKED", "PENDING", "BROKEN"};
constexpr const char *kHandshakeNames[] = {"CLOSED", "SYN_SENT", "SYN_RCVD", "ESTABLISHED"};
constexpr const char *kEventNames[] = {"TryConnect", "Connected", "Disconnected"};

/* Engine settings per stream. */
struct StreamSetting {
    int nodelay, interval, resend, nocwnd, minrto, snd_wnd, rcv_wnd;
    uint32_t que_max;
};
constexpr StreamSetting kStreamSettings[RDT_STREAM_COUNT] = {
    {1, RDT_TIMER_INTERVAL_MS, 2, 1, 30, 128, 256, RDT_CMD_QUEUE_MAX},    /* RDT_STREAM_CMD */
    {0, RDT_TIMER_INTERVAL_MS, 2, 0, 1000, 128, 256, RDT_DATA_QUEUE_MAX}, /* RDT_STREAM_DATA */
};

constexpr uint32_t kDataMsgSegmentsMax = IKCP_FRAGMENTS_MAX;
constexpr uint64_t kStatIntervalMaxMs = 50000;

const char *_tag(const rdt_session_t *s)
{
    return s->ch_tag;
}

uint32_t _engine_mtu()
{
    return static_cast<uint32_t>(service_cfg_net_mtu()) - RDT_MTU_OVERHEAD;
}

void _put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t _get32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int _kcp_output(const char *buf, int len, ikcpcb *, void *user)
{
    auto *s = static_cast<rdt_session_t *>(user);
    s->ops->send(s->peer, reinterpret_cast<const uint8_t *>(buf), static_cast<size_t>(len));
    return 0;
}

void _kcp_writelog(const char *text, ikcpcb *, void *user)
{
    RTC_RATELIMIT_DEFINE(rs);
    const auto *s = static_cast<const rdt_session_t *>(user);
    RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_DEBUG, "[%s] uid=%u %s\n", _tag(s), s->peer_uid, text);
}

ikcpcb *_get_stream(rdt_session_t *s, int type)
{
    if (type != RDT_STREAM_CMD && type != RDT_STREAM_DATA) {
        RTC_LOGW(LM_RDT, "not support\n");
        return nullptr;
    }
    if (s->streams[type] != nullptr) return s->streams[type];
    ikcpcb *kcp = ikcp_create(s->nego_UCF, s);
    if (kcp == nullptr) return nullptr;
    const StreamSetting &set = kStreamSettings[type];
    kcp->output = _kcp_output;
    kcp->writelog = _kcp_writelog;
    kcp->version = RDT_PACKET_VERSION;
    kcp->msgtype = static_cast<uint8_t>(type);
    kcp->nsnd_que_max = set.que_max;
    ikcp_nodelay(kcp, set.nodelay, set.interval, set.resend, set.nocwnd);
    kcp->rx_minrto = set.minrto;
    ikcp_wndsize(kcp, set.snd_wnd, set.rcv_wnd);
    if (ikcp_setmtu(kcp, static_cast<int>(_engine_mtu())) != 0) {
        ikcp_release(kcp);
        return nullptr;
    }
    kcp->rcv_seg_max = std::max<uint32_t>(kcp->mss, RDT_PEER_SEG_MAX);
    s->streams[type] = kcp;
    return kcp;
}

void _send_handshake(rdt_session_t *s, bool with_ack, huro_ts_t now)
{
    RTC_RATELIMIT_DEFINE(rs_syn);
    RTC_RATELIMIT_DEFINE(rs_synack);
    uint8_t packet[RDT_PACKET_HDR_LEN] = {RDT_PACKET_VERSION,
                                          static_cast<uint8_t>(RDT_HDR_FLAG_SYN | (with_ack ? RDT_HDR_FLAG_ACK : 0)), 0, 0};
    _put32(packet + 4, s->host_UCF);
    if (with_ack)
        RTC_LOG_LIMITED(&rs_synack, LM_RDT, RTC_LOG_INFO, "[%s] send syn+ack to uid=%u\n", _tag(s), s->peer_uid);
    else
        RTC_LOG_LIMITED(&rs_syn, LM_RDT, RTC_LOG_INFO, "[%s] send syn to uid=%u\n", _tag(s), s->peer_uid);
    s->ops->send(s->peer, packet, sizeof(packet));
    s->next_handshake_at = now + RDT_HANDSHAKE_RESEND_MS;
}

void _update_handshake_state(rdt_session_t *s, rdt_handshake_state_e state, uint32_t peer_ucf)
{
    RTC_RATELIMIT_DEFINE(rs_same);
    RTC_RATELIMIT_DEFINE(rs_update);
    if (state == s->handshake_state && peer_ucf == s->peer_UCF) {
        RTC_LOG_LIMITED(&rs_same, LM_RDT, RTC_LOG_DEBUG, "[%s] uid=%u handshake state need not update in %s\n",
                        _tag(s), s->peer_uid, rdt_handshake_state_name(state));
        return;
    }
    RTC_LOG_LIMITED(&rs_update, LM_RDT, RTC_LOG_NOTICE,
                    "[%s] uid=%u handshake state update %s => %s self_UCF=%u peer_UCF=%u\n", _tag(s), s->peer_uid,
                    rdt_handshake_state_name(s->handshake_state), rdt_handshake_state_name(state), s->host_UCF,
                    peer_ucf);
    s->handshake_state = state;
    s->peer_UCF = peer_ucf;
    s->nego_UCF = std::max(s->host_UCF, s->peer_UCF);
    if (state == RDT_HANDSHAKE_STATE_ESTABLISHED) {
        s->next_answer_at = 0;
        s->answer_wait_ms = RDT_HANDSHAKE_RESEND_MS;
        rdt_session_update_state(s, RDT_STATE_OPENED);
        rdt_session_report_event(s, RDT_EVENT_CONNECTED, "");
    }
}

/* Hands the message in `buffer` to the owner; when the owner has no room for it, it is held for a later tick. */
bool _offer(rdt_session_t *s, rdt_stream_type_e type, uint32_t len)
{
    s->held = s->ops->on_msg(s->peer, type, s->buffer, len, false) < 0;
    s->held_type = type;
    s->held_len = len;
    return !s->held;
}

/* The last offer of the message in `buffer`: its engine is going, so what the owner refuses is lost. */
void _offer_last(rdt_session_t *s, rdt_stream_type_e type, uint32_t len)
{
    RTC_RATELIMIT_DEFINE(rs);
    if (s->ops->on_msg(s->peer, type, s->buffer, len, true) == 0) return;
    s->lost_msgs++;
    RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_ERROR,
                    "[%s] uid=%u acknowledged msg of %u bytes on stream %d lost: no room for it, %u so far\n", _tag(s),
                    s->peer_uid, len, static_cast<int>(type), s->lost_msgs);
}

/* Takes the next complete message of one engine into `buffer`: its length, or -1 when there is none. A message
 * is taken by its size, so an empty one is delivered and one larger than the buffer (only a foreign peer sends it)
 * is drained and dropped instead of blocking the stream behind it for good. */
int _take(rdt_session_t *s, ikcpcb *kcp, int type)
{
    RTC_RATELIMIT_DEFINE(rs);
    for (;;) {
        const int size = ikcp_peeksize(kcp);
        if (size < 0) return -1;
        if (size <= RDT_RECV_BUFFER_SIZE) {
            if (s->buffer == nullptr) s->buffer = static_cast<char *>(huro_malloc(RDT_RECV_BUFFER_SIZE));
            return ikcp_recv(kcp, s->buffer, RDT_RECV_BUFFER_SIZE);
        }
        ikcp_recv(kcp, nullptr, size);
        s->dropped_oversize_msgs++;
        RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_WARNING, "[%s] uid=%u drop msg of %d bytes > %d on stream %d\n", _tag(s),
                        s->peer_uid, size, RDT_RECV_BUFFER_SIZE, type);
    }
}

/* Takes every complete message out of one engine. While a message is held, nothing more is taken: the engines'
 * receive windows close and the peer waits. */
void _deliver(rdt_session_t *s, ikcpcb *kcp, int type)
{
    if (s->held) return;
    for (int n; (n = _take(s, kcp, type)) >= 0;)
        if (!_offer(s, static_cast<rdt_stream_type_e>(type), static_cast<uint32_t>(n))) break;
}

/* Everything the engines acknowledged and the owner has not taken yet, as last offers, in stream order. */
void _deliver_remaining(rdt_session_t *s)
{
    if (s->held) {
        s->held = false;
        _offer_last(s, s->held_type, s->held_len);
    }
    for (int type = RDT_STREAM_CMD; type < RDT_STREAM_COUNT; type++) {
        if (s->streams[type] == nullptr) continue;
        for (int n; (n = _take(s, s->streams[type], type)) >= 0;)
            _offer_last(s, static_cast<rdt_stream_type_e>(type), static_cast<uint32_t>(n));
    }
}

/* Ends the conversation's engines; what they acknowledged goes to the owner first. */
void _release_streams(rdt_session_t *s)
{
    _deliver_remaining(s);
    for (auto &kcp : s->streams) {
        ikcp_release(kcp);
        kcp = nullptr;
    }
}

/* A peer's handshake packets and early data packets may make the session act (answer, take a new candidate, change
 * state, report) only within the window's allowance; a packet beyond it is dropped. */
bool _may_act(rdt_session_t *s, huro_ts_t now)
{
    RTC_RATELIMIT_DEFINE(rs);
    if (now - s->handshake_window_at >= RDT_HANDSHAKE_ACTIONS_WINDOW_MS) {
        s->handshake_window_at = now;
        s->handshake_actions = 0;
    }
    if (s->handshake_actions < RDT_HANDSHAKE_ACTIONS_MAX) {
        s->handshake_actions++;
        return true;
    }
    s->dropped_handshakes++;
    RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_WARNING, "[%s] uid=%u handshake packet dropped: too many, %u so far\n",
                    _tag(s), s->peer_uid, s->dropped_handshakes);
    return false;
}

/* A candidate above every conversation this session had, so that segments of an earlier one still in flight (data,
 * and acknowledgements of sequence numbers the new engines reuse) cannot be taken for the new one's. */
void _fresh_candidate(rdt_session_t *s, uint32_t peer_ucf)
{
    if (std::max(s->host_UCF, peer_ucf) <= s->nego_UCF) s->host_UCF = s->nego_UCF + 1;
}

void _on_handshake_packet(rdt_session_t *s, bool is_synack, uint32_t ucf)
{
    RTC_RATELIMIT_DEFINE(rs_change);
    const huro_ts_t now = huro_tick_now();
    if (!_may_act(s, now)) return;
    switch (s->handshake_state) {
    case RDT_HANDSHAKE_STATE_CLOSED:
        _update_handshake_state(s, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf);
        _send_handshake(s, true, now);
        rdt_session_report_event(s, RDT_EVENT_TRY_CONNECT, "Recv-Sync");
        break;
    case RDT_HANDSHAKE_STATE_SYN_SENT:
        if (is_synack) {
            _update_handshake_state(s, RDT_HANDSHAKE_STATE_ESTABLISHED, ucf);
        } else {
            _update_handshake_state(s, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf);
            _send_handshake(s, true, now);
        }
        break;
    case RDT_HANDSHAKE_STATE_SYN_RCVD:
        if (ucf != s->peer_UCF) {
            RTC_LOG_LIMITED(&rs_change, LM_RDT, RTC_LOG_NOTICE, "[%s] uid=%u peer ucf change %u => %u\n", _tag(s),
                            s->peer_uid, s->peer_UCF, ucf);
            _update_handshake_state(s, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf);
            _send_handshake(s, true, now);
            rdt_session_report_event(s, RDT_EVENT_TRY_CONNECT, "UCF-Change-0");
        } else if (is_synack) {
            _update_handshake_state(s, RDT_HANDSHAKE_STATE_ESTABLISHED, ucf);
        } else {
            _send_handshake(s, true, now);
        }
        break;
    case RDT_HANDSHAKE_STATE_ESTABLISHED:
        if (ucf == s->peer_UCF) {
            /* A peer still in SYN_RCVD completes on this answer, but an established peer answers it in turn: one
             * surplus SYN+ACK (a resend that crossed the answer on a slow path, a duplicate) would otherwise go
             * back and forth for good. The peer resends every 400 ms, so a later answer still reaches it. */
            if (now >= s->next_answer_at) {
                _send_handshake(s, true, now);
                s->next_answer_at = now + s->answer_wait_ms;
                s->answer_wait_ms = std::min<uint32_t>(s->answer_wait_ms * 2, RDT_HANDSHAKE_ANSWER_WAIT_MAX_MS);
            }
            break;
        }
        /* The peer restarted. */
        _release_streams(s);
        rdt_session_update_state(s, RDT_STATE_BROKEN);
        _fresh_candidate(s, ucf);
        _update_handshake_state(s, RDT_HANDSHAKE_STATE_SYN_RCVD, ucf);
        _send_handshake(s, true, now);
        rdt_session_report_event(s, RDT_EVENT_DISCONNECTED, "UCF-Change-1");
        rdt_session_report_event(s, RDT_EVENT_TRY_CONNECT, "UCF-Change-1");
        break;
    default:
        RTC_LOGW(LM_RDT, "[%s] uid=%u error state=%u\n", _tag(s), s->peer_uid, static_cast<unsigned>(s->handshake_state));
        break;
    }
}

/* A data packet before the handshake is established: the peer is established with an earlier session of this
 * side (whose user record restarted) and would otherwise send into the void for good. Our handshake packet shows
 * it a new candidate, so it restarts its side of the conversation. A CLOSED session answers with a SYN and stays
 * CLOSED; the answers come at most once per resend interval. */
void _answer_early_data(rdt_session_t *s)
{
    const huro_ts_t now = huro_tick_now();
    if (now < s->next_handshake_at || !_may_act(s, now)) return;
    _send_handshake(s, s->handshake_state == RDT_HANDSHAKE_STATE_SYN_RCVD, now);
}

void _on_stream_packet(rdt_session_t *s, const uint8_t *data, size_t len)
{
    RTC_RATELIMIT_DEFINE(rs_ucf);
    RTC_RATELIMIT_DEFINE(rs_input);
    if (s->handshake_state != RDT_HANDSHAKE_STATE_ESTABLISHED) {
        _answer_early_data(s);
        return;
    }
    if (_get32(data + 4) != s->nego_UCF) {
        s->dropped_packets++;
        RTC_LOG_LIMITED(&rs_ucf, LM_RDT, RTC_LOG_ERROR, "uid=%u error ucf\n", s->peer_uid);
        return;
    }
    const int type = data[2] & 0x0F;
    if (type != RDT_STREAM_CMD && type != RDT_STREAM_DATA) {
        s->dropped_packets++;
        RTC_LOGW(LM_RDT, "not support\n");
        return;
    }
    ikcpcb *kcp = _get_stream(s, type);
    if (kcp == nullptr) return;
    const int ret = ikcp_input(kcp, reinterpret_cast<const char *>(data), static_cast<long>(len));
    if (ret < 0) {
        s->dropped_packets++;
        RTC_LOG_LIMITED(&rs_input, LM_RDT, RTC_LOG_WARNING, "[%s] uid=%u kcp input error=%d\n", _tag(s), s->peer_uid,
                        ret);
    }
}

/* One of the engines gave up on a segment: the peer has not acknowledged it through `dead_link` transmissions
 * (minutes), so it no longer hears this conversation. The application hears BROKEN, and the handshake starts
 * again with a new candidate: a peer that is still there but restarted its side answers it, one that is still
 * established with the old conversation drops that one too. */
void _restart_on_dead_link(rdt_session_t *s, int type, huro_ts_t now)
{
    RTC_LOGW(LM_RDT, "[%s] uid=%u stream %d: dead link, handshake again\n", _tag(s), s->peer_uid, type);
    _release_streams(s);
    rdt_session_update_state(s, RDT_STATE_BROKEN);
    _fresh_candidate(s, s->peer_UCF);
    _update_handshake_state(s, RDT_HANDSHAKE_STATE_SYN_SENT, s->peer_UCF);
    _send_handshake(s, false, now);
    rdt_session_report_event(s, RDT_EVENT_DISCONNECTED, "Dead-Link");
    rdt_session_report_event(s, RDT_EVENT_TRY_CONNECT, "Dead-Link");
}

void _statistic(rdt_session_t *s, int type, rdt_stream_stat_t *out, huro_ts_t now)
{
    ikcpcb *kcp = s->streams[type];
    rdt_stream_stat_t &st = s->stats[type];
    if (st.inter.last_cal_ts == 0) {
        st = rdt_stream_stat_t{};
        st.inter.is_set = true;
        st.inter.last_cal_ts = now;
        ikcp_stat_reset(kcp);
        return;
    }
    const uint64_t elapsed = now - st.inter.last_cal_ts;
    st.inter.last_cal_ts = now;
    if (elapsed >= 1 && elapsed <= kStatIntervalMaxMs) {
        const IKCPSTAT &k = kcp->stat;
        auto kbps = [elapsed](uint32_t bytes) { return static_cast<uint32_t>(uint64_t{bytes} * 8 / elapsed); };
        st.input_pkts = k.input_pkts;
        st.input_bytes = k.input_bytes;
        st.input_kbps = kbps(k.input_bytes);
        st.send_pkts = k.send_pkts;
        st.send_bytes = k.send_bytes;
        st.send_kbps = kbps(k.send_bytes);
        st.recv_pkts = k.recv_pkts;
        st.recv_bytes = k.recv_bytes;
        st.recv_kbps = kbps(k.recv_bytes);
        st.deli_pkts = k.deli_pkts;
        st.deli_bytes = k.deli_bytes;
        st.deli_kbps = kbps(k.deli_bytes);
        st.send_retx_pkts = k.send_retx_pkts;
        st.recv_retx_pkts = k.recv_retx_pkts;
        /* Retransmissions per new segment can pass what the 16-bit figure holds on a dying link: saturate. */
        st.send_loss = k.send_pkts > k.send_retx_pkts
                           ? static_cast<uint16_t>(std::min<uint64_t>(
                                 uint64_t{k.send_retx_pkts} * 100 / (k.send_pkts - k.send_retx_pkts), UINT16_MAX))
                           : 0;
        st.send_cwnd = kcp->cwnd;
        st.send_srtt = static_cast<uint32_t>(kcp->rx_srtt);
        *out = st;
        RTC_LOGI(LM_RDT, "[%s] [stream-%d][send] uid=%u input=%u send=%u loss=%u%%=%u/(%u-%u) srtt=%u cwnd=%u rto=%d\n",
                 _tag(s), type, s->peer_uid, st.input_pkts, st.send_pkts, st.send_loss, st.send_retx_pkts, st.send_pkts,
                 st.send_retx_pkts, st.send_srtt, st.send_cwnd, kcp->rx_rto);
        RTC_LOGI(LM_RDT, "[%s] [stream-%d][recv] uid=%u recv=%u/%u deli=%u/%u recv_retx=%u\n", _tag(s), type,
                 s->peer_uid, st.recv_pkts, st.recv_bytes, st.deli_pkts, st.deli_bytes, st.recv_retx_pkts);
    }
    ikcp_stat_reset(kcp);
    const auto inter = st.inter;
    st = rdt_stream_stat_t{};
    st.inter = inter;
}

}  // namespace

const char *rdt_state_name(rdt_state_e state)
{
    const auto i = static_cast<unsigned>(state);
    return i < std::size(kStateNames) ? kStateNames[i] : "UNKNOWN";
}

const char *rdt_handshake_state_name(rdt_handshake_state_e state)
{
    const auto i = static_cast<unsigned>(state);
    return i < std::size(kHandshakeNames) ? kHandshakeNames[i] : "UNKNOWN";
}

const char *rdt_event_name(rdt_event_e event)
{
    const auto i = static_cast<unsigned>(event);
    return i < std::size(kEventNames) ? kEventNames[i] : "UNKNOWN";
}

uint32_t rdt_session_data_msg_max(void)
{
    return std::min<uint32_t>(RDT_RECV_BUFFER_SIZE, kDataMsgSegmentsMax * (_engine_mtu() - IKCP_OVERHEAD));
}

rdt_session_t *rdt_session_create(const rdt_session_config_t *config)
{
    ikcp_allocator(huro_malloc, huro_free);
    auto *s = static_cast<rdt_session_t *>(huro_calloc(1, sizeof(rdt_session_t)));
    if (s == nullptr) {
        RTC_LOGE(LM_RDT, "Malloc rdt failed\n");
        return nullptr;
    }
    s->peer = config->peer;
    s->ops = config->ops;
    s->conn_id = config->conn_id;
    s->peer_uid = config->peer_uid;
    if (config->ch_tag != nullptr) snprintf(s->ch_tag, sizeof(s->ch_tag), "%s", config->ch_tag);
    s->state = RDT_STATE_CLOSED;
    s->auto_connect_rdt = config->auto_connect_rdt;
    const huro_ts_t now = huro_tick_now();
    s->host_UCF = static_cast<uint32_t>(now);
    if (s->auto_connect_rdt) {
        _send_handshake(s, false, now);
        _update_handshake_state(s, RDT_HANDSHAKE_STATE_SYN_SENT, 0);
        rdt_session_report_event(s, RDT_EVENT_TRY_CONNECT, "Sent-Syn");
    }
    return s;
}

void rdt_session_destroy(rdt_session_t *session)
{
    if (session == nullptr) return;
    _release_streams(session);
    huro_free(session->buffer);
    huro_free(session);
}

void rdt_session_deliver_received(rdt_session_t *session)
{
    if (session != nullptr) _deliver_remaining(session);
}

void rdt_session_on_timer(rdt_session_t *s, huro_ts_t now)
{
    if (s == nullptr) return;
    switch (s->handshake_state) {
    case RDT_HANDSHAKE_STATE_CLOSED:
        return;
    case RDT_HANDSHAKE_STATE_SYN_SENT:
    case RDT_HANDSHAKE_STATE_SYN_RCVD:
        if (now >= s->next_handshake_at) _send_handshake(s, s->handshake_state == RDT_HANDSHAKE_STATE_SYN_RCVD, now);
        return;
    default:
        break;
    }
    if (s->held) _offer(s, s->held_type, s->held_len);
    for (int type = RDT_STREAM_CMD; type < RDT_STREAM_COUNT; type++) {
        ikcpcb *kcp = s->streams[type];
        if (kcp == nullptr) continue;
        ikcp_update(kcp, static_cast<uint32_t>(now));
        if (kcp->state != 0) {
            _restart_on_dead_link(s, type, now);
            return;
        }
        if (type == RDT_STREAM_DATA && s->state == RDT_STATE_BLOCKED && kcp->nsnd_que < RDT_DATA_QUEUE_OPEN)
            rdt_session_update_state(s, RDT_STATE_OPENED);
        _deliver(s, kcp, type);
    }
}

void rdt_session_on_data(rdt_session_t *s, const uint8_t *data, size_t len)
{
    if (s == nullptr || data == nullptr || len < RDT_PACKET_HDR_LEN) return;
    if (data[1] & RDT_HDR_FLAG_SYN)
        _on_handshake_packet(s, (data[1] & RDT_HDR_FLAG_ACK) != 0, _get32(data + 4));
    else
        _on_stream_packet(s, data, len);
}

int rdt_session_send_data(rdt_session_t *s, int type, const void *data, uint32_t len, huro_ts_t now)
{
    if (s == nullptr) {
        RTC_LOGE(LM_RDT, "Check (%s) error\n", "self");
        return -1;
    }
    const bool allowed = type == RDT_STREAM_CMD ? (s->state == RDT_STATE_OPENED || s->state == RDT_STATE_BLOCKED)
                         : type == RDT_STREAM_DATA ? s->state == RDT_STATE_OPENED
                                                   : false;
    if (!allowed) return -1;
    ikcpcb *kcp = _get_stream(s, type);
    if (kcp == nullptr) {
        RTC_LOGE(LM_RDT, "Check (%s) error\n", "kcp");
        return -1;
    }
    if (type == RDT_STREAM_CMD) {
        if (now - s->last_cmd_check_at < RDT_CMD_RATE_WINDOW_MS) {
            if (s->last_cmd_check_cnt >= RDT_CMD_RATE_MAX) return -3;
        } else {
            s->last_cmd_check_at = now;
            s->last_cmd_check_cnt = 0;
        }
        s->last_cmd_check_cnt++;
    }
    /* The peer takes messages into a 131072-byte buffer; anything longer could only be dropped there. */
    if (len > RDT_RECV_BUFFER_SIZE) {
        RTC_LOGW(LM_RDT, "[%s] uid=%u kcp_send err=%d\n", _tag(s), s->peer_uid, -3);
        return -1;
    }
    const int ret = ikcp_send(kcp, static_cast<const char *>(data), static_cast<int>(len));
    if (ret == 0) return 0;
    if (ret == -4 && type == RDT_STREAM_DATA) {
        rdt_session_update_state(s, RDT_STATE_BLOCKED);
        return -2;
    }
    RTC_LOGW(LM_RDT, "[%s] uid=%u kcp_send err=%d\n", _tag(s), s->peer_uid, ret);
    return -1;
}

void rdt_session_get_status_info(const rdt_session_t *s, rdt_status_info_t *info)
{
    *info = rdt_status_info_t{};
    info->conn_id = s->conn_id;
    info->peer_uid = s->peer_uid;
    info->state = s->state;
    for (int type = RDT_STREAM_CMD; type < RDT_STREAM_COUNT; type++) {
        const ikcpcb *kcp = s->streams[type];
        if (kcp == nullptr) continue;
        info->send_queue_size[type] = static_cast<int>(kcp->nsnd_que + kcp->nsnd_buf);
        info->recv_queue_size[type] = static_cast<int>(kcp->nrcv_que + kcp->nrcv_buf);
    }
}

void rdt_session_statistic(rdt_session_t *s, rdt_stream_stat_t *cmd_stat, rdt_stream_stat_t *data_stat, huro_ts_t now)
{
    if (!rdt_session_is_connected(s)) return;
    rdt_stream_stat_t *out[RDT_STREAM_COUNT] = {cmd_stat, data_stat};
    for (int type = RDT_STREAM_CMD; type < RDT_STREAM_COUNT; type++)
        if (s->streams[type] != nullptr) _statistic(s, type, out[type], now);
}

bool rdt_session_is_connected(const rdt_session_t *s)
{
    return s != nullptr && s->handshake_state == RDT_HANDSHAKE_STATE_ESTABLISHED;
}

void rdt_session_report_event(rdt_session_t *s, rdt_event_e event, const char *reason)
{
    RTC_RATELIMIT_DEFINE(rs);
    RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_INFO, "[%s] uid=%u event=%s reason=%s\n", _tag(s), s->peer_uid,
                    rdt_event_name(event), reason);
    if (s->ops->on_event != nullptr) s->ops->on_event(s->peer, event, reason);
}

void rdt_session_update_state(rdt_session_t *s, rdt_state_e state)
{
    RTC_RATELIMIT_DEFINE(rs);
    if (state == s->state) return;
    RTC_LOG_LIMITED(&rs, LM_RDT, RTC_LOG_ERROR, "[%s] uid=%u update state %s => %s\n", _tag(s), s->peer_uid,
                    rdt_state_name(s->state), rdt_state_name(state));
    s->state = state;
    s->ops->on_state(s->peer, state);
}

void rdt_session_set_pending(rdt_session_t *s, bool pending)
{
    if (!rdt_session_is_connected(s)) return;
    rdt_session_update_state(s, pending ? RDT_STATE_PENDING : RDT_STATE_OPENED);
}
