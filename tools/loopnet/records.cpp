/*
 * Keeps the one-byte XOR mask that every scramble call uses, and builds the scrambled
 * login-details block and its inverse on top of it. The mask starts at LOOPNET_DREM_MASK, and
 * set_drem_mask changes it for every later call.
 */
#include "records.h"

#ifndef LOOPNET_DREM_MASK
#define LOOPNET_DREM_MASK 0x5A
#endif

namespace loopnet {

namespace {
uint8_t g_mask = LOOPNET_DREM_MASK;
}

uint8_t drem_mask()
{
    return g_mask;
}

void set_drem_mask(uint8_t mask)
{
    g_mask = mask;
}

std::string scramble(const std::string &s)
{
    std::string out = s;
    for (char &c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ g_mask);
    return out;
}

std::string scramble_details(const detail_list &details)
{
    writer w;
    w(static_cast<uint16_t>(0));  // the block's length, known once the items are in
    w(details);
    bytes &b = w.out();
    // The total block length, these two bytes included, is stored low byte first before the block
    // is scrambled.
    b[0] = static_cast<uint8_t>(b.size() & 0xFF);
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    std::string block(b.begin(), b.end());
    return scramble(block);
}

std::optional<detail_list> descramble_details(const std::string &block)
{
    if (block.size() < 2) return std::nullopt;
    std::string clear = scramble(block);
    // Decoding starts after the two length bytes; the stored length is never compared with the
    // block size.
    return decode<detail_list>(reinterpret_cast<const uint8_t *>(clear.data()) + 2, clear.size() - 2);
}

std::optional<std::string> detail_value(const detail_list &details, uint32_t key)
{
    // When a key repeats, the first item wins.
    for (const auto &d : details)
        if (d.key == key) return d.value;
    return std::nullopt;
}

}  // namespace loopnet
