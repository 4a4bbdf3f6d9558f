/*
 * Takes a JSON text of configuration keys, validates each value and applies it to the current
 * service configuration. Handlers sit in a fixed-size registry guarded by a reader-writer lock and
 * filled at module init. param_helper_parse copies the matching registry entry for each document
 * member into a parsed set, and that set owns the cJSON document. param_helper_parsed_check runs
 * each entry's checker, which stores a prepared value in priv_data; the handler reads that value
 * and writes the configuration. param_helper_parsed_free releases those values before deleting the
 * document, because some of them point into it.
 */
#include "rtc_param_helper.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/rtc_crypt_comm.h"
#include "crypto/rtc_crypt_mgr.h"
#include "huro_lock.h"
#include "huro_mm.h"
#include "huro_socket.h"
#include "rtc_log.h"
#include "rtc_service_cfg.h"

#define PARAM_LOG(level, fmt, ...) RTC_LOG(LM_PARAM, (level), fmt, ##__VA_ARGS__)

namespace {

// Keys are compared over at most this many characters, so two keys that match that far count as
// the same.
constexpr size_t kKeyCompareMax = 100;
// The size of the value description in a failed-check log line.
constexpr size_t kCheckTextMax = 300;
// Upper bound of the drem list; both the array check and sk_addrs use it.
constexpr int kDremListMax = 5;
// Longest address part, not counting the colon and port.
constexpr size_t kDremIpMax = 99;
constexpr uint32_t kPortMax = 65535;
constexpr const char *kDefaultCryptoMode = "AES-128-GCM";
constexpr const char *kSaltTypes[] = {"HEX", "MD5", "SHA256", "BASE64"};

// What the "rtc.encryption" checker prepares; the texts point into the parsed document.
typedef struct {
    // Holds 0 or 1 and is copied into the crypto config as a byte.
    int enable;
    const char *mode;
    const char *salt;
    const char *salt_type;
    const char *master_key;
} param_config_encryption_t;

typedef struct {
    // Counts the used entries of sk_addrs, never more than kDremListMax.
    uint32_t count;
    huro_sk_addr_t sk_addrs[kDremListMax];
} param_config_drem_list_t;

// Filled and emptied by the service thread at start and stop, read by application threads parsing.
k_raw_rwlock_t s_registry_lock = PTHREAD_RWLOCK_INITIALIZER;
// Only the first s_param_helper_cnt entries are live; the rest may hold stale copies.
rtc_param_helper_t s_param_helper_list[PARAM_HELPER_MAX];
int s_param_helper_cnt;

// Atomic because the hook can be set on one thread while a handler reads it on another.
std::atomic<param_local_ap_apply_f> s_local_ap_apply{nullptr};

// The library's JSON goes through the platform allocator. The hooks are process-wide; since the
// platform allocator is the C library's underneath, blocks made before the switch can still be freed.
void _json_use_platform_allocator(void)
{
    // call_once installs the hooks only once, however many services run init.
    static std::once_flag once;
    std::call_once(once, [] {
        cJSON_Hooks hooks = {huro_malloc, huro_free};
        cJSON_InitHooks(&hooks);
    });
}

template <typename T>
T *_prepare(rtc_param_helper_t *helper)
{
    // The new block is made before the old one is freed, so the new value replaces any old one in
    // priv_data.
    auto *data = static_cast<T *>(huro_calloc(1, sizeof(T)));
    huro_free(helper->priv_data);  // a repeated check replaces what the previous one prepared
    helper->priv_data = data;
    return data;
}

int _json_type_bit(const cJSON *item)
{
    // cJSON type bits live in the low byte; the reference and constant-string flags sit above it
    // and are masked off so they cannot spoil the val_type match.
    return item->type & 0xFF;
}

// Stands for a value in a failure line without its content, which may be a secret or an address:
// an object shows its member names, anything else its JSON type.
void _describe_value(const cJSON *value, char *buf, size_t size)
{
    if (cJSON_IsObject(value)) {
        // Example: {"enable":true,"master_key":"x"} gives "{enable, master_key}", with no values.
        size_t used = (size_t)snprintf(buf, size, "{");
        // snprintf returns the length it wanted, so used can pass size; the loop stops then, and
        // the closing brace is written only if room is left.
        for (const cJSON *m = value->child; m != nullptr && used < size; m = m->next)
            used += (size_t)snprintf(buf + used, size - used, "%s%s", m == value->child ? "" : ", ",
                                     m->string ? m->string : "");
        if (used < size) snprintf(buf + used, size - used, "}");
        return;
    }
    const char *name = cJSON_IsFalse(value)    ? "false"
                       : cJSON_IsTrue(value)   ? "true"
                       : cJSON_IsNull(value)   ? "null"
                       : cJSON_IsNumber(value) ? "number"
                       : cJSON_IsString(value) ? "string"
                       : cJSON_IsArray(value)  ? "array"
                                               : "unknown";
    snprintf(buf, size, "%s", name);
}

const rtc_param_helper_t *_find_registered(const char *key)
{
    // The caller holds the registry read lock while this runs.
    for (int i = 0; i < s_param_helper_cnt; ++i)
        if (strncmp(key, s_param_helper_list[i].cfg_key, kKeyCompareMax) == 0) return &s_param_helper_list[i];
    return nullptr;
}

// One member of the document into the next entry of `parsed`; -1 when it has no key, an unknown
// key or a value type the key does not take.
int _parse_one(rtc_param_helper_parsed_t *parsed, cJSON *member)
{
    if (member->string == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Inval arguments\n");
        return -1;
    }
    // The registered entry is copied under the read lock, so a later change to the registry does
    // not affect this parse.
    rtc_param_helper_t entry{};
    k_raw_rwlock_rdlock(&s_registry_lock);
    const rtc_param_helper_t *registered = _find_registered(member->string);
    if (registered != nullptr) entry = *registered;
    k_raw_rwlock_rdunlock(&s_registry_lock);
    if (registered == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Not support cfg key %s\n", member->string);
        return -1;
    }
    // val_type is a mask of the cJSON type bits the key takes. Example: interop_webchat takes
    // false|true, so a number there fails.
    if ((_json_type_bit(member) & entry.val_type) == 0) {
        PARAM_LOG(RTC_LOG_ERROR, "%s registed val_type is %d, but input is %d\n", member->string, entry.val_type,
                  _json_type_bit(member));
        return -1;
    }
    // The entry points at its member; it stays valid until the document is deleted in
    // param_helper_parsed_free.
    entry.cfg_val = member;
    entry.priv_data = nullptr;
    // helper_arr was sized by the member count, so helper_cnt never exceeds it.
    parsed->helper_arr[parsed->helper_cnt++] = entry;
    return 0;
}

// ---- numbers and flags -------------------------------------------------------------------------

int _check_int(rtc_param_helper_t *helper, int *out)
{
    if (!cJSON_IsNumber(helper->cfg_val)) {
        PARAM_LOG(RTC_LOG_ERROR, "field type is not int type\n");
        return -1;
    }
    *out = helper->cfg_val->valueint;  // truncated, saturating outside the int range
    return 0;
}

int _check_cc_version(rtc_param_helper_t *helper)
{
    int value = 0;
    // The int is prepared only after the value checks out.
    if (_check_int(helper, &value) < 0) return -1;
    *_prepare<int>(helper) = value;
    return 0;
}

int _handle_cc_version(rtc_param_helper_t *helper)
{
    // With no value prepared, the check did not run or failed, and the handler refuses.
    if (helper->priv_data == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid param\n");
        return -1;
    }
    service_cfg_current()->velmo_cc_ver = *static_cast<int *>(helper->priv_data);
    return 0;
}

int _check_net_mtu(rtc_param_helper_t *helper)
{
    int value = 0;
    if (_check_int(helper, &value) < 0) return -1;
    // Example: an MTU outside RTC_NET_MTU_MIN..MAX is refused here, before the setter ever sees
    // it.
    if (value < RTC_NET_MTU_MIN || value > RTC_NET_MTU_MAX) {
        PARAM_LOG(RTC_LOG_ERROR, "net_mtu config value is not in arrange\n");
        return -1;
    }
    *_prepare<int>(helper) = value;
    return 0;
}

int _handle_net_mtu(rtc_param_helper_t *helper)
{
    if (helper->priv_data == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid param\n");
        return -1;
    }
    service_cfg_set_net_mtu(*static_cast<int *>(helper->priv_data));
    return 0;
}

int _handle_interop_webchat(rtc_param_helper_t *helper)
{
    rtc_service_cfg_t *cfg = service_cfg_current();
    // Registration admits only true or false, so anything but true turns the option off.
    const bool on = cJSON_IsTrue(helper->cfg_val);
    // Logged only on a change; the value is written in any case.
    if (on != cfg->interop_webchat)
        PARAM_LOG(RTC_LOG_NOTICE, "set interop_webchat %d -> %d\n", (int)cfg->interop_webchat, (int)on);
    cfg->interop_webchat = on;
    return 0;
}

// ---- "rtc.encryption" ---------------------------------------------------------------------------

int _check_salt(const cJSON *value, param_config_encryption_t *enc)
{
    const cJSON *salt = cJSON_GetObjectItemCaseSensitive(value, "salt");
    if (salt == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Must set salt in GCM2 mode\n");
        return -1;
    }
    if (!cJSON_IsString(salt)) {
        PARAM_LOG(RTC_LOG_ERROR, "field salt is not string type\n");
        return -1;
    }
    // A salt that is present but empty is refused.
    if (salt->valuestring[0] == '\0') {
        PARAM_LOG(RTC_LOG_ERROR, "empty salt string\n");
        return -1;
    }
    enc->salt = salt->valuestring;

    const cJSON *salt_type = cJSON_GetObjectItemCaseSensitive(value, "salt_type");
    // With no salt_type, enc->salt_type stays null.
    if (salt_type == nullptr) return 0;
    if (!cJSON_IsString(salt_type)) {
        PARAM_LOG(RTC_LOG_ERROR, "salt_type is not string type\n");
        return -1;
    }
    // The match is exact and case-sensitive against the four names.
    for (const char *known : kSaltTypes) {
        if (strcmp(salt_type->valuestring, known) == 0) {
            enc->salt_type = salt_type->valuestring;
            return 0;
        }
    }
    PARAM_LOG(RTC_LOG_ERROR, "Not support salt_type(%s)\n", salt_type->valuestring);
    return -1;
}

int _check_encryption(rtc_param_helper_t *helper)
{
    const cJSON *value = helper->cfg_val;
    param_config_encryption_t enc = {0, nullptr, nullptr, nullptr, ""};

    const cJSON *enable = cJSON_GetObjectItemCaseSensitive(value, "enable");
    if (enable != nullptr && !cJSON_IsBool(enable)) {
        PARAM_LOG(RTC_LOG_ERROR, "field enable is not bool type\n");
        return -1;
    }
    // A missing or false enable still prepares a disabled config, so the handler replaces any
    // earlier encryption setting with one that is off.
    if (enable == nullptr || cJSON_IsFalse(enable)) {
        *_prepare<param_config_encryption_t>(helper) = enc;
        return 0;
    }
    enc.enable = 1;

    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(value, "mode");
    // With no mode given, the default has no "GCM2", so no salt is needed.
    enc.mode = kDefaultCryptoMode;
    if (mode != nullptr) {
        if (!cJSON_IsString(mode)) {
            PARAM_LOG(RTC_LOG_ERROR, "field mode is not string type\n");
            return -1;
        }
        if (crypto_mode_string_to_enum(mode->valuestring) == CRYPTO_MODE_NONE) {
            PARAM_LOG(RTC_LOG_ERROR, "Invalid crypto mode\n");
            return -1;
        }
        enc.mode = mode->valuestring;
    }
    // Any mode whose name contains "GCM2" must carry a salt.
    if (strstr(enc.mode, "GCM2") != nullptr && _check_salt(value, &enc) < 0) return -1;

    const cJSON *key = cJSON_GetObjectItemCaseSensitive(value, "master_key");
    if (key == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "not have master_key field\n");
        return -1;
    }
    if (!cJSON_IsString(key)) {
        PARAM_LOG(RTC_LOG_ERROR, "field master_key is not string type\n");
        return -1;
    }
    // Encryption on with an empty key would derive the key from public values: refused.
    const size_t key_len = strlen(key->valuestring);
    // The key length must be from 1 to CRYPT_MASTER_KEY_MAX characters.
    if (key_len == 0 || key_len > CRYPT_MASTER_KEY_MAX) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid len master_key %d\n", (int)key_len);
        return -1;
    }
    enc.master_key = key->valuestring;
    *_prepare<param_config_encryption_t>(helper) = enc;
    return 0;
}

