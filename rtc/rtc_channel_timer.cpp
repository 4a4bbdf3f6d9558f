/*
 * Drives a channel's periodic work from its platform timer callback, __channel_on_timer. Each tick
 * first runs the channel's own list of timer entries, commits the downlink echo reference, and
 * then either retries the join steps or, once joined, runs the joined work: ping, self-state
 * broadcast, paced video sending, statistics, reports, billing, audio mixing, token renewal and
 * the bandwidth-limit error. The entry list is an intrusive linked list of heap blocks, each
 * holding an id, a period, a due time and a copy of its arguments. Ids come from a per-channel
 * counter. channel_renew_token starts a renewal that the joined tick keeps retrying until it gives
 * up.
 */
#include "rtc_channel_timer.h"

#include <stdarg.h>
#include <string.h>

#include "audio/audio_downlink_3a.h"
#include "huro_mm.h"
#include "huro_time.h"
#include "drem_session.h"
#include "kovra/kovra_report.h"
#include "rtc_callback_queue.h"
#include "rtc_channel_drem.h"
#include "rtc_channel_media.h"
#include "rtc_channel_join.h"
#include "rtc_log.h"
#include "rtc_service_transport.h"
#include "quon/drem_client.h"
#include "rtc_user.h"

namespace {

// Reported through service_on_error when the paced video sender says it timed out.
constexpr uint32_t kBandwidthErrorCode = 200;
constexpr const char *kBandwidthErrorText = "Send video over bandwidth limit";

// Process-wide: one bandwidth-limit error per second across all channels (service thread only).
huro_ts_t s_last_bandwidth_error_at = 0;

// Recovers the entry from the list node embedded in it.
channel_timer_ctx_t *_ctx_of(struct list_head *pos)
{
    return list_entry(pos, channel_timer_ctx_t, node);
}

// Entries of one period share their due time, so that users registered at different moments are served
// in the same tick.
void _align(rtc_channel_t *ch, channel_timer_ctx_t *ctx, huro_ts_t now)
{
    // Stays 0 when no other enabled entry with the same nonzero period has a due time; the entry
    // then waits a full period. For example, at now 5120 with another 1000 ms entry due at 5300,
    // the entry gets 5300 rather than 6120.
    huro_ts_t earliest = 0;
    struct list_head *pos;
    list_for_each(pos, &ch->timer_mgr.timers.head)
    {
        const channel_timer_ctx_t *other = _ctx_of(pos);
        if (other == ctx || !other->enable || other->interval == 0 || other->interval != ctx->interval ||
            other->nextat == 0)
            continue;
        if (earliest == 0 || other->nextat < earliest) earliest = other->nextat;
    }
    ctx->nextat = earliest != 0 ? earliest : now + ctx->interval;
}

// Uses the safe iteration so that `f` may free the entry it is given.
template <typename F>
void _for_id(rtc_channel_t *ch, uint32_t id, F f)
{
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &ch->timer_mgr.timers.head)
    {
        channel_timer_ctx_t *ctx = _ctx_of(pos);
        if (ctx->id == id) f(ctx);
    }
}

// A due time of 0 always counts as due, so an unset field fires on the next tick.
bool _due(huro_ts_t now, huro_ts_t at)
{
    return now >= at;
}

void _tick_not_joined(rtc_channel_t *ch, huro_ts_t now)
{
    // Cleared after the report, so the loss is raised once for each timeout that is set.
    if (ch->con_timeout_at != 0 && now > ch->con_timeout_at) {
        service_on_connection_lost(ch->service, ch);
        ch->con_timeout_at = 0;
    }
    switch (ch->state) {
        case cst_init:
            RTC_LOG(LM_MIN, RTC_LOG_ALERT, "[%s] There should be no timer in INIT\n", ch->name_id);
            return;
        case cst_call:
            return;
        case cst_w_zelk_ccga_res:
            // After more than 5 tries, the count restarts and the next access point is tried; the
            // join is retried either way.
            if (ch->trying_counter > 5) {
                ch->trying_counter = 0;
                service_try_next_ap(ch->service);
            }
            channel_join(ch, "channel timer");
            return;
        case cst_w_drem_login_res:
            // With a maximum of 6, tries 4 and 5 switch to the next drem server before joining
            // again, and at 6 the channel rejoins.
            if (ch->trying_counter >= ch->drem_login_max_try_count) {
                RTC_LOGE(LM_MIN, "[%s] tried %u times login, no response, rejoin\n", ch->name_id, ch->trying_counter);
                rtc_channel_rejoin(ch, "W_Login_Res");
                return;
            }
            if (ch->trying_counter > ch->drem_login_max_try_count / 2) channel_try_next_drem(ch);
            channel_join(ch, "channel timer");
            return;
        default:
            return;
    }
}

