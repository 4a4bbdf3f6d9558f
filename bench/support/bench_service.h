// A service record with no threads and one joined channel, for benchmarks that drive the channel's code
// directly. Header-only: every bench/*_bench.cpp is its own program.
#pragma once

#include <functional>

#include "huro_time.h"
#include "kovra_service.h"
#include "rtc_callback_queue.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_cfg.h"
#include "rtc_user.h"
#include "video_stream.h"

namespace bench {

struct service_options {
    bool callback_queue = false;  // a real callback queue (delivery paths that hand frames to it)
    bool report_service = false;  // the report service, with no report server (reports stay pending)
};

class joined_channel {
public:
    rtc_service_t s{};
    rtc_channel_t *ch = nullptr;

    // `before_join` sets the channel's (and the service's) fields while the channel is still new.
    explicit joined_channel(const std::function<void(rtc_service_t &, rtc_channel_t *)> &before_join = {},
                            service_options opt = {})
        : opt_(opt)
    {
        service_cfg_init();
        s.cfg = service_cfg_current();
        s.cb_q = opt_.callback_queue ? service_cbq_create() : HURO_HANDLE_NONE;
        s.timer = HURO_HANDLE_NONE;
        for (rtc_list_t *l : {&s.channels, &s.free_channels, &s.channels_need_to_join, &s.free_rtc_users,
                              &s.free_user_video_streams, &s.kovra_servers, &s.to_drem_wanips})
            init_list(l);
        if (opt_.report_service) kovra_service_init(&s, &s.kovra);
        ch = service_create_channel(&s);
        ch->uid = 1;
        ch->subscribed_streams = 7;
        if (before_join) before_join(s, ch);
        channel_set_state(ch, cst_joined);
    }
    ~joined_channel()
    {
        if (opt_.callback_queue) service_cbq_destroy(s.cb_q);
        while (!list_empty(&s.channels.head)) {
            rtc_channel_t *c = list_first_entry(&s.channels.head, rtc_channel_t, node);
            list_del(&c->node);
            s.channels.count--;
            service_delete_channel(&s, c);
        }
        service_free_recycled_channels(&s);
        service_free_recycled_users(&s);
        service_free_recycled_video_streams(&s);
        if (opt_.report_service) kovra_service_fini(&s, &s.kovra);
        service_cfg_fini();
    }
    joined_channel(const joined_channel &) = delete;
    joined_channel &operator=(const joined_channel &) = delete;

    static void init_list(rtc_list_t *l)
    {
        INIT_LIST_HEAD(&l->head);
        l->count = 0;
    }

private:
    service_options opt_;
};

}  // namespace bench