void _wipe_text(const char *text)
{
    // Wipes the document's own copy of the text in place through the cast.
    if (text != nullptr && text[0] != '\0') explicit_bzero(const_cast<char *>(text), strlen(text));
}

// The key and salt texts of the document are wiped as soon as they are no longer needed.
void _free_encryption(rtc_param_helper_t *helper)
{
    auto *enc = static_cast<param_config_encryption_t *>(helper->priv_data);
    if (enc == nullptr) return;
    // This frees only what the checker prepared; the document itself is deleted later, so the
    // wiped texts are still writable here.
    _wipe_text(enc->master_key);
    _wipe_text(enc->salt);
    huro_free(enc);
    helper->priv_data = nullptr;
}

int _handle_encryption(rtc_param_helper_t *helper)
{
    auto *enc = static_cast<param_config_encryption_t *>(helper->priv_data);
    // context is the service, set by param_helper_mod_init.
    if (enc == nullptr || helper->context == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid param\n");
        return -1;
    }
    rtc_service_cfg_t *cfg = service_cfg_current();
    // The previous crypto config is released before it is replaced.
    crypt_mgr_config_free(cfg->crypto_config);
    auto *config = static_cast<crypt_mgr_config_t *>(huro_calloc(1, sizeof(crypt_mgr_config_t)));
    config->enable = (uint8_t)enc->enable;
    // The texts are duplicated because they point into the document, which is deleted after the
    // handlers run.
    config->mode = huro_strdup(enc->mode);
    config->master_key = huro_strdup(enc->master_key);
    config->salt = huro_strdup(enc->salt);
    config->salt_type = huro_strdup(enc->salt_type);
    cfg->crypto_config = config;
    return 0;
}

