/* Back-channel messages: what a receiver of a remote user's video reports back to that sender (which
 * frames could be decoded; received rate, loss and delay figures). A message is a small self-describing
 * record (signature 0xAAAA, type, little-endian body length) whose body fields are big-endian; it
 * travels as the payload of a PVideoRtcpFeedback record (drem URI 143) relayed by the drem server.
 *
 * Writers produce the exact byte layouts; readers take hostile bytes: every length and count is checked
 * against the bytes received, and a message that claims more than it carries is refused. */
#ifndef RTC_CONGESTION_CONTROLLER_BACK_CHANNEL_MSG_H
#define RTC_CONGESTION_CONTROLLER_BACK_CHANNEL_MSG_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "huro_marshalling.h"
#include "quon/quon_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_channel rtc_channel_t;

/* The `uri` of PVideoRtcpFeedback. */
typedef enum {
    VIDEO_FEEDBACK_INTRA_REQUEST = 1,
    VIDEO_FEEDBACK_DISABLE_INTRA_FEC = 2,
    VIDEO_FEEDBACK_INTRA_REQUEST_QUICK = 3,
    VIDEO_FEEDBACK_GOODBAD_PIC = 4,
    VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION = 5,
    VIDEO_FEEDBACK_REQUEST_MULTISTREAM = 6,
    VIDEO_FEEDBACK_JORV = 7,
    VIDEO_FEEDBACK_TRANSPORT_CC = 100,
    VIDEO_FEEDBACK_REMB = 101,
    VIDEO_FEEDBACK_RR = 102,
    VIDEO_FEEDBACK_CUSTOM_PACKET = 200,
    VIDEO_FEEDBACK_RDT_PACKET = 201,
} VideoFeedbackPacketType;

/* Message and sub-record types. */
typedef enum {
    kCall = 0,
    kAck = 1,
    kHangup = 2,
    kIntraRequest = 3,
    kBandwidth = 4,
    kPacketLossRate = 5,
    kPacketLossBurst = 6,
    kBandwidthIndicate = 7,
    kGoodBadPn = 8,
    kFrameRateToSet = 9,
    kClientRole = 13,
    kMessageTypesNum = 14,
    kPacketLossRateAfterFec = 15,
    kBurstLossRate = 16,
    kPacketLossRateAfterFec2 = 17,
} BackChannelMessageTypes;

#define BC_MSG_SIGNATURE 0xAAAAu
#define BC_MSG_OLD_FORM_MARK 0xA0u
#define BC_MSG_HEADER_LEN 5
#define BC_MSG_NEXT_BIT 0x80u
#define BC_MSG_TYPE_MASK 0x7Fu
/* Frames one good/bad report may cover, and the history bits that follow them. */
#define BC_GOODBAD_MAX_FRAMES 64
#define BC_GOODBAD_HISTORY_BITS 7
#define BC_BANDWIDTH_MSG_LEN 39

/* The header as written; `len` is the body length. */
typedef struct BackChannelMessage_s {
    uint16_t signature;
    uint8_t type; /* bits 0-6 */
    uint8_t next; /* bit 7, written 0, ignored on reading */
    uint16_t len;
} BackChannelMessage;

/* ---- Wire helpers ---- */
/* r × 32768 toward zero for 0 < r < 1; anything else (0, >= 1, negative, NaN) gives 0. */
uint16_t BackChannelMsg_LossToQ15(double r);
double BackChannelMsg_Q15ToLoss(uint16_t q);
/* A signed 32-bit value as it travels: v + 2^31. */
uint32_t BackChannelMsg_SignedToWire(int32_t v);
int32_t BackChannelMsg_WireToSigned(uint32_t w);

/* ---- Writers ---- */
/* Bytes of a good/bad report covering n frames: ceil((n + 7) / 8) + 12. */
uint32_t BackChannelMsg_GoodBadPnSize(uint8_t n);
/* Writes the kGoodBadPn message for frames start .. start + n - 1 into buf. `results` holds n + 7
 * entries (non-zero = decodable): the n frames, then the history of frames start - 1, start - 2, ...
 * n must be 1..64. Returns the bytes written (BackChannelMsg_GoodBadPnSize(n)), 0 when n is out of
 * range or cap is too small. */
uint32_t BackChannelMsg_WriteGoodBadPn(uint8_t *buf, uint32_t cap, uint8_t n, uint32_t start, const uint8_t *results,
                                       uint16_t wait_ms);

/* The figures of one bandwidth report. */
typedef struct {
    uint16_t recv_kbps;
    double loss_rate;
    uint8_t max_burst;
    uint8_t most_often_burst;
    uint8_t most_often_burst_count;
    int32_t rate_indicator;
    int32_t arrival_offset;
    double loss_after_recovered; /* kPacketLossRateAfterFec, and the third figure of kPacketLossRateAfterFec2 */
    double loss_raw;
    double loss_after_arq;
    uint8_t client_role;
    double burst_rate;
} BackChannelBandwidthReport;