void _tick_joined(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    channel_age_kept_media(ch, *now_p, CHANNEL_KEPT_MEDIA_MAX_AGE_MS);

    // Returns at once, so none of the joined work below runs in a tick that detects the timeout.
    if (ch->drem_timeout_at != 0 && *now_p > ch->drem_timeout_at) {
        RTC_LOGN(LM_MIN, "[%s] drem timeout, rejoin...\n", ch->name_id);
        channel_switch_to_next_state(ch, cst_call);
        channel_join(ch, "%d ms no response from drem", CHANNEL_DREM_TIMEOUT_MS);
        service_on_reconnecting(ch->service, ch);
        return;
    }
    if (_due(*now_p, ch->next_ping_should_at)) channel_ping_drem(ch, *now_p);
    if (_due(*now_p, ch->next_broadcast_self_state_at)) {
        channel_broadcast_self_state(ch, *now_p);
        channel_boradcast_audio_nosupport(ch);
    }
    // Set by the paced sender and read at the end of the tick for the bandwidth-limit error.
    uint8_t pacer_timed_out = 0;
    video_paced_sender_send(&ch->video_paced_sender, now_p, &pacer_timed_out);
    if (_due(*now_p, ch->next_statistic_update_at)) channel_statistic_update(ch, &ch->stat, now_p);
    // Within one tick: mirta, then the 6-second counters, then the 2-second ones; each moves its own due time.
    if (_due(*now_p, ch->next_kovra_mirta_at)) kovra_report_mirta(ch, now_p);
    if (_due(*now_p, ch->next_kovra_counter_at_per_6s)) kovra_report_counters_per_6s(ch, now_p);
    if (_due(*now_p, ch->next_kovra_counter_at_per_2s)) kovra_report_counters_per_2s(ch, now_p);
    if (_due(*now_p, ch->should_report_next_billing_at)) {
        // Billing runs every 10 seconds; the due time moves before the send.
        ch->should_report_next_billing_at = *now_p + 10000;
        channel_send_video_billing(ch, (int)ch->video_height, (int)ch->video_width, *now_p);
    }
    // channel_get_audio moves next_audio_mix_at on by 20 ms itself.
    if (ch->enable_audio_mixer && _due(*now_p, ch->next_audio_mix_at)) channel_get_audio(ch);

    if (ch->flags & CHANNEL_FLAG_TOKEN_RENEWING) {
        // While renewing, the early return also skips the bandwidth-limit check below. The counter
        // starts at 1 and grows with each retry, so there are at most 11 sends in all (the first
        // plus 10 retries) before the renewal gives up.
        if (ch->trying_counter <= CHANNEL_RENEW_TOKEN_MAX_TRY) {
            if (_due(*now_p, ch->next_renew_token_at)) {
                channel_send_renew_token(ch, *now_p);
                ch->trying_counter++;
            }
            return;
        }
        channel_set_flags(ch, ch->flags & ~CHANNEL_FLAG_TOKEN_RENEWING);
        // An empty pending token leaves the token in force unchanged.
        if (ch->renewing_token.count != 0) {
            huro_fini_typed_obj(&huro_dynamic_bytes_type, &ch->token);
            huro_dynamic_bytes_copy(&ch->token, &ch->renewing_token);
        }
    }
    // The time is shared by every channel. A timeout is reported only when strictly more than 1000
    // ms have passed since the last report.
    if (pacer_timed_out && *now_p - s_last_bandwidth_error_at > CHANNEL_BANDWIDTH_ERROR_INTERVAL_MS) {
        s_last_bandwidth_error_at = *now_p;
        service_on_error(ch->service, ch, kBandwidthErrorCode, kBandwidthErrorText);
    }
}

}  // namespace

