// The crypt manager and crypt object: the wire form of every mode, sizes, round trips, the receive
// checks, fail-closed encryption, mode names and settings checks, and random input.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/rtc_crypt.h"
#include "crypto/rtc_crypt_aes.h"
#include "crypto/rtc_crypt_mgr.h"
#include "crypto/sm4.h"
#include "crypt_test_channel.h"
#include "crypto_log_guard.h"
#include "crypto_test_util.h"
#include "huro_mm.h"

namespace {

// Registers the log guard for this program too; its log text is also read to check which lines a
// call wrote.
const auto *g_log_guard = crypto_test::log_guard();

using crypto_test::FakeChannel;
using crypto_test::from_hex;
using crypto_test::to_hex;

// 64 hex digits that the HEX salt type turns into 32 salt bytes; the option-path test expects the
// manager to rebuild this exact string from the raw bytes.
constexpr const char *kSaltHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// All eight modes; loops over this list run each test once per mode.
constexpr crypto_mode_e kAllModes[] = {AES_128_XTS, AES_128_ECB, AES_256_XTS,  SM4_128_ECB,
                                       AES_128_GCM, AES_256_GCM, AES_128_GCM2, AES_256_GCM2};

// The four tagged modes, which alone reject a changed uid and accept no random input.
bool is_gcm(crypto_mode_e m)
{
    return m == AES_128_GCM || m == AES_256_GCM || m == AES_128_GCM2 || m == AES_256_GCM2;
}

// A packet that owns a copy of its payload.
struct Packet {
    // Packets are sent with type audio; uid and seq default to 1001 and 7, the values the
    // wire-form vectors were made with.
    rtc_packet_t pkt{};
    Packet(const std::vector<uint8_t> &bytes, uint16_t seq = 7, uint32_t uid = 1001)
    {
        pkt.type = RTC_PACKET_TYPE_AUDIO;
        pkt.uid = uid;
        pkt.seq = seq;
        set(bytes);
    }
    void set(const std::vector<uint8_t> &bytes)
    {
        huro_free(pkt.payload.values);
        // One byte more than the payload is allocated, so even an empty payload gets its own
        // block, and allocated records that size.
        pkt.payload.values = huro_malloc(bytes.size() + 1);
        if (!bytes.empty()) std::memcpy(pkt.payload.values, bytes.data(), bytes.size());
        pkt.payload.count = (uint16_t)bytes.size();
        pkt.payload.allocated = (uint16_t)(bytes.size() + 1);
    }
    std::vector<uint8_t> bytes() const
    {
        const auto *p = static_cast<const uint8_t *>(pkt.payload.values);
        // A null payload reads as empty, which is how a failed encryption leaves the packet.
        return p ? std::vector<uint8_t>(p, p + pkt.payload.count) : std::vector<uint8_t>();
    }
    ~Packet()
    {
        // Frees only when allocated is non-zero, so a payload the crypt code has cleared, or one
        // marked as lent with allocated 0, is not freed here.
        if (pkt.payload.allocated != 0) huro_free(pkt.payload.values);
    }
};

// A channel joined with encryption from the configuration path, with its crypt object built.
struct Joined {
    // Each Joined has its own fake channel, so sender and receiver objects built from the same
    // settings derive their keys independently.
    FakeChannel channel;
    // Stays -1 unless crypt_obj_init runs and succeeds, so tests can tell a cipher that could not
    // be built.
    int init_ret = -1;
    explicit Joined(crypto_mode_e mode, std::string master_key = "secret", const char *salt = kSaltHex,
                    const char *salt_type = "HEX", std::string name = "room1")
    {
        // The ops must be installed before crypt_mgr_init, since the crypt code reaches the app
        // id, channel name and the manager and object slots only through them; the name is set
        // first so the derivation sees it.
        crypto_test::install_fake_channel_ops();
        channel.name = std::move(name);
        crypto_test::remember_secret(master_key);
        crypto_test::remember_secret(crypto_test::fake_app_id());
        // The app id, channel name and master key joined in that order: the key material form, as
        // "app684xwdn9kmdpyk" in the AES tests.
        crypto_test::remember_secret(crypto_test::fake_app_id() + channel.name + master_key);
        if (salt != nullptr) crypto_test::remember_secret(std::string(salt));
        crypt_mgr_config_t config{};
        config.enable = 1;
        // The mode goes in by name; const_cast only because the config fields are non-const char
        // pointers.
        config.mode = const_cast<char *>(crypto_mode_enum_to_string(mode));
        config.master_key = master_key.data();
        config.salt = const_cast<char *>(salt);
        config.salt_type = const_cast<char *>(salt_type);
        // The manager accepts settings the object later refuses: the empty HEX salt case passes
        // here and fails at crypt_obj_init.
        EXPECT_EQ(0, crypt_mgr_init(channel.ch(), &config));
        init_ret = crypt_obj_init(channel.ch());
        // Runs after crypt_obj_init so the derived key and IV can be recorded as secrets; it
        // returns at once when no cipher was built.
        remember_cipher_secrets();
    }
    rtc_crypt_obj_t *obj() { return channel.obj; }
    void remember_cipher_secrets()
    {
        if (channel.obj == nullptr || channel.obj->m_cipher_context == nullptr) return;
        // An SM4 context has a fixed-size key array and no IV; an AES context has key and IV
        // lengths of its own.
        if (channel.obj->m_cipher_context->type == CRYPTO_TYPE_SM4) {
            auto *sm4 = reinterpret_cast<sm4_context_t *>(channel.obj->m_cipher_context);
            crypto_test::remember_secret(sm4->key, sizeof(sm4->key));
        } else {
            auto *aes = reinterpret_cast<aes_context_t *>(channel.obj->m_cipher_context);
            crypto_test::remember_secret(aes->key, aes->keyl);
            crypto_test::remember_secret(aes->iv, aes->ivl);
        }
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    // Byte i is seed + 13·i mod 256, e.g. seed 1 gives 01 0e 1b…; since 13 is odd, any 256
    // consecutive bytes are all different.
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 13);
    return v;
}

TEST(CryptObj, WireFormOfEveryMode)
{
    // app id "app123", channel "room1", master key "secret"; uid 1001, seq 7, serverTs 1700000000.
    const std::map<crypto_mode_e, std::string> expected = {
        {AES_128_XTS, "b858711dce6bd6ab4ee455b369d8bc17"},
        {AES_128_ECB, "03496a3c3cce3d19fb2e782ec290a88c32c0159b1e2497cee9d3472d06f4eece"},
        {AES_256_XTS, "22a13c522e5aac7f7adee34471923041"},
        {SM4_128_ECB, "ca5c187af705f0975e16b096f0ff1926"},
        {AES_128_GCM, "26173eea3ce28f9801c96b3c6e2f1929856d0f4a0162a1935cbeed361e2de316"},
        {AES_256_GCM, "b3db98af150a22b30ca658d70b0c3367ae91482442d0d1639fe1538ef8b0c546"},
        {AES_128_GCM2, "d6b4eb86ed2f732ce4559df495a705567b6240eed2630b8d6d5089462870b5b3"},
        {AES_256_GCM2, "48d947a9311abae4fc6c1d8b5380d00d9c325b37fd2778044455ee0b506ae58f"},
    };
    // The wire form is a 10-byte header, then the cipher output: bytes 0–3 a time stamp in
    // seconds, 4–5 seq, 6–7 the plaintext length, 8–9 a checksum, as the refusal tests alter them.
    for (const auto &[mode, cipher_hex] : expected) {
        Joined j(mode);
        ASSERT_NE(nullptr, j.obj()) << mode;
        // server_ts is in milliseconds and local_ts is 5000, so sent_ts 5999 lies 999 ms later;
        // the header carries whole seconds, 1700000000.
        j.channel.server_ts = 1700000000000ull;
        j.channel.local_ts = 5000;
        Packet p({'h', 'e', 'l', 'l', 'o'});
        p.pkt.sent_ts = 5999;  // the 999 ms are cut off
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(j.obj(), &p.pkt)) << mode;
        EXPECT_EQ(
            "6553f100"
            "0007"
            "0005"
            "0214" +
                cipher_hex,
            to_hex(p.bytes()))
            << mode;
        // Decryption trims the cipher output to the header's length, 5 here, leaving only "hello".
        ASSERT_EQ(0, crypt_obj_decrypt_pkt(j.obj(), &p.pkt)) << mode;
        EXPECT_EQ("68656c6c6f", to_hex(p.bytes())) << mode;
    }
}

