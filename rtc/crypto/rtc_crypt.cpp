/*
 * Turns a plain media payload into the encrypted wire form and back, and builds the channel's
 * crypt object that holds the cipher. crypt_obj_init reads the channel's crypt manager through the
 * installed channel accessors, crypt_obj_create and crypt_obj_set_config join app id, channel name
 * and master key into key material and build an SM4 or AES context from it, and the material is
 * wiped as soon as the cipher is set up. Encryption writes a clear 10-byte big-endian header
 * (server time, sequence, plain length, byte-sum checksum) in front of the ciphertext; decryption
 * checks sequence, length and checksum against that header. A failed encryption never leaves the
 * plain bytes in the packet.
 */
#include "crypto/rtc_crypt.h"

#include <cstring>

#include "crypto/crypt_log.h"
#include "crypto/mbedtls_compat.h"
#include "crypto/rtc_crypt_aes.h"
#include "crypto/rtc_crypt_mgr.h"
#include "crypto/sm4.h"
#include "huro_mm.h"

namespace {

// Also the ceiling for total wire size and key material, since quon_bytes_t keeps count and
// allocated as 16-bit values.
constexpr uint32_t kMaxPayload = 0xffff;  // payload counts are 16-bit
// Four bytes of uid followed by two bytes of sequence number.
constexpr uint32_t kAadSize = 6;

// The one process-wide accessor table, set by crypt_set_channel_ops and only borrowed; while it is
// NULL, crypt_obj_init fails and server time is written as 0.
const crypt_channel_ops_t *g_channel_ops = nullptr;

// Reads the type tag through the common crypto_context_t view that both SM4 and AES contexts are
// cast to; the caller must have checked the context is non-NULL.
crypto_type_e _cipher_type(const rtc_crypt_obj_t *obj)
{
    return obj->m_cipher_context->type;
}

// Only SM4_128_ECB picks SM4; every other mode goes to the AES context.
bool _wants_sm4(crypto_mode_e mode)
{
    return mode == SM4_128_ECB;
}

// The wire header is big-endian, unlike the rest of the protocol.
void _put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void _put_be32(uint8_t *p, uint32_t v)
{
    _put_be16(p, (uint16_t)(v >> 16));
    _put_be16(p + 2, (uint16_t)v);
}

uint16_t _get_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t _get_be32(const uint8_t *p)
{
    return ((uint32_t)_get_be16(p) << 16) | _get_be16(p + 2);
}

// Fills exactly CRYPT_HEADER_SIZE bytes: timestamp at 0, sequence at 4, plain length at 6,
// checksum at 8.
void _write_header(uint8_t *out, const EncryptPacket &hdr)
{
    _put_be32(out, hdr.serverTs);
    _put_be16(out + 4, hdr.seq);
    _put_be16(out + 6, hdr.length);
    _put_be16(out + 8, hdr.checksum);
}

EncryptPacket _read_header(const uint8_t *in)
{
    return EncryptPacket{_get_be32(in), _get_be16(in + 4), _get_be16(in + 6), _get_be16(in + 8)};
}

// Unsigned byte sum truncated to 16 bits, e.g. bytes 0xff and 0x01 give 0x0100; an empty payload
// gives 0.
uint16_t _checksum(const uint8_t *data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum += data[i];
    return (uint16_t)sum;
}

// Little-endian, unlike the header: uid 0x01020304 and seq 0x0506 give 04 03 02 01 06 05. Only GCM
// authenticates it, binding the ciphertext to sender and sequence.
void _make_aad(uint8_t aad[kAadSize], uint32_t uid, uint16_t seq)
{
    aad[0] = (uint8_t)uid;
    aad[1] = (uint8_t)(uid >> 8);
    aad[2] = (uint8_t)(uid >> 16);
    aad[3] = (uint8_t)(uid >> 24);
    aad[4] = (uint8_t)seq;
    aad[5] = (uint8_t)(seq >> 8);
}

// Moves the send time onto the server clock and divides by 1000, truncated to 32 bits: sent
// 5000000, server 9000000, local 4000000 give 10000. Without a channel or accessor the header
// carries 0.
uint32_t _server_ts(const rtc_crypt_obj_t *obj, uint64_t sent_ts)
{
    if (obj->m_call_context == nullptr || g_channel_ops == nullptr || g_channel_ops->time_offset == nullptr) return 0;
    uint64_t server_ts = 0;
    uint64_t local_ts = 0;
    g_channel_ops->time_offset(obj->m_call_context, &server_ts, &local_ts);
    return (uint32_t)((sent_ts + server_ts - local_ts) / 1000u);
}

// Only an owned block (allocated non-zero) is wiped and freed; a lent block is just forgotten.
// Either way the record ends empty.
void _release_bytes(quon_bytes_t *bytes, bool wipe)
{
    if (bytes->allocated != 0 && bytes->values != nullptr) {
        if (wipe) mbedtls_platform_zeroize(bytes->values, bytes->allocated);
        huro_free(bytes->values);
    }
    bytes->values = nullptr;
    bytes->count = 0;
    bytes->allocated = 0;
}

// A failed encryption must not leave the plain payload behind for a caller to send in clear.
int _fail_encrypt(rtc_packet_t *pkt)
{
    // Lent block with content: its owner keeps the memory, so only the packet's reference to it is
    // dropped.
    if (pkt->payload.allocated == 0 && pkt->payload.values != nullptr && pkt->payload.count != 0) {
        // A lent block stays with its owner; the packet just stops describing it.
        pkt->payload.values = nullptr;
        pkt->payload.count = 0;
        return -1;
    }
    // Owned storage is wiped over its whole allocation before it is freed.
    _release_bytes(&pkt->payload, true);
    return -1;
}

// Grows the payload's own storage to `rounded` bytes with a zeroed tail (the AES modes take whole blocks).
bool _pad_payload(quon_bytes_t *payload, uint32_t rounded)
{
    // When the storage is already big enough, only the tail from count to rounded is zeroed in
    // place. A lent block has allocated 0, so it is always copied into new owned storage.
    const uint32_t count = payload->count;
    if (payload->allocated < rounded) {
        auto *grown = static_cast<uint8_t *>(huro_malloc(rounded));
        if (count != 0) std::memcpy(grown, payload->values, count);
        // Frees the old owned block after its bytes are copied; a lent one is left to its owner.
        _release_bytes(payload, true);
        payload->values = grown;
        payload->allocated = (uint16_t)rounded;
        payload->count = (uint16_t)count;
    }
    std::memset(static_cast<uint8_t *>(payload->values) + count, 0, rounded - count);
    return true;
}

void _release_material(crypt_obj_config_t *config)
{
    _release_bytes(&config->regen_master_key, true);
}

// The key material: app id, channel name and master key joined without separator.
bool _regen_master_key(crypt_obj_config_t *config)
{
    // The lengths are summed before allocating so the count fits 16 bits: lengths 3, 5 and 8 give
    // 16 bytes of material in a 17-byte block.
    const size_t a = std::strlen(config->app_id);
    const size_t c = std::strlen(config->channel_name);
    const size_t m = std::strlen(config->master_keys);
    const size_t total = a + c + m;
    if (total >= kMaxPayload) {
        CRYPT_LOG(CRYPT_LOG_ERR, "malloc for keys_new %d failed\n", (int)total);
        return false;
    }
    auto *km = static_cast<char *>(huro_malloc(total + 1));
    std::memcpy(km, config->app_id, a);
    std::memcpy(km + a, config->channel_name, c);
    std::memcpy(km + a + c, config->master_keys, m);
    km[total] = '\0';
    // Any earlier material is wiped before the new one takes its place.
    _release_material(config);
    config->regen_master_key.values = km;
    config->regen_master_key.count = (uint16_t)total;
    config->regen_master_key.allocated = (uint16_t)(total + 1);
    return true;
}

int _set_sm4(rtc_crypt_obj_t *obj, const crypt_obj_config_t *config)
{
    // Kept when a context of the right kind already exists; crypt_obj_set_config destroys one of
    // the other kind first.
    if (obj->m_cipher_context == nullptr)
        obj->m_cipher_context = reinterpret_cast<crypto_context_t *>(sm4_context_create());
    uint8_t key[SM4_KEY_SIZE];
    sm4_derive_key(static_cast<const uint8_t *>(config->regen_master_key.values), config->regen_master_key.count, key);
    const int ret = sm4_init_context(reinterpret_cast<sm4_context_t *>(obj->m_cipher_context), key, SM4_KEY_SIZE,
                                     SM4_CIPHER_MODE_ECB, true);
    // The derived key is wiped whether initialisation worked or not.
    mbedtls_platform_zeroize(key, sizeof(key));
    if (ret != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "sm4_init_context failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] set sm4_context failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] set sm4 config failed\n");
        return -1;
    }
    return 0;
}