/* Writes the 39-byte kBandwidth message. Returns 39, or 0 when cap is too small. */
uint32_t BackChannelMsg_WriteBandwidth(uint8_t *buf, uint32_t cap, const BackChannelBandwidthReport *report);

/* ---- Reader ---- */
typedef enum {
    BC_PARSE_OK = 0,
    BC_PARSE_NOT_BCM = -1,   /* under 5 bytes, or neither signature nor old-form mark */
    BC_PARSE_BAD_TYPE = -2,  /* a type other than kBandwidth or kGoodBadPn */
    BC_PARSE_BAD_URI = -3,   /* old form outside feedback uri 4 and 5 */
    BC_PARSE_TRUNCATED = -4, /* a length or count reaches past the bytes received */
} BackChannelParseResult;

typedef struct {
    uint8_t type;    /* kBandwidth or kGoodBadPn */
    uint8_t version; /* 0: signed form; 1: old form */
    const uint8_t *body;
    uint32_t body_len;
} BackChannelMsgView;

/* Recognises one feedback payload. `uri` is the PVideoRtcpFeedback uri (0 for the server's feedback),
 * which alone tells the type of an old-form payload. */
BackChannelParseResult BackChannelMsg_Parse(const uint8_t *payload, uint32_t len, int uri, BackChannelMsgView *out);

/* A signed-form good/bad report body. `bitmap` covers n + 7 bits as far as `bitmap_len` reaches (at
 * least the n frame bits); history bits beyond the body are absent. */
typedef struct {
    uint8_t n;
    uint32_t start;
    const uint8_t *bitmap;
    uint32_t bitmap_len;
} BackChannelGoodBad;

/* BC_PARSE_OK, or BC_PARSE_TRUNCATED when the body cannot hold the count, start and n frame bits. */
BackChannelParseResult BackChannelMsg_ParseGoodBad(const BackChannelMsgView *view, BackChannelGoodBad *out);
/* Bit i of a good/bad bitmap (most significant bit of each byte first); 0 outside the bytes. */
bool BackChannelMsg_GoodBadBit(const BackChannelGoodBad *gb, uint32_t i);

/* The head of a bandwidth report body and the sub-record list after it. */
typedef struct {
    uint16_t report_ts; /* old form only */
    uint16_t recv_kbps;
    const uint8_t *list;
    uint32_t list_len; /* 0 when nothing follows the rate */
    uint8_t version;
} BackChannelBandwidthHead;

/* BC_PARSE_OK, or BC_PARSE_TRUNCATED when the body cannot hold the rate (and, old form, the time
 * stamp before it). */
BackChannelParseResult BackChannelMsg_ParseBandwidthHead(const BackChannelMsgView *view, BackChannelBandwidthHead *out);

/* One decoded sub-record. */
typedef struct {
    uint8_t type; /* BackChannelMessageTypes */
    union {
        double loss_rate; /* kPacketLossRate, kPacketLossRateAfterFec, kBurstLossRate */
        struct {
            uint8_t max_burst, most_often_burst, most_often_burst_count;
        } burst; /* kPacketLossBurst */
        struct {
            int32_t indicator;   /* first value - 2^31 */
            int32_t accumulated; /* 2^31 - second value: the receiver's accumulated delay */
        } indicate;              /* kBandwidthIndicate */
        uint8_t client_role;     /* kClientRole */
        struct {
            double plain, after_arq, after_fec;
        } fec2; /* kPacketLossRateAfterFec2 */
    } u;
} BackChannelSubRecord;

typedef struct {
    const uint8_t *p;
    uint32_t left;
    uint8_t version;
    bool done;
} BackChannelSubIter;

void BackChannelMsg_SubIterInit(BackChannelSubIter *it, const BackChannelBandwidthHead *head);
/* The next sub-record, or false at the end of the list: an unknown type or a short record ends it
 * (a short kPacketLossRateAfterFec2 skips one byte instead), and nothing follows kBurstLossRate. */
bool BackChannelMsg_SubIterNext(BackChannelSubIter *it, BackChannelSubRecord *out);

/* ---- Sending ---- */
/* Hands a message to the peer `peer_uid` of channel `ch`: a PVideoRtcpFeedback with the channel's cid
 * and uid, `uri` 4 or 5, and `msg` (a huro_malloc'ed block of `len` bytes, taken over and freed here)
 * as payload, through the channel's drem send primitive. The send result (bytes, 0 when nothing went). */
ssize_t BackChannelMsg_SendToPeer(rtc_channel_t *ch, user_id_t peer_uid, uint16_t uri, uint8_t *msg, uint16_t len);

/* The channel's drem send primitive (server type, URI, descriptor, type name, record, stream type).
 * The channel installs it with its other hooks at load; until then messages are dropped with a log line. */
typedef ssize_t (*BackChannelSendTypedReqFn)(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                             const huro_type_info_t *type, const char *type_name, const void *req,
                                             int stream_type);
void BackChannelMsg_SetSender(BackChannelSendTypedReqFn fn);

#ifdef __cplusplus
}
#endif

#endif