// GCM output is the plaintext rounded up to whole blocks plus a 16-byte tag: 1 → 10 + 16 + 16 =
// 42, 17 → 10 + 32 + 16 = 58, 0 → 26. ECB always adds a block: 16 → 42. XTS pads to one block, 16
// → 26, and refuses 0 as SM4 does.
TEST(CryptObj, EncryptedSizes)
{
    struct Case {
        crypto_mode_e mode;
        size_t plain;
        int wire;  // -1: refused
    } cases[] = {
        {AES_128_GCM, 1, 42},  {AES_128_ECB, 1, 42},  {AES_128_XTS, 1, 26},  {SM4_128_ECB, 1, 26},
        {SM4_128_ECB, 16, 42}, {AES_128_ECB, 16, 42}, {AES_128_XTS, 16, 26}, {AES_256_GCM2, 17, 58},
        {AES_128_GCM, 0, 26},  {AES_128_ECB, 0, 26},  {SM4_128_ECB, 0, -1},  {AES_128_XTS, 0, -1},
        {AES_256_XTS, 0, -1},
    };
    for (const auto &c : cases) {
        Joined j(c.mode);
        Packet p(pattern(c.plain));
        const int ret = crypt_obj_encrypt_pkt(j.obj(), &p.pkt);
        if (c.wire < 0) {
            EXPECT_EQ(-1, ret) << c.mode << "/" << c.plain;
            continue;
        }
        ASSERT_EQ(0, ret) << c.mode << "/" << c.plain;
        EXPECT_EQ((size_t)c.wire, p.bytes().size()) << c.mode << "/" << c.plain;
        // An empty payload in a GCM mode is header and tag alone, and the peer accepts it.
        ASSERT_EQ(0, crypt_obj_decrypt_pkt(j.obj(), &p.pkt)) << c.mode << "/" << c.plain;
        EXPECT_EQ(pattern(c.plain), p.bytes());
    }
}

