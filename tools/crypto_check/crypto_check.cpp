// Writes media packet encryption vectors made by the library, one JSON object per line, for an
// independent checker to recompute: every mode, several payload sizes, two sets of key material and,
// for the salted modes, every salt type.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/rtc_crypt.h"
#include "crypto/rtc_crypt_mgr.h"
#include "huro_mm.h"

namespace {

// The fields of a channel that the crypt units read, behind their channel accessors.
struct ToolChannel {
    // The app id is read through g_current, not through the channel pointer, because its accessor
    // takes no channel.
    std::string app_id;
    std::string name;
    uint64_t server_ts = 0;
    uint64_t local_ts = 0;
    // Slots the crypt units fill through the accessors that hand out their addresses; the caller
    // destroys both at the end.
    rtc_crypt_mgr_t *mgr = nullptr;
    rtc_crypt_obj_t *obj = nullptr;
};

// Set before each crypt_mgr_init and cleared after cleanup, so only one ToolChannel can be in use
// at a time.
ToolChannel *g_current = nullptr;

// The rtc_channel_t pointers given to the crypt units are ToolChannel addresses cast in _vector
// and _decrypt_video; this casts them back and is only valid for pointers made that way.
ToolChannel *_chan(const rtc_channel_t *ch)
{
    return reinterpret_cast<ToolChannel *>(const_cast<rtc_channel_t *>(ch));
}

// Positional initialisation: each lambda fills the member of crypt_channel_ops_t at the same
// position. The third ignores its channel and always returns "ch:1".
const crypt_channel_ops_t kOps = {
    [] { return g_current->app_id.c_str(); },
    [](const rtc_channel_t *ch) { return _chan(ch)->name.c_str(); },
    [](const rtc_channel_t *) { return "ch:1"; },
    [](const rtc_channel_t *ch, uint64_t *server_ts, uint64_t *local_ts) {
        *server_ts = _chan(ch)->server_ts;
        *local_ts = _chan(ch)->local_ts;
    },
    [](rtc_channel_t *ch) { return &_chan(ch)->mgr; },
    [](rtc_channel_t *ch) { return &_chan(ch)->obj; },
};

// The three texts are printed hex-encoded, so any byte in them survives the JSON line.
struct KeyMaterial {
    std::string app_id, channel, master_key;
};

// A null pointer is kept apart from an empty string here, and _json_text prints it as JSON null.
struct Salt {
    const char *type;  // nullptr: no salt type given
    const char *text;  // nullptr: no salt given
};

// Two lowercase digits per byte, e.g. bytes 0x0a 0xff give "0aff"; empty input gives "". The
// buffer holds two digits and the terminator.
std::string _hex(const void *data, size_t len)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(two, sizeof(two), "%02x", static_cast<const uint8_t *>(data)[i]);
        out += two;
    }
    return out;
}

std::string _hex(const std::string &s)
{
    return _hex(s.data(), s.size());
}