int _set_aes(rtc_crypt_obj_t *obj, const crypt_obj_config_t *config)
{
    // Re-initialises an existing AES context in place, so switching between AES modes reuses it.
    if (obj->m_cipher_context == nullptr)
        obj->m_cipher_context = reinterpret_cast<crypto_context_t *>(aes_context_create());
    if (aes_context_init(reinterpret_cast<aes_context_t *>(obj->m_cipher_context), config) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "aes_init_context failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] set aes_context failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypto_obj] set aes config failed\n");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

void crypt_set_channel_ops(const crypt_channel_ops_t *ops)
{
    g_channel_ops = ops;
}

const crypt_channel_ops_t *crypt_channel_ops(void)
{
    return g_channel_ops;
}

int crypt_obj_init(rtc_channel_t *ch)
{
    // Needs the accessor table with both slot accessors; the name, app id and time accessors are
    // optional.
    const crypt_channel_ops_t *ops = g_channel_ops;
    if (ch == nullptr || ops == nullptr || ops->crypt_mgr == nullptr || ops->crypt_obj == nullptr) return -1;
    const rtc_crypt_mgr_t *mgr = *ops->crypt_mgr(ch);
    // A channel without a crypt manager is not an error, and its existing crypt object is left
    // alone.
    if (mgr == nullptr) return 0;
    const char *tag = ops->name_id != nullptr ? ops->name_id(ch) : "";
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] Init crypt obj enable=%d [%s]\n", (int)mgr->m_enable, tag);
    // All strings are borrowed from the manager and the service; none is copied here.
    crypt_obj_config_t config = {};
    config.enable = mgr->m_enable;
    config.call_context = ch;
    if (mgr->m_enable) {
        config.mode_s = mgr->m_mode;
        config.mode_e = crypto_mode_string_to_enum(mgr->m_mode);
        config.salt = mgr->m_salt;
        config.salt_type = mgr->m_salt_type;
        config.master_keys = mgr->m_keys;
        config.app_id = ops->app_id != nullptr ? ops->app_id() : nullptr;
        config.channel_name = ops->channel_name != nullptr ? ops->channel_name(ch) : nullptr;
    }
    // The new object is built before the old one is destroyed; the old one is destroyed whether
    // the build worked or not.
    rtc_crypt_obj_t *obj = crypt_obj_create(&config);
    rtc_crypt_obj_t **slot = ops->crypt_obj(ch);
    crypt_obj_destroy(*slot);
    *slot = obj;
    if (obj == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] crypt obj create failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Init crypt obj failed [%s]\n", tag);
        return -1;
    }
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] Init crypt obj success [%s]\n", tag);
    return 0;
}