TEST(CryptObj, RoundTripEveryModeAndSize)
{
    for (crypto_mode_e mode : kAllModes) {
        Joined sender(mode);
        Joined receiver(mode);
        // Sizes just under, at and just over one block, up to typical media payloads.
        for (size_t n : {1, 15, 16, 17, 160, 1200, 1400}) {
            Packet p(pattern(n, (uint8_t)n), (uint16_t)(n * 3), 42);
            ASSERT_EQ(0, crypt_obj_encrypt_pkt(sender.obj(), &p.pkt)) << mode << "/" << n;
            const std::vector<uint8_t> wire = p.bytes();
            // The bytes after the header must differ from the plaintext, so no mode passes it
            // through in clear.
            EXPECT_NE(pattern(n, (uint8_t)n), std::vector<uint8_t>(wire.begin() + 10, wire.begin() + 10 + n));
            ASSERT_EQ(0, crypt_obj_decrypt_pkt(receiver.obj(), &p.pkt)) << mode << "/" << n;
            EXPECT_EQ(pattern(n, (uint8_t)n), p.bytes()) << mode << "/" << n;
        }
    }
}

TEST(CryptObj, KeysDependOnAppIdChannelAndMasterKey)
{
    for (crypto_mode_e mode : kAllModes) {
        Joined a(mode, "secret-one");
        Joined b(mode, "secret-two");
        // Same master key as a but channel "room2", so only the channel name differs.
        Joined c(mode, "secret-one", kSaltHex, "HEX", "room2");
        Packet pa(pattern(32)), pb(pattern(32)), pc(pattern(32));
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(a.obj(), &pa.pkt));
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(b.obj(), &pb.pkt));
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(c.obj(), &pc.pkt));
        EXPECT_NE(pa.bytes(), pb.bytes()) << mode;
        EXPECT_NE(pa.bytes(), pc.bytes()) << mode;
        // A peer with another master key cannot read it: refused, or wrong bytes caught by the checksum.
        EXPECT_EQ(-1, crypt_obj_decrypt_pkt(b.obj(), &pa.pkt)) << mode;
    }
}

