/* The per-channel crypt object: owns the cipher and turns a plain media payload into the encrypted
 * wire form (a 10-byte big-endian header in clear, then the ciphertext) and back. */
#ifndef RTC_CRYPTO_RTC_CRYPT_H
#define RTC_CRYPTO_RTC_CRYPT_H

#include <stdint.h>

#include "crypto/crypt_seam.h"
#include "crypto/rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPT_HEADER_SIZE 10

/* The clear header in front of every encrypted payload (big-endian on the wire). */
typedef struct EncryptPacket {
    uint32_t serverTs;
    uint16_t seq;
    uint16_t length;   /* plain payload length */
    uint16_t checksum; /* sum of the plain payload bytes, modulo 65536 */
} EncryptPacket;

typedef struct crypt_obj_config {
    uint8_t enable;
    crypto_mode_e mode_e;
    const char *mode_s;
    const char *salt;
    const char *salt_type;
    const char *master_keys;
    const char *app_id;
    const char *channel_name;
    quon_string_t regen_master_key; /* key material, filled while the cipher is built */
    rtc_channel_t *call_context;
} crypt_obj_config_t;

typedef struct rtc_crypt_obj {
    uint8_t m_enable;
    const char *m_mode_s;
    crypto_mode_e m_mode_e;
    rtc_channel_t *m_call_context;
    crypto_context_t *m_cipher_context;
} rtc_crypt_obj_t;

/* Builds the channel's crypt object from its crypt manager; 0 when the channel has none. */
int crypt_obj_init(rtc_channel_t *ch);
rtc_crypt_obj_t *crypt_obj_create(const crypt_obj_config_t *config);
int crypt_obj_set_config(rtc_crypt_obj_t *obj, crypt_obj_config_t *config);
void crypt_obj_destroy(rtc_crypt_obj_t *obj);
void crypt_obj_destroy_cipher_ctx(rtc_crypt_obj_t *obj);
/* Replaces the plain payload by the encrypted one; 0 or -1. On failure the plain payload is wiped and
 * released and the packet's payload is left empty, so a failed encryption can never be sent in clear. */
int crypt_obj_encrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt);
/* Replaces the encrypted payload by the plain one; 0 or -1 (the payload is then left as it was). */
int crypt_obj_decrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt);

#ifdef __cplusplus
}
#endif

#endif
