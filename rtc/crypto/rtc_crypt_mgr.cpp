/*
 * Keeps each channel's encryption settings in a heap-owned manager built from either a
 * configuration record or a join option. A join option is checked, its salt is turned into hex
 * text, and the result is passed on as a borrowed record. crypt_mgr_create copies every text it
 * keeps, so callers may wipe or free their own strings afterwards. The master key and salt are
 * wiped before their memory is freed, in the manager and in configuration records alike.
 */
#include "crypto/rtc_crypt_mgr.h"

#include <cstdio>
#include <cstring>

#include "crypto/crypt_log.h"
#include "crypto/mbedtls_compat.h"
#include "huro_mm.h"

namespace {

constexpr char kSaltTypeHex[] = "HEX";

// Wipes only up to the terminator, so the text must be NUL-terminated; null is ignored.
void _free_secret(char *text)
{
    if (text == nullptr) return;
    mbedtls_platform_zeroize(text, std::strlen(text));
    huro_free(text);
}

char *_copy(const char *text)
{
    return text != nullptr ? huro_strdup(text) : nullptr;
}

// The manager's own copies of the texts that are no secret.
void _set_names(rtc_crypt_mgr_t *mgr, const crypt_mgr_config_t *config)
{
    // The old copies are freed before the new ones are made; a null text leaves its field null.
    huro_free(mgr->m_mode);
    huro_free(mgr->m_salt_type);
    mgr->m_mode = _copy(config->mode);
    mgr->m_salt_type = _copy(config->salt_type);
}

int _install(rtc_channel_t *ch, const crypt_mgr_config_t *config)
{
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_mgr] Init crypt_mgr enable=%d\n", (int)config->enable);
    const crypt_channel_ops_t *ops = crypt_channel_ops();
    // Without the channel operations, or without a slot for the channel, no manager is built and
    // the call fails.
    rtc_crypt_mgr_t **slot = ops != nullptr && ops->crypt_mgr != nullptr ? ops->crypt_mgr(ch) : nullptr;
    rtc_crypt_mgr_t *mgr = slot != nullptr ? crypt_mgr_create(config) : nullptr;
    if (mgr == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] Create crypt manager failed\n");
        return -1;
    }
    // The replacement is built before the old manager is destroyed, so a failed build leaves the
    // channel's earlier manager in place.
    crypt_mgr_destroy(*slot);
    *slot = mgr;
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_mgr] Init crypt_mgr success\n");
    return 0;
}

}  // namespace

extern "C" {

bool crypt_mgr_check_crypto_option(const crypto_option_t *option)
{
    if (option == nullptr) return false;
    // A disabled option passes without any look at the mode, key or salt.
    if (!option->enable) return true;
    if (option->mode < AES_128_XTS || option->mode >= CRYPTO_MODE_END) {
        CRYPT_LOG(CRYPT_LOG_ERR, "invalid crypto mode %d\n", (int)option->mode);
        return false;
    }
    // The last key byte must be the terminator so that later strlen calls and copies stay inside
    // the fixed array.
    if (option->key[CRYPTO_OPTION_KEY_SIZE - 1] != '\0') {
        CRYPT_LOG(CRYPT_LOG_ERR, "Invalid key string terminal\n");
        return false;
    }
    if (option->key[0] == '\0') {
        CRYPT_LOG(CRYPT_LOG_ERR, "Null key string\n");
        return false;
    }
    if (crypto_mode_is_gcm2(option->mode)) {
        bool any = false;
        // Only the salted modes need a salt, and one nonzero byte anywhere is enough.
        for (uint8_t b : option->salt) any = any || b != 0;
        if (!any) {
            CRYPT_LOG(CRYPT_LOG_ERR, "must set salt in aes gcm2 mode\n");
            return false;
        }
    }
    return true;
}

int crypt_mgr_init(rtc_channel_t *ch, const crypt_mgr_config_t *config)
{
    if (ch == nullptr || config == nullptr) return -1;
    return _install(ch, config);
}

int crypt_mgr_init_with_option(rtc_channel_t *ch, const crypto_option_t *option)
{
    if (ch == nullptr || option == nullptr) return -1;
    if (!option->enable) return 0;
    // The join call checks the option on the caller's thread; checking again keeps an unterminated
    // key from ever being read here.
    if (!crypt_mgr_check_crypto_option(option)) return -1;
    char salt_hex[2 * CRYPTO_OPTION_SALT_SIZE + 1] = {};
    if (crypto_mode_is_gcm2(option->mode)) {
        // Each salt byte becomes two lowercase hex digits; size 3 leaves room for a terminator,
        // which the next pair overwrites. The HEX salt type below makes the derivation read the
        // same bytes back: 0x0a becomes "0a" and returns as 0x0a. Other modes keep an empty salt
        // text.
        for (int i = 0; i < CRYPTO_OPTION_SALT_SIZE; ++i) std::snprintf(salt_hex + 2 * i, 3, "%02x", option->salt[i]);
    }
    crypt_mgr_config_t config = {};
    config.enable = 1;
    // These pointers are borrowed only for the duration of _install; the manager keeps its own
    // copies, so nothing is written or freed through them.
    config.mode = const_cast<char *>(crypto_mode_enum_to_string(option->mode));
    config.master_key = const_cast<char *>(option->key);
    config.salt_type = const_cast<char *>(kSaltTypeHex);
    config.salt = salt_hex;
    const int ret = _install(ch, &config);
    // Wiped once the manager holds its own copy of the salt.
    mbedtls_platform_zeroize(salt_hex, sizeof(salt_hex));
    return ret;
}

rtc_crypt_mgr_t *crypt_mgr_create(const crypt_mgr_config_t *config)
{
    if (config == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] config is null\n");
        return nullptr;
    }
    auto *mgr = static_cast<rtc_crypt_mgr_t *>(huro_calloc(1, sizeof(rtc_crypt_mgr_t)));
    // calloc leaves every field null, so destroying a half-set manager on failure frees nothing it
    // does not own.
    if (crypt_mgr_set_config(mgr, config) != 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] create ex failed\n");
        crypt_mgr_destroy(mgr);
        return nullptr;
    }
    return mgr;
}