rtc_crypt_obj_t *crypt_obj_create(const crypt_obj_config_t *config)
{
    if (config == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Invalid args\n");
        return nullptr;
    }
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] Create crypt_obj enable=%d\n", (int)config->enable);
    // Zeroed, so a disabled object has m_enable 0 and no cipher context; crypt_obj_encrypt_pkt
    // then fails every packet with "Check cipher null".
    auto *obj = static_cast<rtc_crypt_obj_t *>(huro_calloc(1, sizeof(rtc_crypt_obj_t)));
    obj->m_call_context = config->call_context;
    if (!config->enable) {
        CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] Crypt is off\n");
        CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] Create crypt_obj success\n");
        return obj;
    }
    // The key material is built and released inside; the caller's record stays untouched.
    crypt_obj_config_t work = *config;
    // Cleared so the release at the end of crypt_obj_set_config frees only material built here,
    // never a block the caller's record points to.
    work.regen_master_key = quon_string_t{};
    if (crypt_obj_set_config(obj, &work) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] set failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] create ex failed\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Create crypt_obj for failed\n");
        crypt_obj_destroy(obj);
        return nullptr;
    }
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] Create crypt_obj success\n");
    return obj;
}

int crypt_obj_set_config(rtc_crypt_obj_t *obj, crypt_obj_config_t *config)
{
    if (obj == nullptr || config == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Invalid args\n");
        return -1;
    }
    const char *mode_s = config->mode_s != nullptr ? config->mode_s : "";
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] set config enable %d mode=%s\n", (int)config->enable, mode_s);
    // A different channel is only logged; on success the object is moved to the config's channel.
    if (obj->m_call_context != config->call_context)
        CRYPT_LOG(CRYPT_LOG_WARNING, "[crypt_obj] call_context is not equal\n");
    // Set before the outcome is known, so a failed set leaves the object enabled with no cipher.
    obj->m_enable = config->enable;
    if (!config->enable) {
        // Turning encryption off drops the cipher context, so later packets fail rather than use
        // the old key.
        crypt_obj_destroy_cipher_ctx(obj);
        CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] set config enable(%d) mode=(%s) success\n", 0, mode_s);
        return 0;
    }
    const bool sm4 = _wants_sm4(config->mode_e);
    // A context of the other kind (SM4 versus AES) is destroyed so the setter below creates a
    // fresh one.
    if (obj->m_cipher_context != nullptr && (_cipher_type(obj) == CRYPTO_TYPE_SM4) != sm4)
        crypt_obj_destroy_cipher_ctx(obj);

    int ret = -1;
    if (config->app_id == nullptr || config->channel_name == nullptr || config->master_keys == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] some keys is null, app_id=%d cname=%d mkeys=%d\n",
                  config->app_id != nullptr, config->channel_name != nullptr, config->master_keys != nullptr);
        CRYPT_LOG(CRYPT_LOG_ERR, "Get master key failed\n");
    } else if (config->master_keys[0] == '\0') {
        // Without a master key the cipher key would follow from public names alone.
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] master key is empty\n");
        CRYPT_LOG(CRYPT_LOG_ERR, "Get master key failed\n");
    } else {
        if (config->app_id[0] == '\0' || config->channel_name[0] == '\0')
            CRYPT_LOG(CRYPT_LOG_WARNING, "[crypt_obj] some keys is empty, appid=%d cname=%d mkeys=%d\n",
                      (int)std::strlen(config->app_id), (int)std::strlen(config->channel_name),
                      (int)std::strlen(config->master_keys));
        if (!_regen_master_key(config))
            CRYPT_LOG(CRYPT_LOG_ERR, "Get master key failed\n");
        else
            ret = sm4 ? _set_sm4(obj, config) : _set_aes(obj, config);
    }
    // Every path, success or failure, wipes and frees the joined key material here.
    _release_material(config);
    if (ret != 0) {
        // Enabled without a working cipher: every packet then fails instead of going out in clear.
        crypt_obj_destroy_cipher_ctx(obj);
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] set config enable(%d) mode=(%s) failed\n", (int)config->enable, mode_s);
        return -1;
    }
    obj->m_mode_e = config->mode_e;
    // A name of the static table, not the caller's text, which may go before the object does.
    obj->m_mode_s = crypto_mode_enum_to_string(config->mode_e);
    obj->m_call_context = config->call_context;
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] set config enable(%d) mode=(%s) success\n", (int)config->enable, mode_s);
    return 0;
}