// Each receive check returns -1 and leaves the packet as it was.
TEST(CryptObj, RefusedPackets)
{
    for (crypto_mode_e mode : kAllModes) {
        Joined j(mode);
        Packet good(pattern(40));
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(j.obj(), &good.pkt));
        const std::vector<uint8_t> wire = good.bytes();

        std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
        // Cuts below, at and just past the 10-byte header, and up to 25 bytes.
        for (size_t n : {0, 1, 9, 10, 11, 25})
            bad.emplace_back("short " + std::to_string(n), std::vector<uint8_t>(wire.begin(), wire.begin() + n));
        bad.emplace_back("one byte more", wire);
        bad.back().second.push_back(0);
        bad.emplace_back("one byte less", std::vector<uint8_t>(wire.begin(), wire.end() - 1));
        auto longer = wire;
        // Sets the header length to 0x0100 = 256 bytes, more than the cipher output holds.
        longer[6] = 1;  // header length 256: more than the cipher gives back
        longer[7] = 0;
        bad.emplace_back("length beyond the text", longer);
        auto sum = wire;
        sum[9] ^= 1;
        bad.emplace_back("checksum", sum);
        auto text = wire;
        text[10] ^= 0x80;
        bad.emplace_back("modified ciphertext", text);
        if (is_gcm(mode)) {
            auto tag = wire;
            tag.back() ^= 0x80;
            bad.emplace_back("modified tag", tag);
        }
        for (const auto &[what, bytes] : bad) {
            Packet p(bytes);
            EXPECT_EQ(-1, crypt_obj_decrypt_pkt(j.obj(), &p.pkt)) << mode << ": " << what;
            // Each refusal must leave the payload byte for byte as it came in.
            EXPECT_EQ(bytes, p.bytes()) << mode << ": " << what;
        }
        // The additional data of the GCM modes covers the sender's uid.
        Packet other_uid(wire, 7, 1002);
        // The untagged modes do not check the uid, so the same bytes decrypt for another sender.
        EXPECT_EQ(is_gcm(mode) ? -1 : 0, crypt_obj_decrypt_pkt(j.obj(), &other_uid.pkt)) << mode;
    }
}

TEST(CryptObj, SequenceMismatchRefusedBeforeCipherWork)
{
    for (crypto_mode_e mode : kAllModes) {
        Joined j(mode);
        Packet p(pattern(40), 7);
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(j.obj(), &p.pkt));
        p.pkt.seq = 8;
        // The log length is noted first so only lines written by this decrypt call are searched.
        const size_t before = g_log_guard->log_text().size();
        EXPECT_EQ(-1, crypt_obj_decrypt_pkt(j.obj(), &p.pkt)) << mode;
        const std::string lines = g_log_guard->log_text().substr(before);
        EXPECT_NE(std::string::npos, lines.find("seq is not equal, 7:8")) << lines;
        // The sequence check must fail before any cipher call, so no decrypt line appears.
        EXPECT_EQ(std::string::npos, lines.find("decrypt [")) << "no cipher work: " << lines;
    }
}