// ---- "rtc.drem_list" ----------------------------------------------------------------------------

// "address:port" with exactly one colon, an address of 1..99 characters and a whole decimal port in
// 1..65535.
int _parse_drem_addr(const char *text, huro_sk_addr_t *addr)
{
    // A second colon, as in an IPv6 literal, is refused.
    const char *colon = strchr(text, ':');
    if (colon == nullptr || strchr(colon + 1, ':') != nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid ip:port format. ps:we support config ipv4 only!\n");
        return -1;
    }
    const size_t ip_len = (size_t)(colon - text);
    uint32_t port = 0;
    const char *p = colon + 1;
    // The loop stops once port passes 65535, so it cannot overflow. Example: "h:1234567" stops at
    // '7' with port 123456, and the test below refuses it.
    for (; *p >= '0' && *p <= '9' && port <= kPortMax; ++p) port = port * 10 + (uint32_t)(*p - '0');
    // This refuses an empty address, a missing port, a non-digit tail, port 0 and any port above
    // 65535.
    if (ip_len == 0 || ip_len > kDremIpMax || p == colon + 1 || *p != '\0' || port == 0 || port > kPortMax) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid ip:port format.\n");
        return -1;
    }
    char ip[kDremIpMax + 1];
    memcpy(ip, text, ip_len);
    ip[ip_len] = '\0';
    if (huro_ip_sk_addr_from_string(addr, ip, (uint16_t)port) == 0) {
        PARAM_LOG(RTC_LOG_ERROR, "Convert strip to sk_addr failed\n");
        return -1;
    }
    return 0;
}