extern "C" {

void channel_timer_mgr_init(rtc_channel_t *ch)
{
    // The first id handed out is 1.
    ch->timer_mgr.id_inc = 0;
    INIT_LIST_HEAD(&ch->timer_mgr.timers.head);
    ch->timer_mgr.timers.count = 0;
}

uint32_t channel_timer_mgr_register(rtc_channel_t *ch, uint32_t interval, huro_timer_func_t func, bool enable,
                                   uintptr_t argc, ...)
{
    if (argc > HURO_TIMER_MAX_ARGS) {
        RTC_LOGE(LM_MIN, "[%s] too many timer arguments %lu\n", ch->name_id, (unsigned long)argc);
        return CHANNEL_TIMER_ID_INVALID;
    }
    // One block holds the entry and its argc argument slots in the flexible array.
    auto *ctx = static_cast<channel_timer_ctx_t *>(huro_malloc(sizeof(channel_timer_ctx_t) + argc * sizeof(uintptr_t)));
    if (ctx == nullptr) {
        RTC_LOGE(LM_MIN, "[%s] noMem\n", ch->name_id);
        return CHANNEL_TIMER_ID_INVALID;
    }
    uint32_t id = ch->timer_mgr.id_inc + 1;
    // The counter wraps. After 0xFFFFFFFE the invalid id is skipped, so the next id is 0.
    if (id == CHANNEL_TIMER_ID_INVALID) id++;
    ch->timer_mgr.id_inc = id;
    ctx->id = id;
    ctx->enable = enable;
    ctx->func = func;
    ctx->interval = interval;
    ctx->argc = argc;
    va_list ap;
    va_start(ap, argc);
    for (uintptr_t i = 0; i < argc; ++i) ctx->argv[i] = va_arg(ap, uintptr_t);
    va_end(ap);
    const huro_ts_t now = huro_tick_now();
    // A disabled entry keeps this due time until channel_timer_mgr_enable realigns it.
    ctx->nextat = now + interval;
    if (enable) _align(ch, ctx, now);
    // Appended at the tail, so entries run in registration order.
    list_add_tail(&ctx->node, &ch->timer_mgr.timers.head);
    ch->timer_mgr.timers.count++;
    return id;
}

void channel_timer_mgr_unregister(rtc_channel_t *ch, uint32_t id)
{
    // Frees every entry with this id. An unknown id does nothing.
    _for_id(ch, id, [ch](channel_timer_ctx_t *ctx) {
        list_del(&ctx->node);
        ch->timer_mgr.timers.count--;
        huro_free(ctx);
    });
}

void channel_timer_mgr_enable(rtc_channel_t *ch, uint32_t id, bool enable)
{
    const huro_ts_t now = huro_tick_now();
    _for_id(ch, id, [ch, enable, now](channel_timer_ctx_t *ctx) {
        ctx->enable = enable;
        // Realigns even when disabling, so a re-enabled entry joins the due time its period
        // already shares.
        _align(ch, ctx, now);
    });
}

void channel_timer_mgr_resched(rtc_channel_t *ch, uint32_t id, uint32_t interval)
{
    const huro_ts_t now = huro_tick_now();
    _for_id(ch, id, [ch, interval, now](channel_timer_ctx_t *ctx) {
        ctx->enable = true;
        ctx->interval = interval;
        _align(ch, ctx, now);
    });
}

void channel_timer_mgr_check(rtc_channel_t *ch, const huro_ts_t *now_p)
{
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, &ch->timer_mgr.timers.head)
    {
        channel_timer_ctx_t *ctx = _ctx_of(pos);
        if (!ctx->enable) continue;
        // Entries with the 20 ms period ignore nextat and run on every call.
        const bool every_tick = ctx->interval == CHANNEL_TIMER_TICK_MS;
        if (!every_tick && ctx->nextat > *now_p) continue;
        // A periodic entry fires once per period: its next due time moves before the call (the call may
        // free the entry or reschedule it). An entry far behind starts again from now.
        if (!every_tick) {
            // With a 1000 ms period due at 5000, a call at 5020 moves the due time to 6000. After
            // a stall to 7300, 6000 is already past, so it becomes 8300.
            ctx->nextat += ctx->interval;
            if (ctx->nextat <= *now_p) ctx->nextat = *now_p + ctx->interval;
        }
        ctx->func((huro_timer_t)ctx->id, now_p, ctx->argc, ctx->argv);
    }
}

void channel_timer_mgr_fini(rtc_channel_t *ch)
{
    // Entries are freed without their callbacks being called. The id counter restarts, so ids are
    // handed out again after a new init.
    while (!list_empty(&ch->timer_mgr.timers.head)) {
        channel_timer_ctx_t *ctx = _ctx_of(ch->timer_mgr.timers.head.next);
        list_del(&ctx->node);
        huro_free(ctx);
    }
    ch->timer_mgr.timers.count = 0;
    ch->timer_mgr.id_inc = 0;
}

