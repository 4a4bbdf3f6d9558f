// How long does one media packet take to encrypt and decrypt in each mode, and how long does the
// salted key derivation make a join wait?
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/rtc_crypt.h"
#include "huro_mm.h"

namespace {

const char *kSalt = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

rtc_crypt_obj_t *make_obj(crypto_mode_e mode)
{
    crypt_obj_config_t config{};
    config.enable = 1;
    config.mode_e = mode;
    config.mode_s = crypto_mode_enum_to_string(mode);
    config.salt = kSalt;
    config.salt_type = "HEX";
    config.master_keys = "a master key of the application";
    config.app_id = "0123456789abcdef0123456789abcdef";
    config.channel_name = "bench-room";
    return crypt_obj_create(&config);
}

// One packet as the channel handles it: payload in, encrypted, decrypted again (audio 160 bytes,
// video 1200 bytes).
void BM_EncryptDecrypt(benchmark::State &state)
{
    const auto mode = static_cast<crypto_mode_e>(state.range(0));
    const auto size = static_cast<size_t>(state.range(1));
    rtc_crypt_obj_t *obj = make_obj(mode);
    if (obj == nullptr) {
        state.SkipWithError("crypt object not built");
        return;
    }
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = (uint8_t)(i * 7);
    rtc_packet_t pkt{};
    pkt.uid = 4242;
    for (auto _ : state) {
        pkt.seq++;
        pkt.payload.values = huro_malloc(size);
        std::memcpy(pkt.payload.values, plain.data(), size);
        pkt.payload.count = pkt.payload.allocated = (uint16_t)size;
        if (crypt_obj_encrypt_pkt(obj, &pkt) != 0 || crypt_obj_decrypt_pkt(obj, &pkt) != 0) {
            state.SkipWithError("packet failed");
            break;
        }
        benchmark::DoNotOptimize(pkt.payload.values);
        huro_free(pkt.payload.values);
        pkt.payload = quon_bytes_t{};
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    state.SetLabel(crypto_mode_enum_to_string(mode));
    crypt_obj_destroy(obj);
}

void PacketArgs(benchmark::internal::Benchmark *b)
{
    for (int mode = AES_128_XTS; mode < CRYPTO_MODE_END; ++mode)
        for (int size : {160, 1200}) b->Args({mode, size});
}
BENCHMARK(BM_EncryptDecrypt)->Apply(PacketArgs);

// Building the channel's cipher at join: key derivation plus cipher set-up (the salted modes run
// 1000 PBKDF2-HMAC-SHA256 iterations).
void BM_JoinCipherSetup(benchmark::State &state)
{
    const auto mode = static_cast<crypto_mode_e>(state.range(0));
    for (auto _ : state) {
        rtc_crypt_obj_t *obj = make_obj(mode);
        benchmark::DoNotOptimize(obj);
        crypt_obj_destroy(obj);
    }
    state.SetLabel(crypto_mode_enum_to_string(mode));
}
BENCHMARK(BM_JoinCipherSetup)->DenseRange(AES_128_XTS, AES_256_GCM2)->Unit(benchmark::kMicrosecond);

}  // namespace