int _check_drem_list(rtc_param_helper_t *helper)
{
    const cJSON *value = helper->cfg_val;
    if (!cJSON_IsArray(value)) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid type, should be array\n");
        return -1;
    }
    // The size is checked first, so the writes into sk_addrs below stay within its five slots.
    if (cJSON_GetArraySize(value) > kDremListMax) {
        PARAM_LOG(RTC_LOG_ERROR, "Array is langer than %u\n", (unsigned)kDremListMax);
        return -1;
    }
    param_config_drem_list_t list = {};
    for (const cJSON *elem = value->child; elem != nullptr; elem = elem->next) {
        if (!cJSON_IsString(elem)) {
            PARAM_LOG(RTC_LOG_ERROR, "Check obj type not string\n");
            return -1;
        }
        // Any bad element fails the whole list, and nothing is prepared then.
        if (_parse_drem_addr(elem->valuestring, &list.sk_addrs[list.count]) < 0) return -1;
        ++list.count;
    }
    *_prepare<param_config_drem_list_t>(helper) = list;
    return 0;
}

void _empty_drem_list(quon_vector_t *list)
{
    // The values are freed only when the vector owns them; the vector is then set back to empty.
    if (list->allocated) huro_free(list->values);
    huro_dynamic_array_init(list);
}