// Escapes only the quote and the backslash, e.g. a"b becomes "a\"b"; a null pointer becomes null
// without quotes.
std::string _json_text(const char *s)
{
    if (s == nullptr) return "null";
    std::string out = "\"";
    for (const char *p = s; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + "\"";
}

// Frees only a buffer whose allocated count is non-zero, then zeroes the payload, so a second call
// frees nothing.
void _free_payload(rtc_packet_t *pkt)
{
    if (pkt->payload.allocated != 0) huro_free(pkt->payload.values);
    pkt->payload = quon_bytes_t{};
}

// One vector: join with these settings, encrypt, decrypt the result again, print the line.
void _vector(FILE *out, crypto_mode_e mode, const KeyMaterial &km, const Salt &salt, size_t size, unsigned index)
{
    // The timestamps follow from the index, so each vector differs: index 2 gives server_ts
    // 1700000015838 and local_ts 1002.
    ToolChannel ch;
    ch.app_id = km.app_id;
    ch.name = km.channel;
    ch.server_ts = 1700000000000ull + index * 7919ull;
    ch.local_ts = 1000 + index;
    // Must be set before crypt_mgr_init, because the app id accessor reads it.
    g_current = &ch;
    auto *rch = reinterpret_cast<rtc_channel_t *>(&ch);

    // The config only points into km and salt, which outlive every call in this function.
    crypt_mgr_config_t config{};
    config.enable = 1;
    config.mode = const_cast<char *>(crypto_mode_enum_to_string(mode));
    config.master_key = const_cast<char *>(km.master_key.c_str());
    config.salt = const_cast<char *>(salt.text);
    config.salt_type = const_cast<char *>(salt.type);

    // Packet fields also follow from the index: index 3 gives uid 315187, seq 100 and sent_ts
    // 5002931; seq is cut to 16 bits.
    rtc_packet_t pkt{};
    pkt.type = RTC_PACKET_TYPE_VIDEO;
    pkt.uid = 1000u + index * 104729u;
    pkt.seq = (uint16_t)(index * 31u + 7u);
    pkt.sent_ts = 5000000ull + index * 977ull;
    std::vector<uint8_t> plain(size);
    // Byte i is (i * 131 + index * 17 + 5) & 0xff; for index 0 the first bytes are 5, 136, 11.
    for (size_t i = 0; i < size; ++i) plain[i] = (uint8_t)((i * 131u + index * 17u + 5u) & 0xffu);

    std::string result;
    std::string wire;
    bool round_trip = false;
    // If the manager is refused, crypt_obj_init is not called; either refusal gives
    // "setup_refused" and no payload buffer.
    if (crypt_mgr_init(rch, &config) != 0 || crypt_obj_init(rch) != 0) {
        result = "setup_refused";
    } else {
        // One byte more than the size, so size 0 still gets a buffer and a non-zero allocated
        // count that _free_payload sees.
        pkt.payload.values = huro_malloc(size + 1);
        if (size != 0) std::memcpy(pkt.payload.values, plain.data(), size);
        pkt.payload.count = (uint16_t)size;
        pkt.payload.allocated = (uint16_t)(size + 1);
        // Encryption works in place; wire copies the result before decryption overwrites the same
        // buffer.
        if (crypt_obj_encrypt_pkt(ch.obj, &pkt) != 0) {
            result = "refused";
        } else {
            result = "ok";
            wire = _hex(pkt.payload.values, pkt.payload.count);
            // A round trip needs a successful decrypt, the original length and the original bytes;
            // memcmp is skipped for size 0.
            round_trip = crypt_obj_decrypt_pkt(ch.obj, &pkt) == 0 && pkt.payload.count == size &&
                         (size == 0 || std::memcmp(pkt.payload.values, plain.data(), size) == 0);
        }
    }
    // wire stays empty unless the result is "ok"; the salt fields are JSON strings or null.
    std::fprintf(out,
                 "{\"index\": %u, \"mode\": %d, \"mode_name\": \"%s\", \"app_id\": \"%s\", \"channel\": \"%s\", "
                 "\"master_key\": \"%s\", \"salt_type\": %s, \"salt\": %s, \"uid\": %" PRIu32
                 ", \"seq\": %u, "
                 "\"sent_ts\": %" PRIu64 ", \"server_ts\": %" PRIu64 ", \"local_ts\": %" PRIu64
                 ", "
                 "\"plain\": \"%s\", \"result\": \"%s\", \"wire\": \"%s\", \"round_trip\": %s}\n",
                 index, (int)mode, crypto_mode_enum_to_string(mode), _hex(km.app_id).c_str(), _hex(km.channel).c_str(),
                 _hex(km.master_key).c_str(), _json_text(salt.type).c_str(), _json_text(salt.text).c_str(), pkt.uid,
                 (unsigned)pkt.seq, pkt.sent_ts, ch.server_ts, ch.local_ts, _hex(plain.data(), plain.size()).c_str(),
                 result.c_str(), wire.c_str(), round_trip ? "true" : "false");
    // Cleanup order: payload, then object, then manager, then the global.
    _free_payload(&pkt);
    crypt_obj_destroy(ch.obj);
    crypt_mgr_destroy(ch.mgr);
    g_current = nullptr;
}

void _usage(FILE *to)
{
    std::fprintf(to,
                 "usage: crypto_check [-o FILE]\n"
                 "Writes media packet encryption vectors (one JSON object per line) made by the library:\n"
                 "all modes x payload sizes 0, 1, 15, 16, 17, 1200 x two key materials x, for the salted\n"
                 "modes, every salt type, plus salts that must be refused. check_vectors.py recomputes them.\n"
                 "   or: crypto_check --decrypt-video IN --mode MODE --key KEY --app-id ID --channel NAME\n"
                 "                    [--salt HEX] -o OUT\n"
                 "Decrypts captured video payloads (loopnet's .payloads file: u32 uid, u16 seq, u16 length, bytes,\n"
                 "big-endian) with the key material a channel joins with, and writes each clear payload as a u16\n"
                 "big-endian length and the bytes. Exit status 1 when any payload does not decrypt.\n");
}

// Reads n bytes at `at` as one big-endian number, e.g. 01 02 gives 258; the caller keeps `at + n`
// inside the buffer.
uint32_t _be(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at + size_t(i)];
    return v;
}