// Whole blocks that decrypt to a bad PKCS#7 pad, behind a header whose length and checksum match.
TEST(CryptObj, BadSm4PaddingRefused)
{
    Joined j(SM4_128_ECB);
    auto *sm4 = reinterpret_cast<sm4_context_t *>(j.obj()->m_cipher_context);
    for (const std::string &last :
         {std::string("000102030405060708090a0b0c0d0e00"), std::string("000102030405060708090a0b0c0d0e11"),
          std::string("000102030405060708090a0b0c0f0203")}) {
        const auto block = from_hex(last);
        // Header: time 0, seq 7, length 1, checksum 0, followed by one ciphertext block at offset
        // 10, 26 bytes in all.
        std::vector<uint8_t> wire = from_hex(
            "00000000"
            "0007"
            "0001"
            "0000");
        wire.resize(26);
        // Padding is turned off so sm4_encrypt writes exactly one raw block with the chosen last
        // byte, then turned back on so decryption checks the pad: a pad byte of 0x00, one of 0x11
        // (beyond a block), and 0x03 with the two bytes before it not 0x03.
        sm4->padding = false;
        ASSERT_EQ(16, sm4_encrypt(sm4, block.data(), 16, wire.data() + 10, 16));
        sm4->padding = true;
        Packet p(wire);
        EXPECT_EQ(-1, crypt_obj_decrypt_pkt(j.obj(), &p.pkt)) << last;
    }
    Packet ragged(std::vector<uint8_t>(10 + 20, 1));
    // Replaces the payload with a 30-byte header plus 20 bytes; 20 is not a multiple of 16, so the
    // ciphertext is not whole blocks.
    ragged.set(from_hex("000000000007000000000000000000000000000000000000000000000000"));
    EXPECT_EQ(-1, crypt_obj_decrypt_pkt(j.obj(), &ragged.pkt)) << "not whole blocks";
}

TEST(CryptObj, FailedEncryptionNeverLeavesClearPayload)
{
    for (crypto_mode_e mode : {AES_128_GCM, AES_128_ECB, AES_256_XTS, AES_256_GCM2}) {
        Joined j(mode);
        Packet p(pattern(100));
        // Armed again before each encryption that must fail; after the failure the payload is
        // empty and null, not the plaintext.
        aes_context_test_fail_encrypt(1);
        EXPECT_EQ(-1, crypt_obj_encrypt_pkt(j.obj(), &p.pkt)) << mode;
        EXPECT_EQ(0, p.pkt.payload.count);
        EXPECT_EQ(nullptr, p.pkt.payload.values);
    }
    // Refused sizes and a missing cipher behave alike.
    Joined sm4(SM4_128_ECB);
    Packet empty(std::vector<uint8_t>{});
    // An empty payload in SM4 is a refused size, and it too leaves the payload emptied.
    EXPECT_EQ(-1, crypt_obj_encrypt_pkt(sm4.obj(), &empty.pkt));
    EXPECT_EQ(0, empty.pkt.payload.count);
    // Enabled but with no cipher context: encryption must fail rather than send the plaintext.
    rtc_crypt_obj_t bare{};
    bare.m_enable = 1;
    Packet p(pattern(100));
    EXPECT_EQ(-1, crypt_obj_encrypt_pkt(&bare, &p.pkt));
    EXPECT_EQ(0, p.pkt.payload.count);
    EXPECT_EQ(nullptr, p.pkt.payload.values);
    // A lent block stays with its owner, untouched, and the packet no longer points at it.
    Joined xts(AES_128_XTS);
    std::vector<uint8_t> lent = pattern(100);
    // allocated stays 0, marking the block as lent rather than owned by the packet.
    rtc_packet_t borrowed{};
    borrowed.payload.values = lent.data();
    borrowed.payload.count = (uint16_t)lent.size();
    aes_context_test_fail_encrypt(1);
    EXPECT_EQ(-1, crypt_obj_encrypt_pkt(xts.obj(), &borrowed));
    EXPECT_EQ(nullptr, borrowed.payload.values);
    EXPECT_EQ(pattern(100), lent);
    // A null object or a null packet is refused outright.
    EXPECT_EQ(-1, crypt_obj_encrypt_pkt(nullptr, &borrowed));
    EXPECT_EQ(-1, crypt_obj_encrypt_pkt(xts.obj(), nullptr));
}