int crypt_mgr_set_config(rtc_crypt_mgr_t *mgr, const crypt_mgr_config_t *config)
{
    if (mgr == nullptr || config == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] null params\n");
        return -1;
    }
    CRYPT_LOG(CRYPT_LOG_INFO, "[crypt_mgr] set config enable=%d mode=%s\n", (int)config->enable,
              config->mode != nullptr ? config->mode : "");
    // Disabling updates only the flag and the names; m_keys and m_salt keep whatever they held.
    if (!config->enable) {
        mgr->m_enable = config->enable;
        _set_names(mgr, config);
        return 0;
    }
    // An empty master key would leave a key made of the app id and the channel name alone, both of
    // which travel in clear: refused like a missing one.
    const size_t key_len = config->master_key != nullptr ? std::strlen(config->master_key) : 0;
    if (config->master_key == nullptr) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] master_key is null\n");
    } else if (key_len == 0) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] master_key is empty\n");
    } else if (key_len > CRYPT_MASTER_KEY_MAX) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] master_key is too long %d\n", (int)key_len);
    }
    // Checked before anything is freed, so a refused config leaves the manager's earlier settings
    // intact. Example: a 129-character key fails and a 128-character key passes.
    if (key_len == 0 || key_len > CRYPT_MASTER_KEY_MAX) {
        CRYPT_LOG(CRYPT_LOG_ERR, "[crypt_mgr] set config failed\n");
        return -1;
    }
    _free_secret(mgr->m_keys);
    _free_secret(mgr->m_salt);
    mgr->m_keys = huro_strdup(config->master_key);
    // A null salt leaves m_salt null.
    mgr->m_salt = config->salt != nullptr ? huro_strdup(config->salt) : nullptr;
    mgr->m_enable = config->enable;
    _set_names(mgr, config);
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_mgr] set config success\n");
    return 0;
}

void crypt_mgr_destroy(rtc_crypt_mgr_t *mgr)
{
    if (mgr == nullptr) return;
    CRYPT_LOG(CRYPT_LOG_NOTICE, "[crypt_mgr] destroy\n");
    _free_secret(mgr->m_keys);
    _free_secret(mgr->m_salt);
    huro_free(mgr->m_mode);
    huro_free(mgr->m_salt_type);
    huro_free(mgr);
}

void crypt_mgr_config_free(crypt_mgr_config_t *config)
{
    if (config == nullptr) return;
    // The salt and master key are wiped before they are freed; the mode and salt type are freed
    // plainly.
    huro_free(config->mode);
    _free_secret(config->salt);
    huro_free(config->salt_type);
    _free_secret(config->master_key);
    huro_free(config);
}

}  // extern "C"