void crypt_obj_destroy_cipher_ctx(rtc_crypt_obj_t *obj)
{
    if (obj == nullptr || obj->m_cipher_context == nullptr) return;
    // Any type other than SM4 is treated as an AES context.
    const crypto_type_e type = _cipher_type(obj);
    CRYPT_LOG(CRYPT_LOG_INFO, "[crypt_obj] destroy_cipher_ctx type=%d\n", (int)type);
    if (type == CRYPTO_TYPE_SM4)
        sm4_context_destroy(reinterpret_cast<sm4_context_t *>(obj->m_cipher_context));
    else
        aes_context_destroy(reinterpret_cast<aes_context_t *>(obj->m_cipher_context));
    obj->m_cipher_context = nullptr;
}

void crypt_obj_destroy(rtc_crypt_obj_t *obj)
{
    if (obj == nullptr) return;
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_obj] crypt_obj destroy\n");
    crypt_obj_destroy_cipher_ctx(obj);
    huro_free(obj);
}

int crypt_obj_encrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt)
{
    if (obj == nullptr || pkt == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Invalid params\n");
        // Even with no object, the packet's plain payload is dropped so it cannot be sent.
        return pkt != nullptr ? _fail_encrypt(pkt) : -1;
    }
    if (obj->m_cipher_context == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check cipher null\n");
        return _fail_encrypt(pkt);
    }
    quon_bytes_t *payload = &pkt->payload;
    const uint32_t length = payload->count;
    if (length != 0 && payload->values == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Invalid params\n");
        return _fail_encrypt(pkt);
    }
    const crypto_type_e type = _cipher_type(obj);
    const bool sm4 = type == CRYPTO_TYPE_SM4;
    // Sizing example: AES with 20 bytes gives rounded 32 plus the AES context's padding length;
    // SM4 with 20 bytes keeps 20 and reserves 12 more, and with 16 bytes reserves a full 16. GCM
    // adds room for the tag.
    const uint32_t tail = length % 16;
    const uint32_t rounded = sm4 ? length : length + (tail != 0 ? 16 - tail : 0);
    const uint32_t extra =
        sm4 ? 16 - tail : (uint32_t)aes_padding_len(reinterpret_cast<aes_context_t *>(obj->m_cipher_context));
    const bool gcm = type == CRYPTO_TYPE_AES_GCM;
    const uint32_t tag = gcm ? AES_GCM_TAG_SIZE : 0;
    const uint32_t total = CRYPT_HEADER_SIZE + rounded + extra + tag;
    // The whole wire payload must fit the 16-bit count, header, padding and tag included.
    if (total > kMaxPayload) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] payload too long %u\n", length);
        return _fail_encrypt(pkt);
    }

    EncryptPacket hdr{};
    hdr.serverTs = _server_ts(obj, pkt->sent_ts);
    hdr.seq = pkt->seq;
    hdr.length = (uint16_t)length;
    // Length and checksum cover the plain bytes before any padding, so decryption can drop the
    // padding afterwards.
    hdr.checksum = _checksum(static_cast<const uint8_t *>(payload->values), length);
    CRYPT_LOG(CRYPT_LOG_INFO, "[crypt_obj] encrypt [%u][%u] len=%u\n", (unsigned)hdr.seq, hdr.serverTs, length);

    // Only AES needs zero padding to whole blocks here; SM4 is given the unpadded length.
    if (!sm4 && rounded != length && !_pad_payload(payload, rounded)) return _fail_encrypt(pkt);

    auto *out = static_cast<uint8_t *>(huro_calloc(1, total));
    _write_header(out, hdr);
    const auto *plain = static_cast<const uint8_t *>(payload->values);
    int olen;
    if (sm4) {
        olen = sm4_encrypt(reinterpret_cast<sm4_context_t *>(obj->m_cipher_context), plain, (int)length,
                           out + CRYPT_HEADER_SIZE, (int)(total - CRYPT_HEADER_SIZE));
    } else {
        uint8_t aad[kAadSize];
        _make_aad(aad, pkt->uid, pkt->seq);
        olen = aes_context_encrypt(reinterpret_cast<aes_context_t *>(obj->m_cipher_context), plain, rounded,
                                   out + CRYPT_HEADER_SIZE, total - CRYPT_HEADER_SIZE, gcm ? aad : nullptr,
                                   gcm ? kAadSize : 0);
    }
    if (olen < 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] encrypt failed\n");
        // A partial ciphertext is wiped before the buffer is freed.
        mbedtls_platform_zeroize(out, total);
        huro_free(out);
        return _fail_encrypt(pkt);
    }
    // The plain or padded block is released (a lent one stays with its owner) and the output
    // buffer becomes the payload: count is header plus the length the cipher reported, allocated
    // the full buffer.
    _release_bytes(payload, false);
    payload->values = out;
    payload->allocated = (uint16_t)total;
    payload->count = (uint16_t)(CRYPT_HEADER_SIZE + olen);
    return 0;
}