TEST(CryptObj, OversizedPayloadRefused)
{
    Joined j(AES_128_GCM);
    // GCM rounds 65510 up to 65520, plus 16 tag and 10 header = 65546, past 65535.
    Packet p(pattern(65510));  // 10 + 65520 + 16 bytes would not fit a 16-bit count
    EXPECT_EQ(-1, crypt_obj_encrypt_pkt(j.obj(), &p.pkt));
    EXPECT_EQ(0, p.pkt.payload.count);
    // 65504 is whole blocks: 65504 + 16 + 10 = 65530 still fits.
    Packet fits(pattern(65504));
    EXPECT_EQ(0, crypt_obj_encrypt_pkt(j.obj(), &fits.pkt));
}

TEST(CryptObj, RandomInputNeverCrashes)
{
    // A fixed seed makes any failing input repeat on every run.
    std::mt19937 rng(20261214);
    for (crypto_mode_e mode : kAllModes) {
        Joined j(mode);
        Packet seed(pattern(64));
        ASSERT_EQ(0, crypt_obj_encrypt_pkt(j.obj(), &seed.pkt));
        const std::vector<uint8_t> valid = seed.bytes();
        int accepted = 0;
        for (int i = 0; i < 10000; ++i) {
            std::vector<uint8_t> bytes;
            if (i % 2 == 0) {
                // Random lengths, often of an acceptable shape, with the header's seq matching.
                size_t n = rng() % 300;
                // n = 10 + 16·k for k from 0 to 17: a header plus whole blocks, up to 282 bytes.
                if (i % 4 == 0) n = 10 + 16 * (rng() % 18);
                bytes.resize(n);
                for (auto &b : bytes) b = (uint8_t)rng();
                // Bytes 4–5 are set to seq 7 so the input gets past the sequence check into the
                // cipher.
                if (n >= 6) {
                    bytes[4] = 0;
                    bytes[5] = 7;
                }
            } else {
                // A valid packet with a few bytes flipped after the time stamp (which no mode protects).
                bytes = valid;
                for (int k = 0, flips = 1 + (int)(rng() % 3); k < flips; ++k)
                    bytes[4 + rng() % (bytes.size() - 4)] ^= (uint8_t)(1 + rng() % 255);
            }
            Packet p(bytes);
            if (crypt_obj_decrypt_pkt(j.obj(), &p.pkt) == 0) ++accepted;
        }
        // Untagged modes may accept random bytes that happen to pass the checksum, so only the GCM
        // modes must accept none.
        if (is_gcm(mode)) {
            EXPECT_EQ(0, accepted) << mode;
        }
    }
}