void channel_renew_token(rtc_channel_t *ch, const char *token, uint32_t len)
{
    const huro_ts_t now = huro_tick_now();
    // Any earlier pending token is dropped first.
    huro_fini_typed_obj(&huro_dynamic_bytes_type, &ch->renewing_token);
    // The token in force changes when the server accepts the new one (or when the renewal gives up
    // unanswered, below): a refused renewal leaves the channel with the token it had.
    len = channel_token_len(token, len);
    if (len != 0) huro_dynamic_bytes_copy_data(&ch->renewing_token, token, len);
    RTC_LOGN(LM_MIN, "[%s] renew token %s\n", ch->name_id, RTC_LOG_SECRET(token, len));
    channel_set_flags(ch, ch->flags | CHANNEL_FLAG_TOKEN_RENEWING);
    channel_send_renew_token(ch, now);
    // Counts the send just made, so the joined tick's retry limit includes it.
    ch->trying_counter = 1;
    const renew_token_event_data_t ev{reinterpret_cast<const char *>(ch->renewing_token.values), ch->renewing_token.count};
    kovra_report_renew_token_event(ch, &ev, &now);
}

void __channel_on_timer(huro_timer_t, const huro_ts_t *now_p, uintptr_t argc, uintptr_t *argv)
{
    if (argc < 1) return;
    auto *ch = reinterpret_cast<rtc_channel_t *>(argv[0]);
    const huro_ts_t now = *now_p;
    // No warning on the first tick (due time 0). With a 20 ms interval expected at 1000, a tick at
    // 1045 is 45 ms late, which is more than 40 ms, and warns.
    if (ch->next_channel_timer_should_at != 0 && now > ch->next_channel_timer_should_at &&
        now - ch->next_channel_timer_should_at > 2ull * ch->timer_interval) {
        RTC_LOGW(LM_MIN, "[%s] cpu response time is bad, interval: %u delay: %llu ms\n", ch->name_id,
                 ch->timer_interval, (unsigned long long)(now - ch->next_channel_timer_should_at));
    }
    ch->next_channel_timer_should_at = now + ch->timer_interval;
    // The entry list runs in every state, before the join-state work.
    channel_timer_mgr_check(ch, now_p);
    // The users' entries above have added this tick's frames to the echo reference.
    if (ch->downlink3a != nullptr) audio_downlink_3a_commit_ref_frame(ch->downlink3a);
    if (ch->state != cst_joined) {
        _tick_not_joined(ch, now);
        return;
    }
    _tick_joined(ch, now_p);
}

void channel_get_audio(rtc_channel_t *ch)
{
    uint32_t len;
    uint32_t zero_uid = 0;
    // At full buffer size, a user with no mixed audio does not hold back delivery: a minimum of 0,
    // or the 0xFFFFFFFF result, falls back to the full size.
    if (ch->mixed_audio_buffer_size >= CHANNEL_MIXED_AUDIO_BUFFER_SIZE) {
        const uint32_t m = channel_users_min_mixed_size(ch, true, &zero_uid);
        len = m != 0xFFFFFFFFu && m != 0 ? m : CHANNEL_MIXED_AUDIO_BUFFER_SIZE;
    } else {
        len = ch->mixed_audio_buffer_size;
        // Below full size, a minimum of 0 makes the length 0, so nothing is delivered this step.
        const uint32_t m = channel_users_min_mixed_size(ch, false, &zero_uid);
        if (m != 0xFFFFFFFFu) len = m;
        if (m == 0) {
            RTC_RATELIMIT_DEFINE(rs);
            RTC_LOG_LIMITED(&rs, LM_MIN, RTC_LOG_INFO, "[%s] channel mixed audio null because uid=%u has no audio\n",
                            ch->name_id, zero_uid);
        }
    }
    // The mix buffer holds at most 5120 bytes: a larger length would read past it.
    if (len > CHANNEL_MIXED_AUDIO_BUFFER_SIZE) len = CHANNEL_MIXED_AUDIO_BUFFER_SIZE;
    if (len != 0 && ch->mixed_audio_buffer != nullptr) service_on_mixed_audio_data(ch->service, ch, len);
    // Moves from the previous due time, not from now, and moves even when nothing was delivered.
    ch->next_audio_mix_at += 20;
}

#ifdef VELMO_TESTING
void channel_timer_test_reset_bandwidth_error(void)
{
    // Lets the next timeout report at once, whatever an earlier test did.
    s_last_bandwidth_error_at = 0;
}
#endif

}  // extern "C"
