#include "net_common.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "rtc_log.h"

namespace {

constexpr size_t kIpTextLen = 46;

char s_desensitized_ip[kIpTextLen];

// The frame carries its length in 16 bits and the buffer chain's first buffer is what gets sent, so a
// frame that spilled into a linked buffer or outgrew the field cannot be sent.
bool _frame_fits(const huro_psb_t *psb)
{
    return huro_psb_single(psb) && huro_psb_len(psb) + 2 <= QUON_FRAME_MAX_LEN;
}

void _drop_spilled_buffers(huro_psb_t *psb)
{
    if (psb->next != nullptr) {
        huro_free_psb_list(psb->next);
        psb->next = nullptr;
    }
}

}  // namespace

extern "C" {

ssize_t netc_marshal_typed_data(huro_psb_t *psb, uint16_t server_type, uint16_t uri, const huro_type_info_t *type,
                                const char *type_name, const void *req)
{
    if (psb == nullptr || type == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (huro_psb_reserve(psb, 2) != 0) {
        RTC_LOG0(RTC_LOG_ERROR, "psb push failed, len=%zu\n", huro_psb_len(psb));
        return -1;
    }
    const quon_header header = {server_type, uri};
    const i16_i16_pair_t pair = {header.server_type, header.uri};
    if (huro_marshal(&i16_i16_pair_t_type, &pair, psb) < 0) {
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling quon_header error: %d\n", errno);
        return -1;
    }
    if (huro_marshal(type, req, psb) < 0) {
        const int err = errno;
        _drop_spilled_buffers(psb);
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling %s error: %d\n", type_name ? type_name : "", err);
        errno = err;
        return -1;
    }
    if (!_frame_fits(psb)) {
        const size_t total = huro_psb_total_len(psb);
        _drop_spilled_buffers(psb);
        RTC_LOG0(RTC_LOG_ERROR, "Marshalling %s error: %d, frame of %zu bytes does not fit one buffer\n",
                 type_name ? type_name : "", EMSGSIZE, total + 2);
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t *p = huro_psb_push(psb, 2);
    if (p == nullptr) {
        RTC_LOG0(RTC_LOG_ERROR, "psb push failed, len=%zu\n", huro_psb_len(psb));
        return -1;
    }
    const uint16_t len_le = huro_encode_int16((uint16_t)huro_psb_len(psb));
    memcpy(p, &len_le, sizeof(len_le));
    return (ssize_t)huro_psb_len(psb);
}

int netc_check_frame(const uint8_t *data, size_t len, quon_header *header)
{
    if (data == nullptr || len < QUON_FRAME_HEADER_LEN || len > QUON_FRAME_MAX_LEN) return -1;
    uint16_t field[3];
    memcpy(field, data, sizeof(field));
    if (huro_decode_int16(field[0]) != len) return -1;
    if (header != nullptr) {
        header->server_type = huro_decode_int16(field[1]);
        header->uri = huro_decode_int16(field[2]);
    }
    return 0;
}

void netc_desensitize_ip_str_to(const char *ip_str, char *out)
{
    if (ip_str == nullptr || out == nullptr) return;
    if (out != ip_str) memmove(out, ip_str, strlen(ip_str) + 1);
    rtc_log_mask_ip(out);
}

const char *netc_desensitize_ip_str(const char *ip_str)
{
    if (!rtc_log_desensitize_on()) return ip_str;
    if (ip_str == nullptr) return nullptr;
    memset(s_desensitized_ip, 0, sizeof(s_desensitized_ip));
    snprintf(s_desensitized_ip, sizeof(s_desensitized_ip), "%s", ip_str);
    return rtc_log_mask_ip(s_desensitized_ip) ? s_desensitized_ip : ip_str;
}

}  // extern "C"