// Reads the whole file into memory and decrypts every record with one cipher. Returns 2 when the
// file cannot be opened, the key material is refused or the file ends inside a record, 1 when any
// payload fails, else 0.
int _decrypt_video(const char *in_path, FILE *out, const char *mode, const char *key, const char *app_id,
                   const char *channel, const char *salt)
{
    FILE *in = std::fopen(in_path, "rb");
    if (in == nullptr) {
        std::perror(in_path);
        return 2;
    }
    std::vector<uint8_t> file;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) file.insert(file.end(), buf, buf + n);
    std::fclose(in);

    ToolChannel ch;
    ch.app_id = app_id;
    ch.name = channel;
    g_current = &ch;
    auto *rch = reinterpret_cast<rtc_channel_t *>(&ch);
    crypt_mgr_config_t config{};
    config.enable = 1;
    config.mode = const_cast<char *>(mode);
    config.master_key = const_cast<char *>(key);
    // The salt type is always HEX here; a missing --salt is passed as an empty string.
    config.salt_type = const_cast<char *>("HEX");
    config.salt = const_cast<char *>(salt != nullptr ? salt : "");
    if (crypt_mgr_init(rch, &config) != 0 || crypt_obj_init(rch) != 0 || ch.obj == nullptr) {
        std::fprintf(stderr, "crypto_check: the key material does not make a cipher\n");
        return 2;
    }
    int failed = 0;
    size_t at = 0;
    // Each record has an 8-byte header (u32 uid, u16 seq, u16 length) and then the bytes. A length
    // running past the end stops the loop with `at` short of the file size, which is reported
    // below after earlier payloads were already written.
    while (at + 8 <= file.size()) {
        const uint32_t uid = _be(file, at, 4);
        const uint16_t seq = uint16_t(_be(file, at + 4, 2));
        const size_t len = _be(file, at + 6, 2);
        at += 8;
        if (at + len > file.size()) break;
        rtc_packet_t pkt{};
        pkt.type = RTC_PACKET_TYPE_VIDEO;
        pkt.uid = uid;
        pkt.seq = seq;
        huro_dynamic_bytes_copy_data(&pkt.payload, file.data() + at, len);
        at += len;
        // A failed payload is counted and left out; a decrypted one is written as a big-endian u16
        // length and its bytes.
        if (crypt_obj_decrypt_pkt(ch.obj, &pkt) != 0) {
            ++failed;
        } else {
            const uint8_t head[2] = {uint8_t(pkt.payload.count >> 8), uint8_t(pkt.payload.count)};
            std::fwrite(head, 1, 2, out);
            std::fwrite(pkt.payload.values, 1, pkt.payload.count, out);
        }
        _free_payload(&pkt);
    }
    crypt_obj_destroy(ch.obj);
    crypt_mgr_destroy(ch.mgr);
    g_current = nullptr;
    if (at != file.size()) {
        std::fprintf(stderr, "crypto_check: %s ends inside a record\n", in_path);
        return 2;
    }
    if (failed != 0) std::fprintf(stderr, "crypto_check: %d payloads did not decrypt\n", failed);
    return failed != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    FILE *out = stdout;
    const char *decrypt = nullptr, *mode = nullptr, *key = nullptr, *app_id = nullptr, *channel = nullptr,
               *salt = nullptr;
    for (int i = 1; i < argc; ++i) {
        // Options that take a value are chosen through this pointer table; a repeated option
        // overwrites the earlier value. When such an option comes last, it falls through to the
        // usage error.
        const char **slot = std::strcmp(argv[i], "--decrypt-video") == 0 ? &decrypt
                            : std::strcmp(argv[i], "--mode") == 0       ? &mode
                            : std::strcmp(argv[i], "--key") == 0        ? &key
                            : std::strcmp(argv[i], "--app-id") == 0     ? &app_id
                            : std::strcmp(argv[i], "--channel") == 0    ? &channel
                            : std::strcmp(argv[i], "--salt") == 0       ? &salt
                                                                        : nullptr;
        if (slot != nullptr && i + 1 < argc) {
            *slot = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            _usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out = std::fopen(argv[++i], "w");
            if (out == nullptr) {
                std::perror(argv[i]);
                return 2;
            }
            continue;
        }
        _usage(stderr);
        return 2;
    }
    // Must come before any crypt_mgr_init, in both the decrypt and the vector paths.
    crypt_set_channel_ops(&kOps);
    if (decrypt != nullptr) {
        // --salt is the only optional setting for decryption.
        if (mode == nullptr || key == nullptr || app_id == nullptr || channel == nullptr) {
            _usage(stderr);
            return 2;
        }
        const int rc = _decrypt_video(decrypt, out, mode, key, app_id, channel, salt);
        if (out != stdout) std::fclose(out);
        return rc;
    }

    const KeyMaterial materials[] = {
        {"app123", "room1", "secret"},
        // Long texts with bytes from 0x80 up (the SM4 key hash counts them as negative).
        {"0123456789abcdef0123456789abcdef", "Zimmer-\xc3\x9c-\xc3\x9f-\x7f",
         std::string("\xff\xfe\x80 master key ") + std::string(113, 'M')},
    };
    // The modes without salt get neither a salt type nor a salt.
    const Salt v1_salt = {nullptr, nullptr};
    const Salt salts[] = {
        {"HEX", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
        {"HEX", "abc12"},                                                                 // odd digit count
        {"HEX", "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100AB12"},  // beyond 64 digits
        {"MD5", "salt text"},
        {"SHA256", "salt text"},
        {"BASE64", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
        {"BASE64", "c2hvcnQ="},
        {nullptr, "salt text"},
        {"ROT13", "any type not known"},
    };
    // Run only at size 16; the result field records whether the library refused each one.
    const Salt refused_salts[] = {
        {"HEX", "0x0011"}, {"HEX", " 0011"}, {"HEX", "00g1"}, {"HEX", ""}, {"HEX", nullptr}, {"BASE64", "!!!!"},
    };
    // 15, 16 and 17 lie around the 16-byte block of AES and SM4.
    const size_t sizes[] = {0, 1, 15, 16, 17, 1200};
    const crypto_mode_e modes[] = {AES_128_XTS, AES_128_ECB, AES_256_XTS,  SM4_128_ECB,
                                   AES_128_GCM, AES_256_GCM, AES_128_GCM2, AES_256_GCM2};

    // Numbers every vector across all loops: 6 unsalted modes x 2 materials x 6 sizes give 72, and
    // 2 salted modes x 2 materials x (6 x 9 + 6) give 240, so the indexes run from 0 to 311.
    unsigned index = 0;
    for (crypto_mode_e mode : modes) {
        // Only the two GCM2 modes take a salt.
        const bool salted = mode == AES_128_GCM2 || mode == AES_256_GCM2;
        for (const KeyMaterial &km : materials) {
            for (size_t size : sizes) {
                if (!salted) {
                    _vector(out, mode, km, v1_salt, size, index++);
                    continue;
                }
                for (const Salt &salt : salts) _vector(out, mode, km, salt, size, index++);
            }
            if (salted) {
                for (const Salt &salt : refused_salts) _vector(out, mode, km, salt, 16, index++);
            }
        }
    }
    if (out != stdout) std::fclose(out);
    return 0;
}