int _handle_drem_list(rtc_param_helper_t *helper)
{
    auto *list = static_cast<param_config_drem_list_t *>(helper->priv_data);
    if (list == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid param\n");
        return -1;
    }
    quon_vector_t *drem_list = &service_cfg_current()->drem_list;
    // The old list is always emptied. A failed add empties it again, so the list is never left
    // half filled.
    _empty_drem_list(drem_list);
    for (uint32_t i = 0; i < list->count; ++i) {
        if (huro_dynamic_array_add_elems(drem_list, &list->sk_addrs[i], sizeof(huro_sk_addr_t), 1) < 0) {
            PARAM_LOG(RTC_LOG_ERROR, "add elems failed\n");
            _empty_drem_list(drem_list);
            return -1;
        }
    }
    return 0;
}

// ---- "rtc.local_ap_list" ------------------------------------------------------------------------

// Non-empty strings of the array `name`, in order, at most five; -1 when it is not an array or an
// address is not a literal (a name there could never be resolved).
int _take_ap_texts(const cJSON *value, const char *name, bool literal_only, char **out, int *out_size)
{
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(value, name);
    // A missing array is not an error and adds nothing.
    if (array == nullptr) return 0;
    if (!cJSON_IsArray(array)) {
        PARAM_LOG(RTC_LOG_ERROR, "%s: not array\n", name);
        return -1;
    }
    // Stops after LOCAL_AP_LIST_MAX accepted entries; elements past that are ignored.
    for (const cJSON *elem = array->child; elem != nullptr && *out_size < LOCAL_AP_LIST_MAX; elem = elem->next) {
        // Entries that are not strings, or are empty, are skipped and not counted.
        if (!cJSON_IsString(elem) || elem->valuestring[0] == '\0') continue;
        uint8_t addr[16];
        if (literal_only && huro_inet_addr_from_string(addr, elem->valuestring) == 0) {
            // The logged index is the count accepted so far, not the position in the array.
            PARAM_LOG(RTC_LOG_ERROR, "%s: entry %d is not an ip address\n", name, *out_size);
            return -1;
        }
        // The stored pointers point into the document.
        out[(*out_size)++] = elem->valuestring;
    }
    return 0;
}

int _check_local_ap(rtc_param_helper_t *helper)
{
    const cJSON *value = helper->cfg_val;
    local_ap_config_t ap = {};
    if (_take_ap_texts(value, "ipList", true, ap.ip_list, &ap.ip_list_size) < 0 ||
        _take_ap_texts(value, "domainList", false, ap.domain_list, &ap.domain_list_size) < 0)
        return -1;
    // is_set is true if either list has an entry.
    ap.is_set = ap.ip_list_size > 0 || ap.domain_list_size > 0;
    ap.port = LOCAL_AP_PORT;
    ap.mode = LocalOnly;
    const cJSON *mode = cJSON_GetObjectItemCaseSensitive(value, "mode");
    if (mode != nullptr) {
        if (cJSON_IsNumber(mode))
            ap.mode = mode->valuedouble == 0 ? ConnectivityFirst : LocalOnly;
        else
            PARAM_LOG(RTC_LOG_WARNING, "error type for mode\n");
    }
    *_prepare<local_ap_config_t>(helper) = ap;
    return 0;
}

bool _same_texts(char *const *a, int na, char *const *b, int nb)
{
    // Lists of different lengths differ. Same-length lists are compared entry by entry, in order.
    if (na != nb) return false;
    for (int i = 0; i < na; ++i)
        if (strcmp(a[i], b[i]) != 0) return false;
    return true;
}

