/*
 * Wraps caller-encoded report bytes in a protobuf Message envelope and passes the packed result to
 * the report service, and lends protobuf-c an allocator built on huro_malloc and huro_free.
 * kovra_envelope_send does the work: it sets the id and msg fields, sizes the envelope, packs it
 * into a scoped buffer and sends it as a protobuf report at high level. The event and counter
 * senders only choose the report name, take the service and cid from the channel, and discard the
 * result.
 */
#include "kovra/kovra_envelope.h"

#include "huro_mm.h"
#include "kovra/compiled/payload.pb-c.h"
#include "kovra_service.h"
#include "rtc_channel.h"
#include "rtc_log.h"

namespace {

void *_pb_alloc(void *allocator_data, size_t size)
{
    (void)allocator_data;
    return huro_malloc(size);
}

void _pb_free(void *allocator_data, void *pointer)
{
    (void)allocator_data;
    huro_free(pointer);
}

// Both callbacks ignore the null allocator_data; static storage keeps the pointer from
// kovra_protobuf_allocator valid for the whole program.
ProtobufCAllocator s_allocator = {_pb_alloc, _pb_free, nullptr};

// A packed buffer of the platform allocator, freed on every path.
struct packed_buf {
    uint8_t *p;
    explicit packed_buf(size_t n) : p(static_cast<uint8_t *>(huro_malloc(n))) {}
    ~packed_buf() { huro_free(p); }
    packed_buf(const packed_buf &) = delete;
    packed_buf &operator=(const packed_buf &) = delete;
};

}  // namespace

extern "C" {

int kovra_envelope_send(rtc_service_t *service, uint32_t cid, int32_t id, const char *report_name,
                        const uint8_t *msg_buf, size_t msg_bytes)
{
    Io__Velmo__Pb__Message envelope = IO__VELMO__PB__MESSAGE__INIT;
    envelope.has_id = 1;
    envelope.id = id;
    envelope.has_msg = 1;
    // The envelope only borrows the caller's bytes, and packing reads them without writing.
    envelope.msg.data = const_cast<uint8_t *>(msg_buf);
    envelope.msg.len = msg_bytes;
    const size_t size = io__velmo__pb__message__get_packed_size(&envelope);
    // A zero size counts as failure, and nothing is sent.
    if (size == 0) {
        RTC_LOG0(RTC_LOG_WARNING, "get_packed_size\n");
        return -1;
    }
    // The destructor frees the buffer on both later returns, after the send call has returned.
    packed_buf buf(size);
    if (io__velmo__pb__message__pack(&envelope, buf.p) != size) {
        RTC_LOG0(RTC_LOG_WARNING, "pack failed\n");
        return -1;
    }
    return kovra_service_send_report_data(&service->kovra, cid, KRT_PROTOBUF, KRL_HIGH, report_name, buf.p, size);
}

void kovra_report_event_message(rtc_channel_t *ch, int32_t id, const uint8_t *msg_buf, size_t msg_bytes)
{
    (void)kovra_envelope_send(ch->service, ch->cid, id, "Event", msg_buf, msg_bytes);
}

const char *kovra_counter_report_name(int32_t id)
{
    switch (id) {
        case KovraMessageId_Counter: return "CounterCompact";
        case KovraMessageId_Mirta: return "MirtaInfo";
        default: return "Unknown";
    }
}

void kovra_report_counter_message(rtc_channel_t *ch, int32_t id, const uint8_t *msg_buf, size_t msg_bytes)
{
    const char *name = kovra_counter_report_name(id);
    // Unknown ids are only logged; the report still goes out under "Unknown".
    if (id != KovraMessageId_Counter && id != KovraMessageId_Mirta) RTC_LOG0(RTC_LOG_ERROR, "Unknown\n");
    (void)kovra_envelope_send(ch->service, ch->cid, id, name, msg_buf, msg_bytes);
}

ProtobufCAllocator *kovra_protobuf_allocator(void)
{
    return &s_allocator;
}

}  // extern "C"