TEST(CryptModeNames, ExactNamesOnly)
{
    EXPECT_EQ(AES_128_XTS, crypto_mode_string_to_enum("AES-128-XTS"));
    EXPECT_EQ(SM4_128_ECB, crypto_mode_string_to_enum("SM4-128-ECB"));
    EXPECT_EQ(AES_128_GCM, crypto_mode_string_to_enum("AES-128-GCM"));
    EXPECT_EQ(AES_256_GCM2, crypto_mode_string_to_enum("AES-256-GCM2"));
    EXPECT_EQ(CRYPTO_MODE_NONE, crypto_mode_string_to_enum("AES-128-GCM2x"));
    EXPECT_EQ(CRYPTO_MODE_NONE, crypto_mode_string_to_enum("AES-128-GCMx"));
    EXPECT_EQ(CRYPTO_MODE_NONE, crypto_mode_string_to_enum("aes-128-gcm"));
    EXPECT_EQ(CRYPTO_MODE_NONE, crypto_mode_string_to_enum(""));
    EXPECT_EQ(CRYPTO_MODE_NONE, crypto_mode_string_to_enum(nullptr));
    // Every mode's name parses back to the same mode.
    for (crypto_mode_e mode : kAllModes) EXPECT_EQ(mode, crypto_mode_string_to_enum(crypto_mode_enum_to_string(mode)));
    EXPECT_EQ(nullptr, crypto_mode_enum_to_string(CRYPTO_MODE_NONE));
    EXPECT_EQ(nullptr, crypto_mode_enum_to_string(CRYPTO_MODE_END));
}

TEST(CryptMgr, JoinOptionChecks)
{
    crypto_option_t opt{};
    EXPECT_FALSE(crypt_mgr_check_crypto_option(nullptr));
    // A zeroed option is off, and off passes whatever the other fields hold.
    EXPECT_TRUE(crypt_mgr_check_crypto_option(&opt)) << "off is always accepted";
    opt.enable = true;
    opt.mode = AES_128_GCM;
    std::strcpy(opt.key, "master-key");
    EXPECT_TRUE(crypt_mgr_check_crypto_option(&opt));
    opt.mode = (crypto_mode_e)0;
    EXPECT_FALSE(crypt_mgr_check_crypto_option(&opt));
    opt.mode = CRYPTO_MODE_END;
    EXPECT_FALSE(crypt_mgr_check_crypto_option(&opt));
    opt.mode = AES_128_GCM2;
    EXPECT_FALSE(crypt_mgr_check_crypto_option(&opt)) << "salted mode without salt";
    // A single non-zero salt byte, the last one, is enough for the salt to count as set.
    opt.salt[31] = 1;
    EXPECT_TRUE(crypt_mgr_check_crypto_option(&opt));
    std::memset(opt.key, 'k', sizeof(opt.key));
    // The key array is filled with no terminator anywhere, so the option is refused.
    EXPECT_FALSE(crypt_mgr_check_crypto_option(&opt)) << "unterminated key";
    opt.key[0] = '\0';
    // key[128] ends the string, so the remaining refusal comes from key[0] making the key empty.
    opt.key[128] = '\0';
    EXPECT_FALSE(crypt_mgr_check_crypto_option(&opt)) << "empty key";
}

TEST(CryptMgr, MasterKeyRules)
{
    crypt_mgr_config_t config{};
    config.enable = 1;
    config.mode = const_cast<char *>("AES-128-GCM");
    std::string key(128, 'k');
    config.master_key = key.data();
    rtc_crypt_mgr_t *mgr = crypt_mgr_create(&config);
    // The master key limit is 128 characters; the refused creates below return null and leave
    // nothing to destroy.
    ASSERT_NE(nullptr, mgr) << "128 characters are accepted";
    crypt_mgr_destroy(mgr);
    key.push_back('k');
    config.master_key = key.data();
    EXPECT_EQ(nullptr, crypt_mgr_create(&config)) << "129 characters are not";
    config.master_key = const_cast<char *>("");
    EXPECT_EQ(nullptr, crypt_mgr_create(&config)) << "an empty master key with encryption on";
    config.master_key = nullptr;
    EXPECT_EQ(nullptr, crypt_mgr_create(&config));
    config.enable = 0;
    mgr = crypt_mgr_create(&config);
    ASSERT_NE(nullptr, mgr) << "off needs no key";
    crypt_mgr_destroy(mgr);

    // The crypt object refuses an empty master key too, whoever builds it.
    crypt_obj_config_t obj_config{};
    // crypt_obj_create is called directly with its own master_keys field, not through the manager.
    obj_config.enable = 1;
    obj_config.mode_e = AES_128_GCM;
    obj_config.mode_s = "AES-128-GCM";
    obj_config.app_id = "app123";
    obj_config.channel_name = "room1";
    obj_config.master_keys = "";
    EXPECT_EQ(nullptr, crypt_obj_create(&obj_config));
    obj_config.master_keys = nullptr;
    EXPECT_EQ(nullptr, crypt_obj_create(&obj_config));
}

