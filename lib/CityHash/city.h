/*
 * CityHash 1.1: fast non-cryptographic hashes of byte strings. Multi-byte loads are little-endian, and bytes
 * are read as signed where the algorithm mixes single bytes, so results are the same on every platform
 * whatever the signedness of char.
 */
#ifndef CITYHASH_CITY_H
#define CITYHASH_CITY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 128-bit hash: l is the first value of the published pair, h the second. */
typedef struct uint128_s {
    uint64_t l;
    uint64_t h;
} uint128_s;

uint32_t CityHash32(const char *s, size_t len);
uint64_t CityHash64(const char *s, size_t len);
uint64_t CityHash64WithSeed(const char *s, size_t len, uint64_t seed);
uint64_t CityHash64WithSeeds(const char *s, size_t len, uint64_t seed0, uint64_t seed1);
uint128_s CityHash128(const char *s, size_t len);
uint128_s CityHash128WithSeed(const char *s, size_t len, const uint128_s *seed);

#ifdef __cplusplus
}
#endif

#endif /* CITYHASH_CITY_H */