int crypt_obj_decrypt_pkt(rtc_crypt_obj_t *obj, rtc_packet_t *pkt)
{
    if (obj == nullptr || pkt == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Invalid params\n");
        return -1;
    }
    if (obj->m_cipher_context == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "Check cipher null\n");
        return -1;
    }
    const crypto_type_e type = _cipher_type(obj);
    const bool sm4 = type == CRYPTO_TYPE_SM4;
    const bool gcm = type == CRYPTO_TYPE_AES_GCM;
    const uint32_t tag = gcm ? AES_GCM_TAG_SIZE : 0;
    // A NULL payload counts as zero bytes, so it fails the length checks below.
    const uint32_t count = pkt->payload.values != nullptr ? pkt->payload.count : 0;
    // SM4 only needs a full header; AES needs at least one block after the header and header plus
    // whole 16-byte blocks, i.e. count modulo 16 equal to 10.
    if (sm4) {
        if (count < CRYPT_HEADER_SIZE) {
            CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] %u < %u\n", count, (unsigned)CRYPT_HEADER_SIZE);
            return -1;
        }
    } else if (count < CRYPT_HEADER_SIZE + 16 || count % 16 != CRYPT_HEADER_SIZE) {
        // A GCM packet of an empty payload is header and tag alone (26 bytes), and is accepted.
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] Check len failed, len_all_new=%d len_tag=%d\n", (int)count, (int)tag);
        return -1;
    }
    const auto *in = static_cast<const uint8_t *>(pkt->payload.values);
    const EncryptPacket hdr = _read_header(in);
    // A header whose sequence differs from the packet's is rejected before anything is decrypted.
    if (hdr.seq != pkt->seq) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] seq is not equal, %u:%u\n", (unsigned)hdr.seq, (unsigned)pkt->seq);
        return -1;
    }
    // The tag is not part of the plain output, so the buffer holds only the ciphertext's size
    // minus the tag.
    const uint32_t plain_size = count - CRYPT_HEADER_SIZE - tag;
    // One spare byte keeps the block non-empty for the header-and-tag-only packet.
    auto *plain = static_cast<uint8_t *>(huro_malloc(plain_size + 1));
    CRYPT_LOG(CRYPT_LOG_INFO, "[crypt_obj] decrypt [%u][%u] len=%u\n", (unsigned)hdr.seq, hdr.serverTs,
              (unsigned)hdr.length);
    int olen;
    if (sm4) {
        olen = sm4_decrypt(reinterpret_cast<sm4_context_t *>(obj->m_cipher_context), in + CRYPT_HEADER_SIZE,
                           (int)(count - CRYPT_HEADER_SIZE), plain, (int)plain_size);
    } else {
        uint8_t aad[kAadSize];
        _make_aad(aad, pkt->uid, pkt->seq);
        olen =
            aes_context_decrypt(reinterpret_cast<aes_context_t *>(obj->m_cipher_context), in + CRYPT_HEADER_SIZE,
                                count - CRYPT_HEADER_SIZE, plain, plain_size, gcm ? aad : nullptr, gcm ? kAadSize : 0);
    }
    if (olen < 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] decrypt failed, %d != %u\n", olen, plain_size);
        mbedtls_platform_zeroize(plain, plain_size + 1);
        huro_free(plain);
        return -1;
    }
    // The checksum covers at most what was decrypted, so a header claiming more bytes cannot make
    // the sum read past the output.
    const uint32_t summed = hdr.length <= (uint32_t)olen ? hdr.length : (uint32_t)olen;
    const uint16_t sum = _checksum(plain, summed);
    // A length claiming more than was decrypted fails too; in every failure the payload is left as
    // it was.
    if (hdr.length > (uint32_t)olen || sum != hdr.checksum) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_obj] checksum failed, %u:%u\n", (unsigned)sum, (unsigned)hdr.checksum);
        mbedtls_platform_zeroize(plain, plain_size + 1);
        huro_free(plain);
        return -1;
    }
    _release_bytes(&pkt->payload, false);
    pkt->payload.values = plain;
    pkt->payload.allocated = (uint16_t)(plain_size + 1);
    // The count is the header's plain length, so padding beyond it is dropped: a 20-byte payload
    // padded to 32 comes back as 20 bytes.
    pkt->payload.count = hdr.length;
    return 0;
}

}  // extern "C"