TEST(CryptMgr, JoinOptionAndConfigurationAgree)
{
    // by_option is built before any Joined, so the ops must be installed here first.
    crypto_test::install_fake_channel_ops();
    crypto_option_t opt{};
    opt.enable = true;
    opt.mode = AES_256_GCM2;
    std::strcpy(opt.key, "secret");
    const auto salt = from_hex(kSaltHex);
    std::memcpy(opt.salt, salt.data(), 32);
    FakeChannel by_option;
    ASSERT_EQ(0, crypt_mgr_init_with_option(by_option.ch(), &opt));
    ASSERT_NE(nullptr, by_option.mgr);
    // The option's 32 raw salt bytes come back as 64 hex digits of type HEX, the same text the
    // configuration path uses, so both derive one key.
    EXPECT_STREQ(kSaltHex, by_option.mgr->m_salt);
    EXPECT_STREQ("HEX", by_option.mgr->m_salt_type);
    ASSERT_EQ(0, crypt_obj_init(by_option.ch()));
    Joined by_config(AES_256_GCM2);
    Packet p(pattern(50));
    ASSERT_EQ(0, crypt_obj_encrypt_pkt(by_option.obj, &p.pkt));
    // A packet from the option-built object decrypts with the configuration-built one.
    ASSERT_EQ(0, crypt_obj_decrypt_pkt(by_config.obj(), &p.pkt));
    EXPECT_EQ(pattern(50), p.bytes());

    opt.enable = false;
    FakeChannel off;
    EXPECT_EQ(0, crypt_mgr_init_with_option(off.ch(), &opt));
    EXPECT_EQ(nullptr, off.mgr);
    // With encryption off there is no manager, and crypt_obj_init still returns 0 but builds no
    // object.
    EXPECT_EQ(0, crypt_obj_init(off.ch())) << "no manager: no object, media in clear";
    EXPECT_EQ(nullptr, off.obj);
}

TEST(CryptObj, SettingsThatCannotBuildACipherFail)
{
    // An empty HEX salt and a missing salt both leave the object unbuilt.
    Joined bad_hex(AES_128_GCM2, "secret", "", "HEX");
    EXPECT_EQ(-1, bad_hex.init_ret);
    EXPECT_EQ(nullptr, bad_hex.obj());
    Joined no_salt(AES_128_GCM2, "secret", nullptr, "HEX");
    EXPECT_EQ(-1, no_salt.init_ret);
    EXPECT_EQ(nullptr, no_salt.obj());
    // An unknown salt type and no type both still build an object.
    Joined unknown_type(AES_128_GCM2, "secret", "whatever", "ROT13");
    EXPECT_NE(nullptr, unknown_type.obj());
    Joined sha(AES_128_GCM2, "secret", "whatever", nullptr);
    EXPECT_NE(nullptr, sha.obj());
    // A disabled object has no cipher; the channel sends in clear only because encryption is off.
    crypt_obj_config_t off{};
    // A zeroed config is a disabled object: it is created, but with no cipher.
    rtc_crypt_obj_t *obj = crypt_obj_create(&off);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(0, obj->m_enable);
    EXPECT_EQ(nullptr, obj->m_cipher_context);
    crypt_obj_destroy(obj);
}

}  // namespace