bool _same_local_ap(const local_ap_config_t &a, const local_ap_config_t &b)
{
    if (a.is_set != b.is_set) return false;
    // Two unset configs are equal whatever else they hold.
    if (!a.is_set) return true;
    return a.mode == b.mode && a.port == b.port && _same_texts(a.ip_list, a.ip_list_size, b.ip_list, b.ip_list_size) &&
           _same_texts(a.domain_list, a.domain_list_size, b.domain_list, b.domain_list_size);
}

int _handle_local_ap(rtc_param_helper_t *helper)
{
    auto *ap = static_cast<local_ap_config_t *>(helper->priv_data);
    if (ap == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid param\n");
        return -1;
    }
    rtc_service_cfg_t *cfg = service_cfg_current();
    // The same list again changes nothing; a different one replaces it and the access points are rebuilt.
    if (_same_local_ap(*ap, cfg->local_ap)) {
        PARAM_LOG(RTC_LOG_NOTICE, "unchanged, set %d\n", (int)cfg->local_ap.is_set);
        return 0;
    }
    service_cfg_set_local_ap(ap);
    param_local_ap_apply_f apply = s_local_ap_apply.load();
    // The hook is optional; without one, only the configuration changes.
    if (apply != nullptr) apply(helper->context);
    return 0;
}

// ---- the registry ------------------------------------------------------------------------------

constexpr rtc_param_helper_t kParams[] = {
    {CFG_PARAM_ENUM_ENCRYPTION, "rtc.encryption", nullptr, PARAM_VAL_OBJECT, nullptr, _check_encryption,
     _handle_encryption, _free_encryption, nullptr},
    {CFG_PARAM_ENUM_DREM_LIST, "rtc.drem_list", nullptr, PARAM_VAL_ARRAY, nullptr, _check_drem_list, _handle_drem_list,
     nullptr, nullptr},
    {CFG_PARAM_ENUM_VELMO_CC_VER, "rtc.velmo_cc_version", nullptr, PARAM_VAL_NUMBER, nullptr, _check_cc_version,
     _handle_cc_version, nullptr, nullptr},
    {CFG_PARAM_ENUM_LOCAL_AP_LIST, "rtc.local_ap_list", nullptr, PARAM_VAL_OBJECT, nullptr, _check_local_ap,
     _handle_local_ap, nullptr, nullptr},
    {CFG_PARAM_ENUM_INTEROP_WEBCHAT, "rtc.interop_webchat", nullptr, PARAM_VAL_FALSE | PARAM_VAL_TRUE, nullptr, nullptr,
     _handle_interop_webchat, nullptr, nullptr},
    {CFG_PARAM_ENUM_NET_MTU, "rtc.net_mtu", nullptr, PARAM_VAL_NUMBER, nullptr, _check_net_mtu, _handle_net_mtu,
     nullptr, nullptr},
};

}  // namespace

