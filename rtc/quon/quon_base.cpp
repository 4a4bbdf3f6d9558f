/*
 * Reads and writes a service's network type through a slot getter that the service core installs,
 * names that type, compares a counted string with C text, allocates zeroed byte buffers and
 * renders bytes as lower-case hex. Both hex renderers share _print_hex, which writes two digits
 * per byte until the buffer is full. The static variant reuses one file-wide buffer, so each call
 * overwrites the text that an earlier call returned.
 */
#include "quon/quon_base.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "huro_mm.h"

namespace {

// Indexed by the enum value, so entry i names network type i for 0 through kNetworkTypeMax.
constexpr const char *kNetworkTypeNames[] = {"DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G"};
constexpr int kNetworkTypeMax = 5;
constexpr size_t kHexTextLen = 100;

char s_hex_text[kHexTextLen];

// Prints two digits per byte while there is room; returns the characters written.
size_t _print_hex(const quon_bytes_t *bytes, char *buf, size_t len)
{
    size_t pos = 0;
    const auto *v = static_cast<const uint8_t *>(bytes->values);
    for (uint16_t i = 0; i < bytes->count && pos + 1 < len; ++i) {
        const int n = snprintf(buf + pos, len - pos, "%02x", v[i]);
        if (n < 0) break;
        // On truncation snprintf reports the full length, so pos advances only to the last usable
        // byte: with len 100 the fiftieth byte leaves pos at 99, with one digit of it written.
        pos += (size_t)n < len - pos ? (size_t)n : len - pos - 1;
    }
    return pos;
}

}  // namespace

extern "C" {

int32_t *(*quon_service_network_type_slot)(struct rtc_service *service) = nullptr;

network_type_t quon_get_network_type(struct rtc_service *service)
{
    if (service == nullptr || quon_service_network_type_slot == nullptr) return NETWORK_TYPE_UNKNOWN;
    const int32_t *slot = quon_service_network_type_slot(service);
    return slot ? (network_type_t)*slot : NETWORK_TYPE_UNKNOWN;
}

void quon_set_network_type(struct rtc_service *service, network_type_t type)
{
    if (service == nullptr || quon_service_network_type_slot == nullptr) return;
    int32_t *slot = quon_service_network_type_slot(service);
    if (slot == nullptr) return;
    *slot = (unsigned)type <= (unsigned)kNetworkTypeMax ? (int32_t)type : (int32_t)NETWORK_TYPE_UNKNOWN;
}

const char *quon_network_type_2_str(struct rtc_service *service)
{
    const network_type_t t = quon_get_network_type(service);
    // NETWORK_TYPE_UNKNOWN (-1) wraps to a large unsigned value here, so it takes this branch
    // instead of indexing the table.
    if ((unsigned)t > (unsigned)kNetworkTypeMax) return "NETWORK_UNKOWN";
    return kNetworkTypeNames[t];
}

int quon_strcmp_impl(const quon_string_t *quon_str, const char *str)
{
    if (quon_str == nullptr && str == nullptr) return 0;
    if (str == nullptr) return 1;
    if (quon_str == nullptr || quon_str->values == nullptr) return -1;
    return strncmp(static_cast<const char *>(quon_str->values), str, quon_str->count);
}

int quon_bytes_alloc_impl(quon_bytes_t *bytes, uint16_t size)
{
    if (bytes == nullptr || size == 0) return -1;
    bytes->values = huro_calloc(1, size);
    if (bytes->values == nullptr) return -1;
    bytes->allocated = size;
    bytes->count = 0;
    return 0;
}

const char *quon_bytes_to_hex_str_impl(const quon_bytes_t *bytes)
{
    memset(s_hex_text, 0, sizeof(s_hex_text));
    if (bytes == nullptr || bytes->values == nullptr || bytes->count == 0) return s_hex_text;
    _print_hex(bytes, s_hex_text, sizeof(s_hex_text));
    if (bytes->count >= 50) memcpy(s_hex_text + 96, "...", 3);
    return s_hex_text;
}

void quon_bytes_to_hex_str_r_impl(const quon_bytes_t *bytes, char *buf, size_t len)
{
    if (buf == nullptr || len == 0) return;
    buf[0] = '\0';
    if (bytes == nullptr || bytes->values == nullptr) return;
    _print_hex(bytes, buf, len);
    if (bytes->count >= 100 && len >= 100) memcpy(buf + 96, "...", 3);
}

}  // extern "C"