extern "C" {

void param_helper_mod_init(struct rtc_service *service)
{
    _json_use_platform_allocator();
    // Each entry of kParams is copied, so context can be set on the copy.
    for (rtc_param_helper_t param : kParams) {
        param.context = service;
        param_helper_mod_register(&param);
    }
}

int param_helper_mod_register(const rtc_param_helper_t *helper)
{
    if (helper == nullptr) return -1;
    k_raw_rwlock_wrlock(&s_registry_lock);
    // The count is read under the lock, so two concurrent registrations cannot take the same slot.
    const int cnt = s_param_helper_cnt;
    if (cnt < PARAM_HELPER_MAX) s_param_helper_list[s_param_helper_cnt++] = *helper;
    k_raw_rwlock_wrunlock(&s_registry_lock);
    // The overflow is logged after unlocking, using the count read under the lock.
    if (cnt >= PARAM_HELPER_MAX) {
        PARAM_LOG(RTC_LOG_CRIT, "helper cnt %d is overused\n", cnt);
        return -1;
    }
    return 0;
}

void param_helper_mod_fini(struct rtc_service *)
{
    k_raw_rwlock_wrlock(&s_registry_lock);
    // Only the count is reset; old entries stay in the table but are not read.
    s_param_helper_cnt = 0;
    k_raw_rwlock_wrunlock(&s_registry_lock);
}

rtc_param_helper_parsed_t *param_helper_parse(const char *params)
{
    if (params == nullptr) {
        PARAM_LOG(RTC_LOG_ERROR, "Invalid arguments\n");
        return nullptr;
    }
    const char *error_at = nullptr;
    // With require_null_terminated false, text after the JSON value is ignored.
    cJSON *doc = cJSON_ParseWithOpts(params, &error_at, false);
    if (doc == nullptr) {
        // The offset only: the text from there on may hold a key.
        PARAM_LOG(RTC_LOG_ERROR, "Json token failed, err at offset %zu\n",
                  error_at != nullptr ? (size_t)(error_at - params) : (size_t)0);
        return nullptr;
    }
    if (!cJSON_IsArray(doc) && !cJSON_IsObject(doc)) {
        PARAM_LOG(RTC_LOG_ERROR, "Json type is error, jtype=%d\n", doc->type);
        cJSON_Delete(doc);
        return nullptr;
    }
    const int len = cJSON_GetArraySize(doc);
    // An empty document is refused, and so is one with more members than the registry can hold.
    if (len < 1 || len > PARAM_HELPER_MAX) {
        PARAM_LOG(RTC_LOG_ERROR, "json object len error, jdoc_type=%d,jdoc_len=%d\n", doc->type, len);
        cJSON_Delete(doc);
        return nullptr;
    }
    auto *parsed = static_cast<rtc_param_helper_parsed_t *>(huro_calloc(1, sizeof(rtc_param_helper_parsed_t)));
    // The set owns the document from here, so param_helper_parsed_free deletes it on any later
    // failure.
    parsed->cfg_doc = doc;
    parsed->helper_arr = static_cast<rtc_param_helper_t *>(huro_calloc((size_t)len, sizeof(rtc_param_helper_t)));
    for (cJSON *member = doc->child; member != nullptr; member = member->next) {
        if (_parse_one(parsed, member) < 0) {
            PARAM_LOG(RTC_LOG_ERROR, "Parse one %s failed\n", member->string ? member->string : "");
            // Frees the entries already parsed along with the document.
            param_helper_parsed_free(parsed);
            return nullptr;
        }
    }
    return parsed;
}

int param_helper_parsed_check(rtc_param_helper_parsed_t *parsed)
{
    if (parsed == nullptr || parsed->cfg_doc == nullptr || parsed->helper_arr == nullptr || parsed->helper_cnt == 0)
        return -1;
    for (int i = 0; i < parsed->helper_cnt; ++i) {
        rtc_param_helper_t *helper = &parsed->helper_arr[i];
        // An entry with no checker, such as interop_webchat, passes. The first failure stops the
        // loop; values prepared before it stay until param_helper_parsed_free.
        if (helper->checker == nullptr || helper->checker(helper) >= 0) continue;
        char value[kCheckTextMax + 1];
        // The log names the key and describes the value without printing it.
        _describe_value(helper->cfg_val, value, sizeof value);
        PARAM_LOG(RTC_LOG_ERROR, "Check (%s : %s) failed\n", helper->cfg_key, value);
        return -1;
    }
    return 0;
}

void param_helper_parsed_free(rtc_param_helper_parsed_t *parsed)
{
    if (parsed == nullptr) return;
    for (int i = 0; i < parsed->helper_cnt; ++i) {
        rtc_param_helper_t *helper = &parsed->helper_arr[i];
        if (helper->priv_data != nullptr) {
            if (helper->priv_free != nullptr) {
                // This must run before the document is deleted below, since encryption wipes texts
                // inside it.
                helper->priv_free(helper);
            } else {
                PARAM_LOG(RTC_LOG_NOTICE, "helper: %s have no priv_free, use huro_free default\n", helper->cfg_key);
                // With no free function, plain huro_free is used.
                huro_free(helper->priv_data);
            }
        }
        helper->priv_data = nullptr;
        helper->cfg_val = nullptr;
    }
    huro_free(parsed->helper_arr);
    // The document is deleted only after every entry's private data is gone.
    cJSON_Delete(parsed->cfg_doc);
    huro_free(parsed);
}

void param_helper_set_local_ap_apply(param_local_ap_apply_f apply)
{
    // Passing null clears the hook.
    s_local_ap_apply.store(apply);
}

}  // extern "C"
